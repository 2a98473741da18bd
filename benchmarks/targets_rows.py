"""Cost of the Targets screen's rows as their number grows.

Renders every row of a hand-built list of entries (replaced roots of four
modules each beside as many ordinary modules, all expanded) with
``render_targets_lines``, at 2,000 and at 20,000 rows, and prints each
one's shortest time of five and their ratio: ten times the rows, so a
linear rendering holds the ratio near 10, and quadratic work would take it
to about 100.

    python benchmarks/targets_rows.py

Exit status 0 when the ratio stays below 30, 1 otherwise.
"""

import sys
import time

from torch import nn

import ramulatedai.configure_ramulatedai as cfg

SIZES = (2_000, 20_000)
ROUNDS = 5
LIMIT = 30

NO_MODE = {"eff": None, "source": None, "origin_id": None, "overridden": None}
MODULE = nn.Identity()  # owns no parameters: only the stated counts show


def entry(module_id, type_name, *, depth=0, params=0, is_root=False, root=None):
    return {"id": module_id, "name": module_id[1:], "type_name": type_name, "module": MODULE, "depth": depth,
            "direct_param_count": params, "tree_param_count": params, "is_replaced_root": is_root,
            "replaced_root": root, "in_replaced": root is not None}


def entries_of(rows):
    entries = []
    for i in range(rows // 10):
        root = entry(f".r{i}", "Root", is_root=True)
        entries.append(root)
        entries += [entry(f".r{i}.m{j}", "Linear", depth=1, params=j, root=root["id"]) for j in range(4)]
        entries += [entry(f".p{i}.m{j}", "Linear", depth=1, params=j * 999) for j in range(5)]
    return entries


def frame_time(entries):
    resolved = {e["id"]: NO_MODE for e in entries}
    started = time.perf_counter()
    cfg.render_targets_lines(entries, entries, 0, resolved, {})
    return time.perf_counter() - started


def main():
    lists = {rows: entries_of(rows) for rows in SIZES}
    frame_time(lists[SIZES[0]])  # the first frame pays for what is made once
    times = {rows: min(frame_time(lists[rows]) for _ in range(ROUNDS)) for rows in SIZES}
    for rows in SIZES:
        print(f"{rows:>6} rows: {times[rows] * 1000:8.2f} ms")
    small, large = SIZES
    ratio = times[large] / times[small]
    print(f"ratio {large}/{small}: {ratio:.1f} (linear about {large // small}, held below {LIMIT})")
    return 0 if ratio < LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
