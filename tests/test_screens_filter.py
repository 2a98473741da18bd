"""The filter of the Targets screen at 80x24: `f` cycles every module, those
that need a mode, the ramulated, the tracked and those with an override;
the rows a filter keeps are shown with their ancestors, dimmed; folds,
jumps, search and "row k of n" work on the rows shown."""

import json
import re

import pyte
import pytest

ENTER, LEFT = "\r", "\x1b[D"
ROW = re.compile(r"(?<![^\s▸▾])(\.\S+)  \[")
LAYERS = [f".encoder.layers.{i}" for i in range(4)]
CONTAINERS = [".encoder", ".encoder.layers"]


@pytest.fixture
def small_window(monkeypatch):
    monkeypatch.setenv("COLUMNS", "80")
    monkeypatch.setenv("LINES", "24")


@pytest.fixture
def rules(fresh_nvc, tmp_path):
    """.patch_embed ramulated by id (its Conv2d inherits), every LayerNorm
    tracked, the Linears without a mode; a saved override on .patch_embed."""
    fresh_nvc.set_module_ids_to_ramulate([".patch_embed"])
    fresh_nvc.set_module_names_to_track(["LayerNorm"])
    run_config = tmp_path / "run.json"
    run_config.write_text(json.dumps({"module_settings": {".patch_embed": {"max_dendrites": 3}}}))
    fresh_nvc.set_run_config_path(str(run_config))


def screens(keys, columns=80, rows=24):
    """Each frame as the terminal shows it, after the output up to it."""
    screen = pyte.Screen(columns, rows)
    screen.set_mode(pyte.modes.LNM)
    stream = pyte.ByteStream(screen)
    shown = []
    for raw in keys.raw_frames:
        stream.feed(raw.encode())
        shown.append([[screen.buffer[y][x] for x in range(columns)] for y in range(rows)])
    return shown


def text(screen):
    return ["".join(cell.data for cell in line).rstrip() for line in screen]


def ids(screen):
    return [match.group(1) for line in text(screen) if (match := ROW.search(line))]


def dimmed_ids(screen):
    """The rows whose id is drawn grey."""
    out = []
    for line in screen:
        row = "".join(cell.data for cell in line)
        match = ROW.search(row)
        if match and all(cell.fg == "brightblack" for cell in line[match.start(1) : match.end(1)]):
            out.append(match.group(1))
    return out


def cursor(screen):
    return ROW.search(next(line for line in text(screen) if line.startswith("> "))).group(1)


def run(cfg, keys, model, *presses):
    keys.quit_after(model, *presses)
    return screens(keys)[1 : len(presses) + 1]


LINEARS_BY_LAYER = [[f"{layer}.linear1", f"{layer}.linear2"] for layer in LAYERS]
NORMS_BY_LAYER = [[f"{layer}.norm1", f"{layer}.norm2"] for layer in LAYERS]


@pytest.mark.parametrize(
    "presses, header, kept, context",
    [
        (
            ["f"],
            "  filter: 9 modules that need a mode, with their ancestors · f next filter",
            [m for pair in LINEARS_BY_LAYER for m in pair] + [".head"],
            CONTAINERS + LAYERS,
        ),
        (["f"] * 2, "  filter: 2 ramulated modules, with their ancestors · f next filter",
         [".patch_embed", ".patch_embed.proj"], []),
        (
            ["f"] * 3,
            "  filter: 9 tracked modules, with their ancestors · f next filter",
            [m for pair in NORMS_BY_LAYER for m in pair] + [".norm"],
            CONTAINERS + LAYERS,
        ),
        (["f"] * 4, "  filter: 1 module with an override, with their ancestors · f next filter",
         [".patch_embed"], []),
    ],
)
def test_each_filter_shows_what_it_keeps_with_its_ancestors_dimmed(
    cfg, keys, vit, rules, small_window, presses, header, kept, context
):
    (*_, screen) = run(cfg, keys, vit, *presses, "G")
    lines = text(screen)
    assert lines[2] == header
    shown = set(kept) | set(context)
    # the frame is the end of the rows (G): every row shown is kept or context
    assert set(ids(screen)) <= shown and ids(screen)[-1] == sorted(shown, key=order_in(vit, cfg))[-1]
    assert set(dimmed_ids(screen)) == set(context) & set(ids(screen))
    assert f"row {len(shown)} of {len(shown)}" in "\n".join(lines)
    # the counts of the header and the budget stay those of the whole model
    assert "⚠ 9 modules still need a mode" in lines[4]


def order_in(model, cfg):
    order = [entry["id"] for entry in cfg.get_module_entries(model)]
    return order.index


def test_f_goes_round_to_every_module_and_the_cursor_keeps_its_module(cfg, keys, vit, rules, small_window):
    # on .encoder.layers.0.linear1: it needs a mode, so the first filter shows it
    frames = run(cfg, keys, vit, *["j"] * 6, "f", "f", "f", "f", "f")
    assert cursor(frames[5]) == ".encoder.layers.0.linear1"
    assert cursor(frames[6]) == ".encoder.layers.0.linear1"
    # not ramulated, and no ramulated module after it: the last one before it
    assert cursor(frames[7]) == ".patch_embed.proj"
    # the next tracked module, past the ancestors shown for context
    assert cursor(frames[8]) == ".encoder.layers.0.norm1"
    # no tracked module after it: the last one with an override before it
    assert cursor(frames[9]) == ".patch_embed"
    assert text(frames[10])[2] == "  ramulate = add dendrites   ·   track = not ramulated"
    assert cursor(frames[10]) == ".patch_embed"


def test_a_rule_set_under_the_filter_takes_its_row_away(cfg, fresh_nvc, keys, vit, rules, small_window):
    frames = run(cfg, keys, vit, "f", "j", "j", "j", "P", "u")
    after = ids(frames[4])
    assert not any("linear" in module_id for module_id in after)
    assert ".head" not in after and "filter: no modules that need a mode" in text(frames[4])[2]
    assert text(frames[5])[2].startswith("  filter: 9 modules that need a mode")


def test_folds_search_and_jumps_work_on_the_rows_shown(cfg, keys, vit, rules, small_window):
    frames = run(cfg, keys, vit, "f", "f", "f", "j", "j", LEFT, "/", *"norm2", ENTER, "n", "g", "G")
    # on the first tracked module; two rows down the second layer, folded:
    # its norms go, the row says what it hides
    assert cursor(frames[2]) == ".encoder.layers.0.norm1"
    folded = text(frames[5])
    assert ".encoder.layers.1.norm1" not in ids(frames[5]) and any("▸" in line for line in folded)
    # the search goes only to rows the filter shows, the fold opened for it
    assert cursor(frames[11]) == ".encoder.layers.1.norm2"
    assert any(line.endswith("match 3 of 4") for line in text(frames[13]))
    assert (cursor(frames[14]), cursor(frames[15])) == (".encoder", ".norm")
