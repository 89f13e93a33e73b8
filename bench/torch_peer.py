"""The PyTorch-eager peer of model_bench --against-torch: the same work on the same folder.

A plain Llama forward (nn.Linear projections, RMSNorm, llama3-scaled rotary embeddings,
grouped-query attention by repeating key/value heads, SwiGLU, tied or untied unembedding)
with a key/value cache grown by concatenation, as eager Hugging Face code runs it. Loading
reads model.safetensors straight into the module's parameters.

usage: python3 torch_peer.py FOLDER [--threads 8] [--prompts 16,64,512] [--new-tokens 128]
                             [--repeats 3]
Prints one JSON line: load_s, peak_gib (after loading and one pass of the longest prompt),
prompt_s {P: seconds, logits at the last position}, generate_s (new tokens after the first
prompt), each a median of the repeats after a warm-up.
"""
import argparse
import json
import math
import resource
import struct
import time

import torch
import torch.nn.functional as F

DTYPES = {"F32": torch.float32, "BF16": torch.bfloat16, "F16": torch.float16}


def peak_gib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20


def inv_freq(cfg, d_head):
    f = 1.0 / (cfg.get("rope_theta", 10000.0) ** (torch.arange(0, d_head, 2, dtype=torch.float32) / d_head))
    s = cfg.get("rope_scaling") or {}
    if s.get("rope_type", s.get("type")) != "llama3":
        return f
    old = s["original_max_position_embeddings"]
    low_wl, high_wl = old / s["low_freq_factor"], old / s["high_freq_factor"]
    wl = 2 * math.pi / f
    scaled = torch.where(wl > low_wl, f / s["factor"], f)
    smooth = (old / wl - s["low_freq_factor"]) / (s["high_freq_factor"] - s["low_freq_factor"])
    smoothed = (1 - smooth) * scaled / s["factor"] + smooth * scaled
    return torch.where(~(wl < high_wl) * ~(wl > low_wl), smoothed, scaled)


class RMSNorm(torch.nn.Module):
    def __init__(self, d, eps):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.empty(d))
        self.eps = eps

    def forward(self, x):
        return self.weight * (x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps))


def linear(d_in, d_out):
    return torch.nn.utils.skip_init(torch.nn.Linear, d_in, d_out, bias=False)


class Block(torch.nn.Module):
    def __init__(self, cfg):
        super().__init__()
        D, H = cfg["hidden_size"], cfg["num_attention_heads"]
        self.H, self.KV = H, cfg["num_key_value_heads"]
        self.dh = cfg.get("head_dim") or D // H
        self.input_layernorm = RMSNorm(D, cfg["rms_norm_eps"])
        self.post_attention_layernorm = RMSNorm(D, cfg["rms_norm_eps"])
        self.q_proj, self.k_proj = linear(D, H * self.dh), linear(D, self.KV * self.dh)
        self.v_proj, self.o_proj = linear(D, self.KV * self.dh), linear(H * self.dh, D)
        M = cfg["intermediate_size"]
        self.gate_proj, self.up_proj, self.down_proj = linear(D, M), linear(D, M), linear(M, D)

    def forward(self, x, cos, sin, cache, mask):
        B, P, _ = x.shape
        h = self.input_layernorm(x)
        q = self.q_proj(h).view(B, P, self.H, self.dh).transpose(1, 2)
        k = self.k_proj(h).view(B, P, self.KV, self.dh).transpose(1, 2)
        v = self.v_proj(h).view(B, P, self.KV, self.dh).transpose(1, 2)
        q, k = q * cos + rotate_half(q) * sin, k * cos + rotate_half(k) * sin
        if cache:
            k, v = torch.cat([cache[0], k], 2), torch.cat([cache[1], v], 2)
        cache[:] = [k, v]
        g = self.H // self.KV
        k, v = k.repeat_interleave(g, 1), v.repeat_interleave(g, 1)
        scores = q @ k.transpose(2, 3) / math.sqrt(self.dh)
        if mask is not None:
            scores = scores + mask
        z = torch.softmax(scores, -1) @ v
        x = x + self.o_proj(z.transpose(1, 2).reshape(B, P, self.H * self.dh))
        h = self.post_attention_layernorm(x)
        return x + self.down_proj(F.silu(self.gate_proj(h)) * self.up_proj(h))


def rotate_half(x):
    half = x.shape[-1] // 2
    return torch.cat((-x[..., half:], x[..., :half]), -1)


class Llama(torch.nn.Module):
    def __init__(self, cfg):
        super().__init__()
        D, V = cfg["hidden_size"], cfg["vocab_size"]
        self.embed_tokens = torch.nn.utils.skip_init(torch.nn.Embedding, V, D)
        self.layers = torch.nn.ModuleList(Block(cfg) for _ in range(cfg["num_hidden_layers"]))
        self.norm = RMSNorm(D, cfg["rms_norm_eps"])
        self.tied = cfg.get("tie_word_embeddings", False)
        self.lm_head = None if self.tied else linear(D, V)
        self.register_buffer("inv_freq", inv_freq(cfg, self.layers[0].dh))

    def forward(self, ids, caches, past):
        P = ids.shape[1]
        x = self.embed_tokens(ids)
        angles = torch.arange(past, past + P, dtype=torch.float32)[:, None] * self.inv_freq[None, :]
        emb = torch.cat((angles, angles), -1)
        cos, sin = emb.cos(), emb.sin()
        mask = None
        if P > 1:
            mask = torch.full((P, past + P), float("-inf")).triu(past + 1)
        for layer, cache in zip(self.layers, caches):
            x = layer(x, cos, sin, cache, mask)
        h = self.norm(x[:, -1:])
        return F.linear(h, self.embed_tokens.weight if self.tied else self.lm_head.weight)


def load(folder):
    cfg = json.load(open(folder + "/config.json"))
    model = Llama(cfg)
    params = dict(model.named_parameters())
    with open(folder + "/model.safetensors", "rb", buffering=0) as f:
        (n,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(n))
        with torch.no_grad():
            for name, e in header.items():
                if name == "__metadata__" or "rotary_emb" in name:
                    continue
                target = params[name.removeprefix("model.").replace("self_attn.", "").replace("mlp.", "")]
                begin, end = e["data_offsets"]
                f.seek(8 + n + begin)
                if DTYPES[e["dtype"]] == target.dtype:  # straight into the parameter
                    f.readinto(memoryview(target.numpy()).cast("B"))
                else:
                    raw = bytearray(end - begin)
                    f.readinto(raw)
                    target.copy_(torch.frombuffer(raw, dtype=DTYPES[e["dtype"]]).view(e["shape"]))
    return model.eval()


def median(values):
    return sorted(values)[len(values) // 2]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("folder")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--prompts", default="16,64,512")
    ap.add_argument("--new-tokens", type=int, default=128)
    ap.add_argument("--repeats", type=int, default=3)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(0)
    prompts = [int(p) for p in a.prompts.split(",")]

    start = time.perf_counter()
    model = load(a.folder)
    load_s = time.perf_counter() - start
    vocab = model.embed_tokens.weight.shape[0]
    tokens = {P: torch.randint(0, min(vocab, 128000), (1, P)) for P in prompts}

    def prompt_pass(P):
        model(tokens[P], [[] for _ in model.layers], 0)

    def generate(P, new):
        caches = [[] for _ in model.layers]
        logits = model(tokens[P], caches, 0)
        past = P
        for _ in range(new - 1):
            next_id = logits[:, -1].argmax(-1, keepdim=True)
            logits = model(next_id, caches, past)
            past += 1

    def timed(fn):
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start

    with torch.no_grad():
        prompt_pass(max(prompts))
        peak = peak_gib()
        result = {"load_s": load_s, "peak_gib": peak, "prompt_s": {}}
        for P in prompts:
            prompt_pass(P)
            result["prompt_s"][str(P)] = median([timed(lambda: prompt_pass(P)) for _ in range(a.repeats)])
        generate(prompts[0], 4)
        result["generate_s"] = median([timed(lambda: generate(prompts[0], a.new_tokens)) for _ in range(a.repeats)])
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
