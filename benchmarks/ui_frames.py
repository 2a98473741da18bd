"""What a key costs on the Targets screen as the model grows.

Runs ``set_ramulation_targets`` in a child process on a pseudo-terminal of
200 columns by 60 rows, on generated models of about 1,000, 5,000, 25,000
and 100,000 modules (deep stacks of TransformerEncoderLayer inside
Sequentials beside a wide convolutional network of many small blocks), one
child per model. Each child runs the same scripted session several times;
a key is timed from its write to the end of the frame that answers it, and
each key's time is its shortest over the sessions. Printed side by side for
every model:

- the first frame (from the call to the end of the first frame) and, in the
  same process, one ``named_modules()`` walk of the model;
- the median key of each kind: moves (``j``, PgDn, ``G``, ``]``), a
  character typed into the search field, fold all (``-``), unfold all
  (``+``), ``p`` on a module of nine, and beside them a type rule (``P``),
  which changes the mode of every module of its type;
- keys on many modules at once, after a second search kept (the last
  convolution of every vision branch, as many as the model has: 735 at
  25k): ``*`` and ``p`` (an id rule on every match), ``f`` round the five
  filters, moves under a filter, an undo of the bulk rule under the filter
  and a redo;
- the median, 95th percentile and longest of all keys but the type rules
  and the keys on many modules;
- a queued key: keys sent at once act in order and draw one frame, so a
  burst of ten times the keys of a short one costs nine times those keys
  more, less the frames that neither draws twice;
- the session's peak memory per module: the peak resident size of the
  first session over the size just before it.

Held, and printed as ``ok`` or ``MISS``: each median key at 100k at most
twice the one at 1k (a move under a filter too); each key on many modules
growing from 25k to 100k at most as the modules do; a queued key at 100k at
most a tenth of a drawn key;
the first frame at most 1.5 walks at 25k and 100k; p95 at most 1.5 times
the median and the longest key at most 3 times it at 25k and 100k; at most
1 KB per module at 100k.

    python benchmarks/ui_frames.py
    python benchmarks/ui_frames.py --sizes 1000 25000 --sessions 3

Exit status 0 when everything held is held, 1 otherwise.
"""

import argparse
import gc
import json
import os
import statistics
import sys
import tempfile
import time

from terminal_child import FRAME_END, Child

COLUMNS, ROWS = 200, 60
D_MODEL = 32
DEADLINE = 600.0


# --- Models ----------------------------------------------------------------------


def build_model(target_modules):
    """A network of about `target_modules` modules: an encoder of
    TransformerEncoderLayers in Sequential stages of eight, a vision branch
    of Sequentials of four small convolution blocks, and a head. A
    TransformerEncoderLayer holds 9 modules, a branch 17."""
    import torch
    from torch import nn

    class ConvBlock(nn.Module):
        def __init__(self, channels):
            super().__init__()
            self.conv = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
            self.bn = nn.BatchNorm2d(channels)
            self.act = nn.ReLU()

    class BenchNet(nn.Module):
        def __init__(self, layers, branches):
            super().__init__()
            stages = []
            for start in range(0, layers, 8):
                count = min(8, layers - start)
                stages.append(nn.Sequential(*[
                    nn.TransformerEncoderLayer(D_MODEL, 2, dim_feedforward=64, batch_first=True)
                    for _ in range(count)
                ]))
            self.encoder = nn.Sequential(*stages)
            self.vision = nn.Sequential(*[nn.Sequential(*[ConvBlock(4) for _ in range(4)])
                                          for _ in range(branches)])
            self.head = nn.Linear(D_MODEL, 10)

    torch.manual_seed(0)
    layers = max(1, round(target_modules / 2 / 10))
    branches = max(1, round(target_modules / 2 / 17))
    return BenchNet(layers, branches)


# --- The scripted session ------------------------------------------------------------

UP, DOWN = "\x1b[A", "\x1b[B"
PAGE_UP, PAGE_DOWN = "\x1b[5~", "\x1b[6~"
TAB, ENTER = "\t", "\r"

# The rows from the top, every fold open: .encoder, .encoder.0, .encoder.0.0
# (a TransformerEncoderLayer of nine modules), its self_attn (a replaced
# root, folded), linear1, dropout, linear2, norm1, ...
PATTERNS = ["linear2", "vision.*bn", "Norm", "encoder.1*.self"]

# The kinds printed; a key of no kind counts in the totals only.
KINDS = [
    ("j", "j"),
    ("PgDn", "PgDn"),
    ("G", "G"),
    ("]", "]"),
    ("search char", "a character typed into the search field"),
    ("-", "fold all"),
    ("+", "unfold all"),
    ("p", "p on a module of nine"),
    ("j filtered", "j under a filter"),
]
TYPE_RULE = ("P", "P: a type rule (beside)")

# The keys on many modules, after the search for BULK_PATTERN is kept: each
# (key, kind, label).
BULK_PATTERN = "vision.*.3.conv"
BULK_STEPS = [
    ("*", "*", "* (count the matches, offer p/t/x)"),
    ("p", "p after *", "p after * (an id rule on every match)"),
    ("f", "f need", "f: those that need a mode"),
    ("u", "u", "u: undo the bulk rule, filtered"),
    ("\x12", "redo", "Ctrl-R: redo it, filtered"),
    ("f", "f ramulated", "f: the ramulated"),
    ("f", "f tracked", "f: the tracked"),
    ("f", "f overridden", "f: those with an override"),
    ("f", "f every", "f: every module"),
]
BULK_KINDS = [(kind, label) for _, kind, label in BULK_STEPS]


def session_script():
    """(key, kind) pairs of one session: rounds of moves, folds, rules, a
    search and overlays, from the first row with every fold open; the same
    state after each round but for the search kept."""
    script = []

    def add(keys, kind=None):
        script.extend((key, kind) for key in keys)

    for pattern in PATTERNS:
        add(["+"], "+")
        add(["g"])
        add(["j"] * 12, "j")
        add(["k"] * 4)
        add([PAGE_DOWN] * 6, "PgDn")
        add([PAGE_UP] * 3)
        add(["G"], "G")
        add(["g"])
        add(["]"] * 5, "]")
        add(["["] * 2)
        for _ in range(2):
            add(["-"], "-")
            add(["+"], "+")
        add(["g", "j", "j"])  # the TransformerEncoderLayer
        add(["p"] * 4, "p")  # on, off, on, off
        add(["j", "j"])  # linear1
        add(["P"], "P")  # every Linear, and off again
        add(["y", "y"])
        add(["P"], "P")
        add(["t", "x"])
        add(["/"])
        add(list(pattern), "search char")
        add([ENTER, "n", "n", "N"])
        # The overlays, each closed by its own key: a lone Esc waits for the
        # rest of an escape sequence.
        add(["y", "y", "?", "?", "h", "h"])
        add([TAB, "j", "j", "k", TAB])
    add(["g", "/"])
    add(list(BULK_PATTERN))
    add([ENTER])
    for key, kind, _ in BULK_STEPS:
        add([key], kind)
        if kind == "f need":
            add(["j"] * 6, "j filtered")
            add(["g"])
    add(["g"])
    return script


# A burst: the keys of a held key's auto-repeat and a quick reader's pages,
# ending where it began.
BURST = ["j"] * 10 + [PAGE_DOWN] * 2 + ["k"] * 10 + [PAGE_UP] * 2
BURST_REPEATS = 10


# --- The child: one model, its walk, its sessions ----------------------------------


def read_status():
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def kilobytes(value):
    return int(value.split()[0])


def child_main(size, sessions, results):
    import ramulatedai.configure_ramulatedai as cfg
    import ramulatedai.globals_ramulatedai as GNR

    model = build_model(size)
    modules = sum(1 for name, _ in model.named_modules(remove_duplicate=False) if name)
    walks = []
    for _ in range(5):
        start = time.monotonic()
        for _ in model.named_modules():
            pass
        walks.append(time.monotonic() - start)
    report = {"modules": modules, "walk": statistics.median(walks), "starts": []}
    directory = tempfile.mkdtemp(prefix="ui-frames-")
    for session in range(sessions):
        GNR.nvc = GNR.NRVConfig()
        GNR.nvc.set_run_config_path(os.path.join(directory, "run_config.json"))
        GNR.nvc.set_config_file(os.path.join(directory, "config.json"))
        gc.collect()
        if session == 0:
            # The peak from here: writing 5 sets it to the size now.
            try:
                with open("/proc/self/clear_refs", "w") as clear:
                    clear.write("5")
                report["rss_before"] = kilobytes(read_status()["VmRSS"])
            except OSError:
                report["rss_before"] = None
        report["starts"].append(time.monotonic())
        try:
            cfg.set_ramulation_targets(model)
        except SystemExit as exit_request:
            if exit_request.code not in (0, None):
                raise
        if session == 0 and report["rss_before"] is not None:
            report["peak"] = kilobytes(read_status()["VmHWM"])
    with open(results, "w") as out:
        json.dump(report, out)


# --- The parent: keys and their frames ------------------------------------------------


class Session:
    def __init__(self, child):
        self.child = child
        self.frame_times = []  # when each frame's end was read
        self.seen = 0  # bytes of the child's output looked at for frame ends

    def pump(self, timeout):
        got = self.child.pump(timeout)
        now = time.monotonic()
        raw = self.child.raw
        start = max(0, self.seen - len(FRAME_END) + 1)
        at = raw.find(FRAME_END, start)
        while at >= 0:
            self.frame_times.append(now)
            at = raw.find(FRAME_END, at + len(FRAME_END))
        self.seen = len(raw)
        return got

    def frames(self):
        return len(self.frame_times)

    def wait_frames(self, count):
        end = time.monotonic() + DEADLINE
        while self.frames() < count:
            if not self.pump(0.05) and self.child.process.poll() is not None:
                raise SystemExit("the run ended early:\n" + self.child.raw[-3000:].decode(errors="replace"))
            if time.monotonic() > end:
                raise SystemExit("no frame came")

    def timed(self, keys):
        """Seconds from writing `keys` at once to the end of the frame that
        follows; and whether they drew exactly one frame."""
        before = self.frames()
        data = "".join(keys).encode()
        start = time.monotonic()
        os.write(self.child.master, data)
        self.wait_frames(before + 1)
        elapsed = self.frame_times[before] - start
        # A burst draws one frame once the run has all of it: anything more
        # would show in the next look.
        self.child.settle()
        self.pump(0)
        return elapsed, self.frames() == before + 1


def run_child(size, sessions):
    script = session_script()
    with tempfile.TemporaryDirectory(prefix="ui-frames-") as directory:
        results = os.path.join(directory, "results.json")
        child = Child(argv=[os.path.abspath(__file__), "--child", str(size), str(sessions), results],
                      columns=COLUMNS, rows=ROWS)
        session = Session(child)
        try:
            per_key = [[] for _ in script]
            bursts = {"short": [], "long": []}
            first_frames = []
            for _ in range(sessions):
                session.wait_frames(session.frames() + 1)
                first_frames.append(session.frame_times[-1])
                child.settle()
                for i, (key, _) in enumerate(script):
                    elapsed, one = session.timed([key])
                    if not one:
                        raise SystemExit(f"the key {key!r} drew more than one frame")
                    per_key[i].append(elapsed)
                for name, repeats in (("short", 1), ("long", BURST_REPEATS)):
                    for _ in range(2):
                        elapsed, one = session.timed(BURST * repeats)
                        if one:
                            bursts[name].append(elapsed)
                os.write(child.master, b"q")
                session.wait_frames(session.frames() + 1)
                child.settle()
                os.write(child.master, b"y")
            end = time.monotonic() + DEADLINE
            while child.process.poll() is None:
                session.pump(0.05)
                if time.monotonic() > end:
                    raise SystemExit("the child did not end")
            if child.process.returncode != 0:
                raise SystemExit("the child failed:\n" + child.raw[-3000:].decode(errors="replace"))
            with open(results) as found:
                report = json.load(found)
        finally:
            if child.process.poll() is None:
                child.process.kill()
                child.process.wait()
            os.close(child.master)
    times = [min(samples) for samples in per_key]
    report["first"] = min(frame - start for frame, start in zip(first_frames, report["starts"]))
    report["kinds"] = {}
    for name, _ in KINDS + [TYPE_RULE] + BULK_KINDS:
        report["kinds"][name] = statistics.median(t for t, (_, kind) in zip(times, script) if kind == name)
    apart = {TYPE_RULE[0]} | {kind for kind, _ in BULK_KINDS}
    drawn = sorted(t for t, (_, kind) in zip(times, script) if kind not in apart)
    report["median"] = statistics.median(drawn)
    report["p95"] = drawn[min(len(drawn) - 1, round(0.95 * (len(drawn) - 1)))]
    report["max"] = drawn[-1]
    report["keys"] = len(script)
    slowest = sorted(range(len(script)), key=lambda i: -times[i])[:5]
    report["slowest"] = [(i, script[i][0], times[i]) for i in sorted(slowest, key=lambda i: -times[i])]
    if bursts["short"] and bursts["long"]:
        extra = len(BURST) * (BURST_REPEATS - 1)
        report["queued"] = max(0.0, (min(bursts["long"]) - min(bursts["short"])) / extra)
    else:
        report["queued"] = None
    return report


# --- Report ----------------------------------------------------------------------------


def ms(seconds):
    return "-" if seconds is None else f"{seconds * 1e3:.2f}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 5000, 25000, 100000],
                        help="approximate module counts of the models (default: 1000 5000 25000 100000)")
    parser.add_argument("--sessions", type=int, default=3, help="sessions per model (default: 3)")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        size, sessions, results = args.child
        child_main(int(size), int(sessions), results)
        return 0

    reports = []
    for size in args.sizes:
        print(f"running {size} ...", file=sys.stderr, flush=True)
        reports.append(run_child(size, args.sessions))

    label_width = 48
    print(f"terminal {COLUMNS}x{ROWS}, {reports[0]['keys']} keys per session, each key's shortest of "
          f"{args.sessions} sessions; times in ms")

    def row(label, values):
        print(f"{label:<{label_width}}" + "".join(f"{value:>12}" for value in values))

    row("modules", [str(r["modules"]) for r in reports])
    row("first frame", [ms(r["first"]) for r in reports])
    row("one named_modules() walk", [ms(r["walk"]) for r in reports])
    row("first frame / walk", [f"{r['first'] / r['walk']:.2f}" for r in reports])
    for name, label in KINDS + [TYPE_RULE]:
        row(f"{label} (median)", [ms(r["kinds"][name]) for r in reports])
    print(f"keys on many modules ({BULK_PATTERN!r} kept):")
    for name, label in BULK_KINDS:
        row(f"  {label}", [ms(r["kinds"][name]) for r in reports])
    row("all other keys but P: median", [ms(r["median"]) for r in reports])
    row("all other keys but P: p95", [ms(r["p95"]) for r in reports])
    row("all other keys but P: longest", [ms(r["max"]) for r in reports])
    row("p95 / median", [f"{r['p95'] / r['median']:.2f}" for r in reports])
    row("longest / median", [f"{r['max'] / r['median']:.2f}" for r in reports])
    row("queued key", [ms(r["queued"]) for r in reports])
    row("queued key / median key",
        [("-" if r["queued"] is None else f"{r['queued'] / r['median']:.3f}") for r in reports])

    def per_module(r):
        if r.get("peak") is None:
            return None
        return (r["peak"] - r["rss_before"]) / r["modules"]

    row("peak memory per module (KB)",
        [("-" if per_module(r) is None else f"{per_module(r):.2f}") for r in reports])

    for r in reports:
        print(f"slowest keys at {r['modules']}: " + ", ".join(
            f"#{i} {key!r} {ms(t)}" for i, key, t in r["slowest"]))

    checks = []
    by_size = {r["modules"]: r for r in reports}
    smallest, largest = reports[0], reports[-1]
    if len(reports) > 1:
        for name, label in KINDS:
            ratio = largest["kinds"][name] / smallest["kinds"][name]
            checks.append((ratio <= 2.0, f"{label}: {ratio:.2f} x at {largest['modules']} as at "
                                         f"{smallest['modules']} (at most 2)"))
    if len(reports) > 1:
        smaller = reports[-2]
        growth = largest["modules"] / smaller["modules"]
        for name, label in BULK_KINDS:
            ratio = largest["kinds"][name] / smaller["kinds"][name]
            checks.append((ratio <= growth, f"{label}: {ratio:.2f} x from {smaller['modules']} to "
                                            f"{largest['modules']} modules (at most {growth:.2f}, as the modules)"))
    if largest["queued"] is not None:
        ratio = largest["queued"] / largest["median"]
        checks.append((ratio <= 0.1, f"a queued key {ratio:.3f} of a drawn key at {largest['modules']} (at most 0.1)"))
    else:
        checks.append((False, "no burst drew exactly one frame"))
    for r in by_size.values():
        if r["modules"] < 20000:
            continue
        n = r["modules"]
        checks.append((r["first"] <= 1.5 * r["walk"], f"first frame {r['first'] / r['walk']:.2f} walks at {n} (at most 1.5)"))
        checks.append((r["p95"] <= 1.5 * r["median"], f"p95 {r['p95'] / r['median']:.2f} x the median at {n} (at most 1.5)"))
        checks.append((r["max"] <= 3 * r["median"], f"longest {r['max'] / r['median']:.2f} x the median at {n} (at most 3)"))
    if per_module(largest) is not None:
        checks.append((per_module(largest) <= 1.0,
                       f"{per_module(largest):.2f} KB per module at the peak at {largest['modules']} (at most 1)"))
    for held, text in checks:
        print(f"  {'ok  ' if held else 'MISS'} {text}")
    return 0 if all(held for held, _ in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
