# The PyTorch-eager peer of dictforge_bench: one SAE training step at full size (d_model 2048,
# 32768 features, batch 4096, Adam, mse + 10 * mean(|f|), decoder rows normalised), the same
# arithmetic as the SAE class. It reads one command a line on standard input and answers with
# the seconds of the work alone: "step" runs one training step.
#   python3 dictforge_step.py THREADS
import sys
import time

import torch

torch.set_num_threads(int(sys.argv[1]))
D, N, B = 2048, 32768, 4096
W_dec = torch.randn(N, D)
W_dec /= W_dec.norm(dim=1, keepdim=True)
params = {
    "W_enc": W_dec.t().clone(), "b_enc": torch.zeros(N), "W_dec": W_dec,
    "b_dec": torch.zeros(D), "b_pre": torch.zeros(D),
}
for p in params.values():
    p.requires_grad_(True)
opt = torch.optim.Adam(params.values(), lr=1e-4)
batch = torch.randn(B, D)


def step():
    c = params["b_pre"] + params["b_dec"]
    f = torch.relu((batch - c) @ params["W_enc"] + params["b_enc"])
    x_hat = f @ params["W_dec"] + c
    loss = torch.nn.functional.mse_loss(x_hat, batch) + 10.0 * f.abs().mean()
    opt.zero_grad()
    loss.backward()
    opt.step()
    with torch.no_grad():
        params["W_dec"].div_(params["W_dec"].norm(dim=1, keepdim=True).clamp_min(1e-12))


print("ready", flush=True)
for line in sys.stdin:
    if line.strip() == "step":
        start = time.perf_counter()
        step()
        print(time.perf_counter() - start, flush=True)
