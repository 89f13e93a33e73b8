"""Writes the statistics file that sae_store_test.cpp reads, as SAE training in Python does.

Run with Debian's python3-torch:
    /usr/bin/python3 compute/lumscope/testdata/make_fixtures.py
mean[i] = i / 4 - 4 and std[i] = 1 + i / 2 over 64 dimensions (exact in float32); the extra
entry stands for what a trainer may store beside them.
"""
import os

import torch

HERE = os.path.dirname(os.path.abspath(__file__))

i = torch.arange(64, dtype=torch.float32)
torch.save({"mean": i / 4 - 4, "std": 1 + i / 2, "n_tokens": 4096}, os.path.join(HERE, "norm_stats.pt"))
