"""Time a converted model's forward pass against the same formula written as
plain PyTorch, and threading on against threading off.

Each stacked model is a Sequential of trained layers, each with three
dendrite layers and a main linear layer and skip weights; the transformer is
four pre-norm blocks whose attention and MLP linears are trained layers with
two dendrite layers each. The plain version of a trained layer is a module
that evaluates the same modules with the same formula, with its skip rows
viewed once when it is built: the floor that the converted layer, which reads
its layers, skip weights and forward function anew at every call, is held
against. All three variants (plain, converted with threading off, converted
with threading on) give bit-identical results, checked before timing, and
are timed in the same process in short interleaved rounds, so that load from
elsewhere touches all alike; each figure is the fastest call.

The table is printed once with one torch intra-op thread and once with
torch's default number, with the ratios and the targets they are held to:
off/plain at most 1.3 at width 8 (batch 1, 64 layers) and 1.15 at the small
size, with one intra-op thread; on/off at most 1.15 everywhere.

    python benchmarks/clean_forward.py [--seconds S] [--sizes floor small ...] [--threads 1 0]

Exit status 0 when every target holds, 1 otherwise.
"""

import argparse
import sys
import time

import torch
from torch import nn

import ramulatedai.clean_ramulatedai as clean
from ramulatedai import globals_ramulatedai as GNR
from ramulatedai.layers import NRVLayer

# label: (width, batch, layers); "transformer" is the converted transformer.
SIZES = {
    "floor": (8, 1, 64),
    "small": (256, 32, 4),
    "medium": (1024, 128, 4),
    "large": (2048, 256, 4),
    "transformer": (256, 8, 4),
}
DENDRITES = 3
# (size, torch intra-op threads or None for any) -> most off/plain may be
OFF_TARGETS = {("floor", 1): 1.3, ("small", 1): 1.15}
ON_TARGET = 1.15


def trained_linear(width_in, width_out, dendrites, view_shape, index):
    modules = [nn.Linear(width_in, width_out) for _ in range(dendrites + 1)]
    return NRVLayer(modules[-1], modules[:-1], view_shape=view_shape, node_index=index)


def stacked_model(width, layers):
    torch.manual_seed(0)
    return nn.Sequential(*[trained_linear(width, width, DENDRITES, [1, width], i) for i in range(layers)])


class Block(nn.Module):
    """A pre-norm transformer block whose four linears are trained layers."""

    def __init__(self, dim, heads, index):
        super().__init__()
        self.heads = heads
        self.norm1 = nn.LayerNorm(dim)
        self.qkv = trained_linear(dim, 3 * dim, 2, [1, 1, 3 * dim], 4 * index)
        self.proj = trained_linear(dim, dim, 2, [1, 1, dim], 4 * index + 1)
        self.norm2 = nn.LayerNorm(dim)
        self.fc1 = trained_linear(dim, 4 * dim, 2, [1, 1, 4 * dim], 4 * index + 2)
        self.fc2 = trained_linear(4 * dim, dim, 2, [1, 1, dim], 4 * index + 3)

    def forward(self, x):
        batch, tokens, dim = x.shape
        q, k, v = self.qkv(self.norm1(x)).view(batch, tokens, 3, self.heads, -1).permute(2, 0, 3, 1, 4)
        attended = nn.functional.scaled_dot_product_attention(q, k, v)
        x = x + self.proj(attended.transpose(1, 2).reshape(batch, tokens, dim))
        return x + self.fc2(nn.functional.gelu(self.fc1(self.norm2(x))))


def transformer_model(dim, depth):
    torch.manual_seed(0)
    return nn.Sequential(*[Block(dim, 4, i) for i in range(depth)])


class PlainLayer(nn.Module):
    """The formula of one trained layer over its own modules, written out in
    PyTorch, with the skip rows viewed once here."""

    def __init__(self, layer):
        super().__init__()
        self.modules_in_order = list(layer.layer_array)
        for index, module in enumerate(self.modules_in_order):
            self.add_module(str(index), module)
        shape = layer.view_tuple.tolist()
        with torch.no_grad():
            self.rows = [[entry[i, :].view(shape) for i in range(len(entry))] for entry in layer.skip_weights]

    def forward(self, x):
        f = GNR.nvc.get_nrv_forward_function()
        modules = self.modules_in_order
        outputs = [module(x) for module in modules[:-1]]
        outputs.append(modules[-1].forward(x))
        last = len(outputs) - 1
        for k in range(len(outputs)):
            value = outputs[k]
            rows = self.rows[k]
            for i in range(k):
                value = value + rows[i] * outputs[i]
            outputs[k] = f(value) if k < last else value
        return outputs[last]


def plain_copy(model):
    """The model with each trained layer replaced by its plain formula."""
    for name, child in list(model.named_children()):
        if isinstance(child, NRVLayer):
            setattr(model, name, PlainLayer(child))
        else:
            plain_copy(child)
    return model


def build(label):
    width, batch, layers = SIZES[label]
    if label == "transformer":
        make = lambda: transformer_model(width, layers)
        x = torch.randn(batch, 64, width)
    else:
        make = lambda: stacked_model(width, layers)
        x = torch.randn(batch, width)
    return plain_copy(make()), clean.refresh_net(make()), x


def measure(label, seconds):
    """Fastest call of each variant, in seconds."""
    plain, converted, x = build(label)

    def run_plain():
        return plain(x)

    def run_off():
        clean.doing_threading = False
        return converted(x)

    def run_on():
        clean.doing_threading = True
        return converted(x)

    variants = {"plain": run_plain, "off": run_off, "on": run_on}
    try:
        with torch.no_grad():
            results = {name: run() for name, run in variants.items()}
            for name in ("off", "on"):
                if not torch.equal(results[name], results["plain"]):
                    raise SystemExit(f"{label}: threading {name} differs from the plain formula")
            start = time.perf_counter()
            for run in variants.values():
                run()
            per_round = max(time.perf_counter() - start, 1e-6)
            rounds = 40
            calls = max(1, min(50, int(seconds / per_round / rounds)))
            best = dict.fromkeys(variants, float("inf"))
            for _ in range(rounds):
                for name, run in variants.items():
                    for _ in range(calls):
                        started = time.perf_counter()
                        run()
                        best[name] = min(best[name], time.perf_counter() - started)
    finally:
        clean.doing_threading = False
    return best


def verdict(ratio, target):
    if target is None:
        return ""
    return f"<= {target:<5} {'ok' if ratio <= target else 'MISSED'}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="time per size and variant, roughly")
    parser.add_argument("--sizes", nargs="+", choices=list(SIZES), default=list(SIZES))
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 0],
                        help="torch intra-op thread counts to run under (0: torch's default)")
    options = parser.parse_args()
    default_threads = torch.get_num_threads()
    missed = []
    print(f"torch {torch.__version__}; dendrite layers: {DENDRITES} per stacked layer, 2 per transformer linear")
    for threads in options.threads:
        torch.set_num_threads(threads or default_threads)
        count = torch.get_num_threads()
        print()
        print(f"{count} intra-op thread{'s' if count != 1 else ''}" + (" (torch's default)" if not threads else ""))
        header = (f"{'size':<12}{'width':>6}{'batch':>6}{'layers':>7}{'plain ms':>10}{'off ms':>9}"
                  f"{'off/plain':>10}  {'target':<12}{'on ms':>9}{'on/off':>8}  {'target':<12}")
        print(header)
        print("-" * len(header))
        for label in options.sizes:
            width, batch, layers = SIZES[label]
            best = measure(label, options.seconds)
            off_ratio = best["off"] / best["plain"]
            on_ratio = best["on"] / best["off"]
            off_target = OFF_TARGETS.get((label, count))
            print(f"{label:<12}{width:>6}{batch:>6}{layers:>7}{best['plain'] * 1e3:>10.3f}{best['off'] * 1e3:>9.3f}"
                  f"{off_ratio:>10.3f}  {verdict(off_ratio, off_target):<12}{best['on'] * 1e3:>9.3f}"
                  f"{on_ratio:>8.3f}  {verdict(on_ratio, ON_TARGET):<12}", flush=True)
            if off_target is not None and off_ratio > off_target:
                missed.append(f"{label}, {count} threads: off/plain {off_ratio:.3f}")
            if on_ratio > ON_TARGET:
                missed.append(f"{label}, {count} threads: on/off {on_ratio:.3f}")
    torch.set_num_threads(default_threads)
    if missed:
        print("\nmissed: " + "; ".join(missed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
