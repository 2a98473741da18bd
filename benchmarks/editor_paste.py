"""Cost of a key in the inline editors as the text grows.

Types characters one key at a time into the scalar editor and into a list
entry, drawing the editor's frame after every key as the run does, at a
terminal of 80 columns by 24 rows with every frame written to a null sink.
Prints the time per key (key and frame, and key alone) at texts of 1,000,
10,000 and 100,000 characters, and the ratio of the cost at the longest to
the cost at the shortest, which a linear editor holds near 1.

    python benchmarks/editor_paste.py

Exit status 0 when both ratios stay below 3, 1 otherwise.
"""

import os
import sys
import time

LENGTHS = (1_000, 10_000, 100_000)
KEYS = 2_000


class NullSink:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


def per_key(cfg, state, handle, frames):
    sink, real = NullSink(), sys.stdout
    sys.stdout = sink
    try:
        start = time.perf_counter()
        for _ in range(KEYS):
            handle(state, "7", {})
            if frames:
                cfg._render_editor_frame(state)
        return (time.perf_counter() - start) / KEYS
    finally:
        sys.stdout = real


def opened(cfg, kind, length):
    if kind == "scalar":
        state = cfg._new_scalar_editor("max_dendrites", 1, None)
        state["input_buffer"], state["cursor_index"] = "1" * length, length
        return state, cfg._handle_scalar_editor
    state = cfg._new_list_editor("module_names_to_not_save", ["a"], None)
    for key in ("\x1b[C", "\r"):
        cfg._handle_list_editor(state, key, {})
    state["input_buffer"], state["cursor_index"] = "1" * length, length
    return state, cfg._handle_list_editor


def main():
    os.environ["COLUMNS"], os.environ["LINES"] = "80", "24"
    import ramulatedai.configure_ramulatedai as cfg

    held = True
    for kind in ("scalar", "list"):
        costs = {}
        for length in LENGTHS:
            state, handle = opened(cfg, kind, length)
            with_frame = per_key(cfg, state, handle, True)
            state, handle = opened(cfg, kind, length)
            alone = per_key(cfg, state, handle, False)
            costs[length] = with_frame
            print(f"{kind:6} {length:>7} characters: {with_frame * 1e6:7.1f} µs a key with its frame, "
                  f"{alone * 1e6:5.1f} µs the key alone")
        ratio = costs[LENGTHS[-1]] / costs[LENGTHS[0]]
        print(f"{kind:6} ratio {LENGTHS[-1]:,} / {LENGTHS[0]:,} characters: {ratio:.2f}")
        held = held and ratio < 3
    return 0 if held else 1


if __name__ == "__main__":
    sys.exit(main())
