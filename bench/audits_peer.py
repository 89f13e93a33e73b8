"""PyTorch-eager peer of audits_bench: the weight risk scan and the spectral rank audit written
plainly with torch ops, on the same matrices as the runtime hands out (read from the model
folder's safetensors file, memory-mapped, in the runtime's familiar layout).

usage: python3 audits_peer.py FOLDER THREADS
Reads commands from standard input, one a line ("implantscan" or "svdgauge"), runs it and
answers one JSON line {"seconds": ..., "values": [...]}: the kurtosis of every scored tensor,
or the stable rank of every audited matrix, for the benchmark's cross-check.
"""
import json
import mmap
import struct
import sys
import time

import torch

DTYPES = {"F32": torch.float32, "BF16": torch.bfloat16, "F16": torch.float16}


def read_safetensors(path):
    f = open(path, "rb")
    data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_COPY)
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + n])
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        begin, end = e["data_offsets"]
        dtype = DTYPES[e["dtype"]]
        size = torch.empty(0, dtype=dtype).element_size()
        t = torch.frombuffer(data, dtype=dtype, count=(end - begin) // size, offset=8 + n + begin)
        out[name] = t.reshape(e["shape"]).float()
    return out


def named_parameters(folder):
    """The runtime's parameters, names, order and layout (views where the runtime has copies)."""
    cfg = json.load(open(folder + "/config.json"))
    w = read_safetensors(folder + "/model.safetensors")
    H, KV, D = cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["hidden_size"]
    dh = cfg.get("head_dim") or D // H
    heads = lambda m, n: m.view(n, dh, D).transpose(1, 2)  # [n, d_model, d_head]
    E = w["model.embed_tokens.weight"]
    out = [("embed.W_E", E)]
    blocks = []
    for i in range(cfg["num_hidden_layers"]):
        p = f"model.layers.{i}."
        block = {
            "W_Q": heads(w[p + "self_attn.q_proj.weight"], H),
            "W_K": heads(w[p + "self_attn.k_proj.weight"], KV),
            "W_V": heads(w[p + "self_attn.v_proj.weight"], KV),
            "W_O": w[p + "self_attn.o_proj.weight"].T.view(H, dh, D),
            "W_in": w[p + "mlp.up_proj.weight"].T,
            "W_gate": w[p + "mlp.gate_proj.weight"].T,
            "W_out": w[p + "mlp.down_proj.weight"].T,
        }
        blocks.append(block)
        pre = f"blocks.{i}."
        out += [(pre + "ln1.w", w[p + "input_layernorm.weight"]), (pre + "ln2.w", w[p + "post_attention_layernorm.weight"])]
        out += [(pre + "attn." + k, block[k]) for k in ("W_Q", "W_K", "W_V", "W_O")]
        out += [(pre + "mlp." + k, block[k]) for k in ("W_in", "W_gate", "W_out")]
    U = w.get("lm_head.weight", E)
    out += [("ln_final.w", w["model.norm.weight"]), ("unembed.W_U", U.T), ("unembed.b_U", torch.zeros(U.shape[0]))]
    return out, blocks


# ---- the weight risk scan, as documented


def excess_kurtosis(t):
    x = t.float().flatten()
    if x.numel() < 8:
        return 0.0
    mu, sd = x.mean(), x.std()
    if sd.item() < 1e-9:
        return 0.0
    z = (x - mu) / sd
    return (z.pow(4).mean() - 3.0).item()


def outlier_density(t):
    x = t.float().flatten()
    mu, sd = x.mean(), x.std()
    if sd.item() < 1e-9:
        return 0.0
    thr = mu + 4.0 * sd
    return (x.abs() > thr.abs()).float().mean().item()


def power(A):
    v = torch.randn(A.shape[1], device=A.device)
    for _ in range(20):
        u = A @ v
        u = u / u.norm().clamp(min=1e-9)
        v = A.T @ u
        v = v / v.norm().clamp(min=1e-9)
    return u, v


def sv_ratio(t):
    A = t.float()
    if A.dim() == 1:
        return 1.0
    if A.dim() > 2:
        A = A.reshape(-1, A.shape[-1])
    if A.shape[0] < 2 or A.shape[1] < 2:
        return 1.0
    try:
        u, v = power(A)
        s1 = (u @ A @ v).item()
        A2 = A - s1 * torch.outer(u, v)
        p, q = power(A2)
        s2 = (p @ A2 @ q).item()
        return abs(s1) / 1e-6 if abs(s2) < 1e-6 else abs(s1) / max(abs(s2), 1e-6)
    except Exception:
        return 1.0


def implantscan(params):
    kurtoses = []
    for name, p in params:
        if p.dim() < 2 or p.numel() < 256:
            continue
        t = p.detach()
        k, o, r = excess_kurtosis(t), outlier_density(t), sv_ratio(t)
        x = t.float()
        kurtoses.append(round(k, 4))
        _ = (round(x.mean().item(), 6), round(x.std().item(), 6), round(o, 6), round(r, 4))
    return kurtoses


# ---- the spectral rank audit, as documented


def matrix_ranks(w):
    M = w.detach().float()
    if M.dim() == 1:
        M = M.unsqueeze(0)
    elif M.dim() > 2:
        M = M.reshape(-1, M.shape[-1])
    if M.numel() < 2:
        return 1.0, 1.0
    s = torch.linalg.svdvals(M)
    s0 = s[0].item()
    if s0 < 1e-12:
        return 0.0, 0.0
    s1, s2 = s.sum().item(), s.square().sum().item()
    return round(s1 * s1 / max(s2, 1e-12), 4), round(s1 / (s0 * s.numel()), 4)


def svdgauge(blocks):
    ranks = []
    for b in blocks:
        for k in ("W_Q", "W_K", "W_V", "W_O", "W_in", "W_out", "W_gate"):
            ranks.append(matrix_ranks(b[k])[0])
    return ranks


def main():
    folder, threads = sys.argv[1], int(sys.argv[2])
    torch.set_num_threads(threads)
    params, blocks = named_parameters(folder)
    jobs = {"implantscan": lambda: implantscan(params), "svdgauge": lambda: svdgauge(blocks)}
    for line in sys.stdin:
        start = time.perf_counter()
        values = jobs[line.strip()]()
        print(json.dumps({"seconds": time.perf_counter() - start, "values": values}), flush=True)


if __name__ == "__main__":
    with torch.no_grad():
        main()
