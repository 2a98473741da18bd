"""Responsiveness of the configuration run on large models.

Runs ``set_ramulation_targets`` in-process on models of about 1,000, 5,000
and 21,600 modules (deep stacks of TransformerEncoderLayer inside
Sequentials beside a wide convolutional network of many small blocks), at a
terminal of 200 columns by 60 rows, with a scripted session of about 200 keys
and every frame written to a null sink. For each model it prints the time to
the first frame, the median, 95th-percentile and longest time per key (from
the key being handed to the run to the frame that follows it being written;
each key's shortest of five sessions), the median time of a character typed
into the search field (each one searches every module) and, on the same
model in the same process, measured around the runs:

- the prescribed calls of one frame: what a frame would call on the model
  and the configuration object if it read everything anew, as a plain
  Python loop makes the calls: normalisation's four getters and four
  setters, both mode look-ups (getter and ``in``) for every entry, the two
  type-name getters, and the budget's ``named_parameters(recurse=False)``
  and ``numel()`` for every entry, once more for the ramulated ones; with
  the selection lists as the session leaves them;
- one ``named_parameters`` pass over every module of the walk, with
  recurse=False (np(F)) and with its default recurse=True (np(T), the pass
  the entries need for their tree counts).

The session also acts on many modules at once: a second search, kept, of
the first ConvBlock convolutions of the vision branches numbered 1, 10-19
and 100-199 (444 modules at 21,600), then `*` and `p` (an id rule on every
match), `f` round the five filters, an undo of the bulk rule under the
filter and a redo. Each of these keys is held to at most the prescribed
calls of one frame, and its time on the largest model to at most the
model's growth in modules times its time on the next smaller one; they are
left out of the median, p95 and longest key, which stay those of the keys
of a first visit.

The ratios the run is held to, on the largest model: per key at most a fifth
of the prescribed calls of a frame, p95 at most 1.5 times the median, no key
more than 3 times the median, the first frame at most 1.5 times np(T), and
a character typed into the search field held to the target of a key: at
most a fifth of the prescribed calls of a frame (a key cost about one
before the frames read each thing once). Beside it is printed its ratio to
what a key costs on the same screen in the same state, the median of the 20
moves on the Targets screen just before the search: both draw one frame,
which is most of what either costs, so the ratio stays near 1 and moves
with the machine's noise. (The median of all keys also counts the cheaper
frames of Run settings and of the overlays.)

    python benchmarks/ui_frames.py            # all three models
    python benchmarks/ui_frames.py --sizes 1000 5000

Exit status 0 when every target holds on the largest model, 1 otherwise.
"""

import argparse
import gc
import os
import statistics
import sys
import tempfile
import time

import torch
from torch import nn

import ramulatedai.configure_ramulatedai as cfg
import ramulatedai.globals_ramulatedai as GNR

COLUMNS, ROWS = 200, 60
D_MODEL = 32


# --- Models ----------------------------------------------------------------------


class ConvBlock(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.conv = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn = nn.BatchNorm2d(channels)
        self.act = nn.ReLU()

    def forward(self, x):
        return self.act(self.bn(self.conv(x)))


class BenchNet(nn.Module):
    """An encoder of `layers` TransformerEncoderLayers in Sequential stages of
    eight, a vision branch of `branches` Sequentials of four ConvBlocks, and a
    head. A TransformerEncoderLayer holds 9 modules, a branch 17."""

    def __init__(self, layers, branches):
        super().__init__()
        stages = []
        for start in range(0, layers, 8):
            count = min(8, layers - start)
            stages.append(
                nn.Sequential(
                    *[
                        nn.TransformerEncoderLayer(D_MODEL, 2, dim_feedforward=64, batch_first=True)
                        for _ in range(count)
                    ]
                )
            )
        self.encoder = nn.Sequential(*stages)
        self.vision = nn.Sequential(*[nn.Sequential(*[ConvBlock(4) for _ in range(4)]) for _ in range(branches)])
        self.head = nn.Linear(D_MODEL, 10)


def build_model(target_modules):
    """A BenchNet of about `target_modules` modules, half of them in each part."""
    layers = max(1, round(target_modules / 2 / 10))
    branches = max(1, round(target_modules / 2 / 17))
    return BenchNet(layers, branches)


# --- The scripted session ------------------------------------------------------------

UP, DOWN, RIGHT, LEFT = "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"
PAGE_UP, PAGE_DOWN = "\x1b[5~", "\x1b[6~"
TAB, ENTER, ESC = "\t", "\r", "\x1b"


def session_keys():
    """About 200 keys a user presses on a first visit. The first rows of a
    BenchNet are .encoder, .encoder.0, .encoder.0.0 (a TransformerEncoderLayer),
    its self_attn (a replaced root), linear1, dropout, linear2, norm1, ..."""
    keys = []
    keys += ["j"] * 3  # onto the replaced root .encoder.0.0.self_attn
    keys += [RIGHT, "j", "P", "k", LEFT]  # expand it, a type rule inside, collapse
    keys += ["j", "P"]  # ramulate every Linear
    keys += ["j", "j", "p", "p", "t"]  # id rules on linear2
    keys += ["j", "T"]  # track every LayerNorm
    keys += ["k"] * 4 + ["t"]  # the encoder layer tracked: its children inherit
    keys += ["j", ENTER]  # a refused override on an inheriting module
    keys += ["k", "t", "j", "j", ENTER, "j", "j", ESC]  # overrides of linear1 (ramulated by type)
    keys += [PAGE_DOWN] * 12 + ["j"] * 6 + ["p", "x", "x"]
    keys += ["y", "j", "y", "?", "q", ESC, "h", "h"]  # type rules, help, legend
    keys += [PAGE_DOWN] * 20 + [UP] * 5 + [PAGE_UP] * 3 + [DOWN] * 8
    keys += [TAB] + ["j"] * 6 + ["k"] * 2 + [TAB]  # Run settings and back
    keys += ["p", "j", "t", "j", "P", "j", "T", "x"]
    keys += [PAGE_DOWN] * 30 + ["j"] * 10 + ["k"] * 5
    keys += ["y", "y", "h", ESC, "?", ESC]
    keys += [PAGE_UP] * 10 + ["j"] * 12 + ["p", "t", "x"]
    keys += [PAGE_DOWN] * 8 + ["k"] * 8 + ["j"] * 4
    keys += search_keys()
    keys += bulk_keys()
    keys += SAVE_KEYS
    return keys


SAVE_KEYS = ["s", ESC, "s", "j", ENTER]  # save overlay, back, save: start


# Sessions per model: each key's time is its shortest in them.
SESSIONS = 5

SEARCH_PATTERN = "encoder.*.linear2"  # the second Linear of every encoder layer


def search_keys():
    """A search typed on the Targets screen, kept, and gone round with n and
    N; each typed character searches every module."""
    return ["/", *SEARCH_PATTERN, ENTER, "n", "n", "N"]


BULK_PATTERN = "vision.1*.conv"  # the first conv of branches 1, 10-19, 100-199


# What each key after the second search is measured as.
BULK_STEPS = [
    ("*", "* (count the matches, offer p/t/x)"),
    ("p", "p after * (an id rule on every match)"),
    ("f", "f: those that need a mode"),
    ("u", "u: undo the bulk rule, filtered"),
    ("\x12", "Ctrl-R: redo it, filtered"),
    ("f", "f: the ramulated"),
    ("f", "f: the tracked"),
    ("f", "f: those with an override"),
    ("f", "f: every module"),
]


def bulk_keys():
    """A second search kept, a rule on every one of its matches, the filters
    gone round with an undo and a redo of that rule under one of them."""
    return ["/", *BULK_PATTERN, ENTER] + [key for key, _ in BULK_STEPS]


def bulk_positions(keys):
    """Positions in `keys` of the keys of BULK_STEPS: just before the save."""
    end = len(keys) - len(SAVE_KEYS)
    return range(end - len(BULK_STEPS), end)


def moves_before_search(keys):
    """Positions in `keys` of the 20 moves on the Targets screen just before
    the search: keys on the same screen, in the same state."""
    start = keys.index("/")
    return range(start - 20, start)


def typed_positions(keys):
    """Positions in `keys` of the characters typed into the search field."""
    start = keys.index("/") + 1
    return range(start, start + len(SEARCH_PATTERN))


class NullSink:
    """A terminal's standard output that keeps nothing but the time of the
    last write."""

    def __init__(self):
        self.last_write = None
        self.writes = 0

    def write(self, text):
        self.last_write = time.perf_counter()
        self.writes += 1
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        return True


class TerminalInput:
    def isatty(self):
        return True

    def readline(self):
        raise EOFError("the benchmark session reads no lines")


class TerminalSys:
    """The configuration module's `sys`: both streams report a terminal."""

    def __init__(self, sink):
        self.stdin = TerminalInput()
        self.stdout = sink

    def __getattr__(self, name):
        return getattr(sys, name)


class ScriptedReader:
    """The module's key reader. Each call first notes when the frame before it
    was written (the sink's last write), then hands over the next key and
    notes when."""

    def __init__(self, keys, sink):
        self.keys = list(keys)
        self.sink = sink
        self.handed = []  # time each key was handed over
        self.frames = []  # time of the last write before each read

    def __call__(self):
        self.frames.append(self.sink.last_write)
        if not self.keys:
            raise RuntimeError("the session ran past its scripted keys")
        key = self.keys.pop(0)
        self.handed.append(time.perf_counter())
        return key


# --- Reference passes ------------------------------------------------------------------


def time_once(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def reference_times(model, repeats=5):
    """Samples of repeated passes of named_parameters with recurse=False and
    recurse=True over every module of the walk."""
    modules = [module for _, module in model.named_modules(remove_duplicate=False)]

    def direct_pass():
        for module in modules:
            for _ in module.named_parameters(recurse=False):
                pass

    def tree_pass():
        for module in modules:
            for _ in module.named_parameters(recurse=True):
                pass

    samples = {"direct": [], "tree": []}
    for _ in range(repeats):
        samples["direct"].append(time_once(direct_pass))
        samples["tree"].append(time_once(tree_pass))
    return samples, len(modules)


def prescribed_frame_calls(nvc, ids, type_names, modules, ramulated):
    """The calls on the configuration object and the model of one frame that
    reads everything anew."""
    lists = (
        nvc.get_module_ids_to_ramulate(),
        nvc.get_module_ids_to_track(),
        nvc.get_module_names_to_ramulate(),
        nvc.get_module_names_to_track(),
    )
    nvc.set_module_ids_to_ramulate(lists[0])
    nvc.set_module_ids_to_track(lists[1])
    nvc.set_module_names_to_ramulate(lists[2])
    nvc.set_module_names_to_track(lists[3])
    for module_id, type_name in zip(ids, type_names):
        if module_id not in nvc.get_module_ids_to_ramulate():
            module_id in nvc.get_module_ids_to_track()
        if type_name not in nvc.get_module_names_to_ramulate():
            type_name in nvc.get_module_names_to_track()
    sorted(nvc.get_module_names_to_ramulate())
    sorted(nvc.get_module_names_to_track())
    seen_total, seen_added = set(), set()
    for module, is_ramulated in zip(modules, ramulated):
        for _, parameter in module.named_parameters(recurse=False):
            if id(parameter) not in seen_total:
                seen_total.add(id(parameter))
                parameter.numel()
        if is_ramulated:
            for _, parameter in module.named_parameters(recurse=False):
                if id(parameter) not in seen_added:
                    seen_added.add(id(parameter))
                    parameter.numel()


def prescribed_times(model, selection, repeats=3):
    """Samples of the prescribed calls of one frame, with the selection
    lists `selection` (ids to ramulate, ids to track, names to ramulate,
    names to track) on a configuration object of their own."""
    nvc = GNR.NRVConfig()
    for setter, values in zip(
        ("set_module_ids_to_ramulate", "set_module_ids_to_track",
         "set_module_names_to_ramulate", "set_module_names_to_track"),
        selection,
    ):
        getattr(nvc, setter)(list(values))
    saved, GNR.nvc = GNR.nvc, nvc
    try:
        entries = cfg.get_module_entries(model)
        resolved = cfg.resolve_entry_modes(entries)
    finally:
        GNR.nvc = saved
    ids = [entry["id"] for entry in entries]
    type_names = [entry["type_name"] for entry in entries]
    modules = [entry["module"] for entry in entries]
    ramulated = [resolved[entry["id"]]["eff"] == "ramulated" for entry in entries]
    return [time_once(lambda: prescribed_frame_calls(nvc, ids, type_names, modules, ramulated))
            for _ in range(repeats)]


def selection_of(nvc):
    return (
        nvc.get_module_ids_to_ramulate(),
        nvc.get_module_ids_to_track(),
        nvc.get_module_names_to_ramulate(),
        nvc.get_module_names_to_track(),
    )


# --- One run --------------------------------------------------------------------------


def run_session(model, keys, directory, quits=False):
    """One configuration run of the scripted session; returns the time to
    the first frame and the per-key times (seconds). With `quits`, the keys
    end the run through the quit confirmation instead of a save."""
    GNR.nvc = GNR.NRVConfig()
    GNR.nvc.set_run_config_path(os.path.join(directory, "run_config.json"))
    GNR.nvc.set_config_file(os.path.join(directory, "config.json"))

    sink = NullSink()
    reader = ScriptedReader(keys, sink)
    saved = {name: getattr(cfg, name) for name in ("sys", "read_single_key", "terminal_size")}
    cfg.sys = TerminalSys(sink)
    cfg.read_single_key = reader
    cfg.terminal_size = lambda: os.terminal_size((COLUMNS, ROWS))
    try:
        start = time.perf_counter()
        try:
            cfg.set_ramulation_targets(model)
        except SystemExit as exit_request:
            if not quits or exit_request.code != 0:
                raise
    finally:
        for name, value in saved.items():
            setattr(cfg, name, value)

    if reader.keys:
        raise RuntimeError(f"the run ended with {len(reader.keys)} keys unread")
    if not quits and not GNR.nvc.get_configuration_confirmed():
        raise RuntimeError("the session did not end with a confirmed configuration")
    first_frame = reader.frames[0] - start
    # Key i is answered by the frame written before read i + 1; the last
    # key (the save choice) ends the run instead.
    per_key = [frame - handed for handed, frame in zip(reader.handed, reader.frames[1:])]
    return first_frame, per_key


def percentile(values, fraction):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(fraction * (len(ordered) - 1)))))
    return ordered[index]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 5000, 21600],
                        help="approximate module counts of the models (default: 1000 5000 21600)")
    args = parser.parse_args(argv)

    os.environ["COLUMNS"], os.environ["LINES"] = str(COLUMNS), str(ROWS)
    for name in ("RANK", "LOCAL_RANK", "SLURM_PROCID", "OMPI_COMM_WORLD_RANK"):
        os.environ.pop(name, None)
    torch.manual_seed(0)
    keys = session_keys()

    rows = []
    for size in args.sizes:
        model = build_model(size)
        gc.collect()
        with tempfile.TemporaryDirectory(prefix="ui-frames-") as directory:
            # A first session finds the selection lists the session leaves,
            # for the prescribed calls.
            run_session(model, keys, directory)
            selection = selection_of(GNR.nvc)
            # The reference passes bracket the measured runs, so that both
            # see the same machine; the time to the first frame is the
            # median of three runs (the session and two that quit at once).
            before, module_count = reference_times(model)
            prescribed = prescribed_times(model, selection)
            # Each key's time is its shortest of five sessions, so that a
            # burst of load on the machine does not pass for a pause of the
            # run's own: a pause of the run comes back at the same key.
            sessions = [run_session(model, keys, directory) for _ in range(SESSIONS)]
            per_key = [min(times) for times in zip(*(times for _, times in sessions))]
            bulk = [per_key[i] for i in bulk_positions(keys)]
            per_key = [t for i, t in enumerate(per_key) if i not in bulk_positions(keys)]
            firsts = [sessions[0][0]] + [run_session(model, ["q", "y"], directory, quits=True)[0] for _ in range(2)]
            prescribed += prescribed_times(model, selection)
        after, _ = reference_times(model)
        reference = {name: statistics.median(before[name] + after[name]) for name in before}
        typed = [per_key[i] for i in typed_positions(keys)]
        rows.append(
            {
                "modules": module_count,
                "first": statistics.median(firsts),
                "median": statistics.median(per_key),
                "p95": percentile(per_key, 0.95),
                "max": max(per_key),
                "prescribed": statistics.median(prescribed),
                "typed": statistics.median(typed),
                "moves": statistics.median(per_key[i] for i in moves_before_search(keys)),
                "keys": len(keys),
                "bulk": bulk,
                **reference,
            }
        )
        del model
        gc.collect()

    ms = lambda seconds: f"{seconds * 1e3:9.1f}"
    print(f"terminal {COLUMNS}x{ROWS}, {rows[0]['keys']} keys per session; times in ms")
    print(f"{'modules':>8} {'first':>9} {'median':>9} {'p95':>9} {'max':>9} {'frame':>9} {'np(F)':>9}"
          f" {'np(T)':>9} {'med/frame':>9} {'p95/med':>9} {'max/med':>9} {'first/npT':>9}")
    for row in rows:
        row["median_ratio"] = row["median"] / row["prescribed"]
        row["p95_ratio"] = row["p95"] / row["median"]
        row["max_ratio"] = row["max"] / row["median"]
        row["first_ratio"] = row["first"] / row["tree"]
        print(f"{row['modules']:>8} {ms(row['first'])} {ms(row['median'])} {ms(row['p95'])} {ms(row['max'])}"
              f" {ms(row['prescribed'])} {ms(row['direct'])} {ms(row['tree'])} {row['median_ratio']:9.2f}"
              f" {row['p95_ratio']:9.2f} {row['max_ratio']:9.2f} {row['first_ratio']:9.2f}")
    print("frame: the prescribed calls of one frame; np(F), np(T): one named_parameters(recurse=False / True)"
          " pass over all modules")

    for row in rows:
        row["typed_ratio"] = row["typed"] / row["moves"]
        row["typed_frame_ratio"] = row["typed"] / row["prescribed"]
        print(f"{row['modules']:>8} modules: a typed search character {ms(row['typed']).strip()} ms (median),"
              f" {row['typed_ratio']:.2f} x a move on the Targets screen before the search"
              f" ({ms(row['moves']).strip()} ms), {row['typed_frame_ratio']:.2f} x the prescribed calls of a frame")

    print(f"keys on many modules, in ms and as a share of the prescribed calls of a frame"
          f" ({BULK_PATTERN!r} kept):")
    print(f"{'':40}" + "".join(f" {row['modules']:>8} {'/frame':>6}" for row in rows))
    for step, (_, label) in enumerate(BULK_STEPS):
        print(f"{label:40}" + "".join(f" {ms(row['bulk'][step])[1:]} {row['bulk'][step] / row['prescribed']:6.2f}"
                                      for row in rows))

    largest = rows[-1]
    bulk_frame_ratio = max(largest["bulk"]) / largest["prescribed"]
    checks_growth = len(rows) > 1
    if checks_growth:
        smaller = rows[-2]
        growth_allowed = largest["modules"] / smaller["modules"]
        bulk_growth = max(big / small for big, small in zip(largest["bulk"], smaller["bulk"]))
    checks = [
        ("median per key <= 0.2 x the prescribed calls of a frame", largest["median_ratio"] <= 0.2),
        ("p95 per key <= 1.5 x the median", largest["p95_ratio"] <= 1.5),
        ("no key > 3 x the median", largest["max_ratio"] <= 3.0),
        ("first frame <= 1.5 x np(T)", largest["first_ratio"] <= 1.5),
        ("typed search character <= 0.2 x the prescribed calls of a frame", largest["typed_frame_ratio"] <= 0.2),
        (f"every key on many modules <= 1 x the prescribed calls of a frame (worst {bulk_frame_ratio:.2f})",
         bulk_frame_ratio <= 1.0),
    ]
    if checks_growth:
        checks.append(
            (f"every key on many modules grows from {smaller['modules']} to {largest['modules']} modules at most"
             f" {growth_allowed:.2f} x, as the modules do (worst {bulk_growth:.2f} x)",
             bulk_growth <= growth_allowed)
        )
    for label, ok in checks:
        print(f"  {'ok  ' if ok else 'MISS'} {label} ({largest['modules']} modules)")
    return 0 if all(ok for _, ok in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
