"""Writes the PyTorch files that runtime/torch_file_test.cpp reads.

Run with Debian's python3-torch (not a virtualenv without torch):
    /usr/bin/python3 runtime/testdata/torch/make_fixtures.py
Values are built from small formulas so that the C++ test can state them exactly.
"""
import collections
import copy
import os

import torch

HERE = os.path.dirname(os.path.abspath(__file__))


def save(name, obj, **kwargs):
    torch.save(obj, os.path.join(HERE, name), **kwargs)


class Tiny(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.proj = torch.nn.Linear(3, 2)
        self.norm = torch.nn.LayerNorm(2)


def tiny_model():
    model = Tiny()
    with torch.no_grad():
        # weight[i] = arange * 0.5 - i for the i-th parameter
        for i, p in enumerate(model.parameters()):
            p.copy_(torch.arange(p.numel(), dtype=torch.float32).reshape(p.shape) * 0.5 - i)
    return model


def optimizer_state(model):
    # A stepped optimizer: its state has integer keys and float hyper-parameters.
    other = copy.deepcopy(model)
    opt = torch.optim.SGD(other.parameters(), lr=0.125, momentum=0.5)
    loss = other.norm(other.proj(torch.ones(1, 3))).sum()
    loss.backward()
    opt.step()
    return opt.state_dict()


class Evil:
    def __reduce__(self):
        return (os.system, ("echo this-must-never-run",))


class Custom:
    def __init__(self, n):
        self.n = n


def main():
    save("plain_dict.pt", {
        "weight": torch.arange(6, dtype=torch.float32).reshape(2, 3) / 4,
        "bias": torch.tensor([-1.5, 2.25]),
    })

    model = tiny_model()
    save("state_dict.pt", model.state_dict())
    save("state_dict_proto4.pt", model.state_dict(), pickle_protocol=4)
    save("checkpoint.pt", {
        "epoch": 3,
        "model_state_dict": model.state_dict(),
        "optimizer_state_dict": optimizer_state(model),
    })

    # Every entry is a view of one storage of 24 floats.
    base = torch.arange(24, dtype=torch.float32).reshape(4, 6)
    save("views.pt", {
        "base": base,
        "transposed": base.t(),
        "column": base[:, 2],
        "block": base[1:3, 2:5],
        "stepped": base.view(-1)[5:17:3],
    })

    save("dtypes.pt", {
        "bf16": torch.tensor([1.0, -2.5, 0.15625, 2.0 ** 100], dtype=torch.bfloat16),
        "f16": torch.tensor([1.0, -2.5, 2.0 ** -14, 65504.0], dtype=torch.float16),
        "f64": torch.tensor([0.1, -1e300], dtype=torch.float64),
        "i64": torch.tensor([-(2 ** 62), -1, 0, 2 ** 40], dtype=torch.int64),
        "i32": torch.tensor([-(2 ** 31), 7], dtype=torch.int32),
        "i16": torch.tensor([-300, 300], dtype=torch.int16),
        "i8": torch.tensor([-128, 127], dtype=torch.int8),
        "u8": torch.tensor([0, 255], dtype=torch.uint8),
        "bool": torch.tensor([True, False, True]),
        "scalar": torch.tensor(7.5),
        "empty": torch.zeros(0, 3),
    })

    save("single_tensor.pt", torch.arange(12, dtype=torch.bfloat16).reshape(3, 4))

    save("containers.pt", {
        "int": 5,
        "neg": -70000,
        "big": 2 ** 40,
        "min": -(2 ** 63),
        "float": 0.1,
        "text": "h\u00e9llo",
        "none": None,
        "yes": True,
        "no": False,
        "list": [1, "a", None],
        "tuple": (1, 2.5),
        "empty_list": [],
        "empty_tuple": (),
        "nested": collections.OrderedDict([("t", torch.ones(2))]),
        "param": torch.nn.Parameter(torch.tensor([1.0, 2.0])),
        7: "int key",
    })

    save("legacy.pt", {"a": torch.ones(2)}, _use_new_zipfile_serialization=False)
    save("forbidden_system.pt", {"w": torch.ones(2), "x": Evil()})
    save("forbidden_class.pt", {"x": Custom(3)})


if __name__ == "__main__":
    main()
