"""Cost of a key in the inline editors as the text grows, and of a paste.

Types characters one key at a time into the scalar editor and into a list
entry, drawing the editor's frame after every key as the run does, at a
terminal of 80 columns by 24 rows with every frame written to a null sink.
Prints the time per key (key and frame, and key alone) at texts of 1,000,
10,000 and 100,000 characters, and the ratio of the cost at the longest to
the cost at the shortest, which a linear editor holds near 1.

Then pastes 100 KB into the number editor and into a list entry of a run on
a pseudo-terminal (a child process, 80 by 24), with Enter after it, as a
terminal sends it unmarked and marked (bracketed paste), and
prints the time from the first byte written to the run waiting for the next
key with the frame after Enter written; each paste is held to 2 s.

    python benchmarks/editor_paste.py

Exit status 0 when both ratios stay below 3 and every paste within 2 s, 1
otherwise.
"""

import os
import sys
import time

from terminal_child import Child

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


PASTE_HOST = """
from torch import nn
from ramulatedai.configure_ramulatedai import set_ramulation_targets
set_ramulation_targets(nn.Sequential(nn.Linear(2, 2), nn.ReLU()))
"""
PASTE_TARGET = 2.0
ZEROS = 100_000 - 1 - len("e-99990")
# name: (keys from the Targets screen, the paste, what the frame after its
# Enter shows). The number: improvement_threshold cleared, then 1.0 written
# with 100 KB. The list entry: a new entry of input_dimensions, refused as too
# long once all of it has arrived.
TO_THE_NUMBER = [b"\t", b"\r", b"j", b"j", b"\r", b"\x15"]
TO_A_NEW_ENTRY = [b"\t", b"j", b"j", b"\r", b"j", b"\r"] + [b"\x1b[C"] * 4 + [b"\r"]
NUMBER = b"1" + b"0" * ZEROS + b"e-%d" % ZEROS
ENTRY = b"1234567890" * 10_000


def marked(paste):
    """A paste as a terminal sends it once the run has asked it to mark
    pastes; the Enter after it is typed."""
    return b"\x1b[200~" + paste + b"\x1b[201~"


PASTES = {
    "number": (TO_THE_NUMBER, NUMBER + b"\r", b"= 1.0"),
    "list": (TO_A_NEW_ENTRY, ENTRY + b"\r", b"too long"),
    "number, marked": (TO_THE_NUMBER, marked(NUMBER) + b"\r", b"= 1.0"),
    "list, marked": (TO_A_NEW_ENTRY, marked(ENTRY) + b"\r", b"too long"),
}


def paste_seconds(keys, paste, shown):
    child = Child(PASTE_HOST)
    try:
        child.after_frame(0)
        child.press(*keys)
        start = time.perf_counter()
        child.send(paste)
        while shown not in child.raw:
            if not child.pump(0.01) and child.process.poll() is not None:
                raise SystemExit("the run ended during the paste")
        child.settle()
        return time.perf_counter() - start
    finally:
        child.close()


def main():
    held = True
    for kind, (keys, paste, shown) in PASTES.items():
        seconds = paste_seconds(keys, paste, shown)
        within = seconds <= PASTE_TARGET
        held = held and within
        print(f"{kind:14} {len(paste) - 1:,} bytes pasted on a terminal: {seconds:5.2f} s "
              f"(within {PASTE_TARGET} s: {'yes' if within else 'NO'})")

    os.environ["COLUMNS"], os.environ["LINES"] = "80", "24"
    import ramulatedai.configure_ramulatedai as cfg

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
