"""Time a converted model's forward pass against the same computation written
as plain PyTorch code, with threading off and on.

Each model is a stack of trained layers (three dendrite layers and a main
linear layer each, with skip weights). The plain versions evaluate the same
modules with the same formula: one sequentially, one with a thread per module
as the converted layers do when threading is on. The ratios show what the
wrapper adds to the plain evaluation (1.00 means nothing).

    python benchmarks/clean_forward.py [--repeats N] [--threads T]
"""

import argparse
import statistics
import threading
import time

import torch
from torch import nn

import ramulatedai.clean_ramulatedai as clean
from ramulatedai import globals_ramulatedai as GNR
from ramulatedai.layers import NRVLayer

# (label, width, batch, layers)
SIZES = [
    ("small", 256, 32, 4),
    ("medium", 1024, 128, 4),
    ("large", 2048, 256, 4),
]
DENDRITES = 3


def build_model(width, layers):
    torch.manual_seed(0)
    stack = []
    for index in range(layers):
        dendrites = [nn.Linear(width, width) for _ in range(DENDRITES)]
        stack.append(NRVLayer(nn.Linear(width, width), dendrites, view_shape=[1, width], node_index=index))
    return nn.Sequential(*stack)


class PlainLayer:
    """The formula of one trained layer, written out over its modules."""

    def __init__(self, layer):
        self.modules = list(layer.layer_array)
        self.skip = [w.detach() for w in layer.skip_weights]
        self.shape = layer.view_tuple.tolist()

    def mix(self, outputs):
        f = GNR.nvc.get_nrv_forward_function()
        last = len(outputs) - 1
        for k in range(len(outputs)):
            value = outputs[k]
            for i in range(k):
                value = value + self.skip[k][i].view(self.shape).to(value.device) * outputs[i]
            outputs[k] = f(value) if k < last else value
        return outputs[last]

    def sequential(self, x):
        outputs = [module(x) for module in self.modules[:-1]]
        outputs.append(self.modules[-1].forward(x))
        return self.mix(outputs)

    def threaded(self, x):
        outputs = [None] * len(self.modules)
        grad = torch.is_grad_enabled()

        def run(index):
            with torch.set_grad_enabled(grad):
                module = self.modules[index]
                outputs[index] = module(x) if index < len(self.modules) - 1 else module.forward(x)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(self.modules))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return self.mix(outputs)


def time_calls(fn, x, count):
    """Seconds of each of `count` calls."""
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        fn(x)
        samples.append(time.perf_counter() - start)
    return samples


def measure(label, width, batch, layers, repeats):
    model = build_model(width, layers)
    plain = [PlainLayer(layer) for layer in model]
    converted = clean.refresh_net(model)
    x = torch.randn(batch, width)

    def plain_sequential(value):
        for layer in plain:
            value = layer.sequential(value)
        return value

    def plain_threaded(value):
        for layer in plain:
            value = layer.threaded(value)
        return value

    def converted_off(value):
        clean.doing_threading = False
        return converted(value)

    def converted_on(value):
        clean.doing_threading = True
        return converted(value)

    with torch.no_grad():
        assert torch.allclose(plain_sequential(x), converted_off(x))
        assert torch.allclose(plain_threaded(x), converted_on(x))
        variants = (plain_sequential, converted_off, plain_threaded, converted_on)
        for fn in variants:
            time_calls(fn, x, 3)
        # Interleave the variants in short rounds so that load from elsewhere
        # affects all alike; the fastest call of each is the least disturbed.
        samples = {fn: [] for fn in variants}
        rounds = 10
        for _ in range(rounds):
            for fn in variants:
                samples[fn] += time_calls(fn, x, max(1, repeats // rounds))
    clean.doing_threading = False
    result = {fn.__name__: min(times) for fn, times in samples.items()}
    return label, width, batch, layers, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=50, help="forward passes per variant and size")
    parser.add_argument("--threads", type=int, default=0, help="torch intra-op threads (0: torch's default)")
    options = parser.parse_args()
    if options.threads > 0:
        torch.set_num_threads(options.threads)

    header = (
        f"{'size':<8}{'width':>6}{'batch':>6}{'layers':>7}"
        f"{'plain ms':>10}{'off ms':>9}{'off/plain':>10}"
        f"{'plain-thr ms':>13}{'on ms':>9}{'on/plain-thr':>13}"
    )
    print(f"torch {torch.__version__}, {torch.get_num_threads()} intra-op threads, {DENDRITES} dendrites per layer")
    print(header)
    print("-" * len(header))
    for label, width, batch, layers in SIZES:
        label, width, batch, layers, r = measure(label, width, batch, layers, options.repeats)
        ms = {name: value * 1e3 for name, value in r.items()}
        print(
            f"{label:<8}{width:>6}{batch:>6}{layers:>7}"
            f"{ms['plain_sequential']:>10.3f}{ms['converted_off']:>9.3f}"
            f"{ms['converted_off'] / ms['plain_sequential']:>10.3f}"
            f"{ms['plain_threaded']:>13.3f}{ms['converted_on']:>9.3f}"
            f"{ms['converted_on'] / ms['plain_threaded']:>13.3f}"
        )


if __name__ == "__main__":
    main()
