"""How long keys sent at once take to settle on large models.

Starts a configuration run on a pseudo-terminal of 80 columns by 24 rows and
sends keys at once (as a held key's auto-repeat or a paste delivers them),
measuring the time from the write to the moment the run waits for the next
key with every frame written; then the same keys typed one at a time, each
after the frame of the one before. Two cases:

- blocks: 300 `j` on a model of 2,403 rows, held to 2.5 s;
- moe: 100 `j` on a mixture-of-experts language model of 15,789 modules,
  held to 3.5 s, half of what drawing a frame for every key once cost.

It prints both times and the frames drawn for each case, and whether the
keys sent at once settled within their target.

    python benchmarks/key_burst.py
    python benchmarks/key_burst.py --cases blocks --keys 600

Exit status 0 when every case settles within its target, 1 otherwise.
"""

import argparse
import os
import sys
import time

from terminal_child import Child

BLOCKS_HOST = """
from torch import nn
from ramulatedai.configure_ramulatedai import set_ramulation_targets
# 801 blocks of three modules: 2,403 rows below the root.
set_ramulation_targets(nn.Sequential(*[nn.Sequential(nn.Linear(2, 2), nn.ReLU()) for _ in range(801)]))
"""

MOE_HOST = """
from torch import nn
from ramulatedai.configure_ramulatedai import set_ramulation_targets

class Expert(nn.Module):
    def __init__(self):
        super().__init__()
        self.gate, self.up, self.down = (nn.Linear(2, 2, bias=False) for _ in range(3))

class Layer(nn.Module):
    def __init__(self, experts):
        super().__init__()
        self.self_attn = nn.Module()
        for name in ("q_proj", "k_proj", "v_proj", "o_proj"):
            setattr(self.self_attn, name, nn.Linear(2, 2, bias=False))
        self.mlp = nn.Module()
        self.mlp.gate = nn.Linear(2, experts, bias=False)
        self.mlp.experts = nn.ModuleList([Expert() for _ in range(experts)])
        self.input_norm, self.post_norm = nn.LayerNorm(2), nn.LayerNorm(2)

class LM(nn.Module):
    def __init__(self, layers, experts):
        super().__init__()
        self.embed = nn.Embedding(10, 2)
        self.layers = nn.ModuleList([Layer(experts) for _ in range(layers)])
        self.norm, self.lm_head = nn.LayerNorm(2), nn.Linear(2, 10, bias=False)

# 35 layers of 110 experts: 15,789 modules below the root.
set_ramulation_targets(LM(35, 110))
"""

# name: (host, keys, target in seconds)
CASES = {
    "blocks": (BLOCKS_HOST, 300, 2.5),
    "moe": (MOE_HOST, 100, 3.5),
}


def run_case(host, keys):
    """Seconds for `keys` j sent at once, frames they drew, and seconds for
    as many k typed one at a time."""
    child = Child(host)
    try:
        child.after_frame(0)
        frames = child.frames()
        start = time.perf_counter()
        os.write(child.master, b"j" * keys)
        child.after_frame(frames)
        at_once = time.perf_counter() - start
        at_once_frames = child.frames() - frames

        start = time.perf_counter()
        child.press(*[b"k"] * keys)
        one_by_one = time.perf_counter() - start
    finally:
        child.close()
    return at_once, at_once_frames, one_by_one


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cases", nargs="+", choices=sorted(CASES), default=list(CASES))
    parser.add_argument("--keys", type=int, help="keys per case (default: 300 for blocks, 100 for moe)")
    args = parser.parse_args(argv)
    held = True
    for name in args.cases:
        host, keys, target = CASES[name]
        if args.keys:
            target, keys = target * args.keys / keys, args.keys
        at_once, frames, one_by_one = run_case(host, keys)
        within = at_once <= target
        held = held and within
        print(f"{name:6} {keys} keys at once:   {at_once:6.2f} s, {frames} frames drawn")
        print(f"{name:6} {keys} keys one by one: {one_by_one:6.2f} s")
        print(f"{name:6} at once within {target:.2f} s: {'yes' if within else 'NO'}")
    return 0 if held else 1


if __name__ == "__main__":
    sys.exit(main())
