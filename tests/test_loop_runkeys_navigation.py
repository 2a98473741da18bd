"""Cursor moves, bucket expansion, descriptions and refusals on the Run
settings screen of a whole configuration run, read from the frames drawn."""

import pytest

ENTER, TAB, LEFT, RIGHT, PAGE_UP, PAGE_DOWN = "\r", "\t", "\x1b[D", "\x1b[C", "\x1b[5~", "\x1b[6~"
HOME, END = "\x1b[H", "\x1b[F"
QUIT = ["q", "y"]


def selected(frame):
    """The row under the pointer; None when no row has it (a divider row)."""
    return next((line[2:].strip() for line in frame.splitlines() if line.startswith("> ")), None)


def run(cfg, keys, model, screen_keys):
    """Run with the given keys after Tab; return the frame drawn after them."""
    first = len(keys.frames)
    keys.feed(TAB, *screen_keys, *QUIT)
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(model)
    return keys.frames[first + 1 + len(screen_keys)]


# Rows once "Dendrite growth" is expanded: its bucket row, two impactful
# settings, a divider, four supporting settings, then three bucket rows.
@pytest.mark.parametrize(
    "screen_keys, row",
    [
        ([ENTER, "j", "j", "j"], "candidate_weight_init_multiplier = 0.01"),
        ([ENTER, "j", "j", "j", "k"], "improvement_threshold = 0.0001"),
        # up on the first row and down on the last keep the cursor
        ([ENTER, "k", *"jjjjjjjjjjjj"], "▸ Output and saving (4)"),
        ([ENTER, "j", "j", LEFT], "▸ Dendrite growth (6)"),
        ([RIGHT], "▾ Dendrite growth (6)"),
        ([RIGHT, "j", RIGHT], "max_dendrites = 5"),
        ([ENTER, ENTER, ENTER], "▾ Dendrite growth (6)"),
        ([ENTER, ENTER, "z", "x", "\x1b"], "▸ Dendrite growth (6)"),
        ([ENTER, PAGE_DOWN], "▸ Output and saving (4)"),
        ([ENTER, PAGE_DOWN, PAGE_UP], "▾ Dendrite growth (6)"),
        # the jumps: g or Home to the first row, G or End to the last
        ([ENTER, "j", "G"], "▸ Output and saving (4)"),
        ([ENTER, "j", END], "▸ Output and saving (4)"),
        ([ENTER, "G", "g"], "▾ Dendrite growth (6)"),
        ([ENTER, END, HOME], "▾ Dendrite growth (6)"),
    ],
)
def test_moves_and_expansion(cfg, keys, tiny_model, screen_keys, row):
    assert selected(run(cfg, keys, tiny_model, screen_keys)) == row


def to_divider():
    # expand the first two buckets, stand on the bucket row after them
    # (row 13), then a page up lands on the first bucket's divider (row 3)
    return [ENTER, *"jjjjjjj", ENTER, *"jjjj", PAGE_UP]


def test_page_keys_may_stop_on_a_divider_where_only_left_acts(cfg, keys, tiny_model):
    assert selected(run(cfg, keys, tiny_model, [ENTER, *"jjjjjjj", ENTER, *"jjjj"])) == "▸ Model inputs (1)"
    frame = run(cfg, keys, tiny_model, [*to_divider(), "h", RIGHT, ENTER])
    assert selected(frame) is None
    assert "▾ Dendrite growth (6)" in frame and "→ expand · ← collapse" in frame
    frame = run(cfg, keys, tiny_model, [*to_divider(), LEFT])
    assert selected(frame) == "▸ Dendrite growth (6)" and "▾ Switching schedule (3)" in frame


@pytest.mark.parametrize(
    "screen_keys, described",
    [
        ([ENTER, "j", "h"], "max_dendrites"),
        ([ENTER, "j", "h", "h"], None),
        ([ENTER, "j", "h", "j", "h"], "improvement_threshold"),
        ([ENTER, "j", "h", "j"], None),
        ([ENTER, "j", "h", PAGE_DOWN], "max_dendrites"),
        ([ENTER, "h"], None),
        ([ENTER, "j", "h", "k", ENTER], None),
    ],
)
def test_h_shows_and_hides_the_description_of_a_setting(cfg, keys, tiny_model, screen_keys, described):
    frame = run(cfg, keys, tiny_model, screen_keys)
    lines = frame.splitlines()
    rule = max(i for i, line in enumerate(lines) if line.strip().startswith("─" * 10))
    shown = [line.split(" — ")[0] for line in lines[rule + 1 :] if " — " in line]
    assert shown == ([] if described is None else [described])


def test_refusals_reach_the_status_line_until_the_next_screen_key(
    cfg, fresh_nvc, keys, tiny_model, monkeypatch
):
    monkeypatch.setattr(fresh_nvc, "get_verbose", lambda: "loud")
    rows = cfg.build_run_items({"Output and saving": True})
    bucket = next(i for i, row in enumerate(rows) if row.get("bucket") == "Output and saving")

    def to(name):
        setting = next(i for i, row in enumerate(rows) if row.get("name") == name)
        return ["j"] * bucket + [ENTER] + ["j"] * (setting - bucket)

    frame = run(cfg, keys, tiny_model, [*to("verbose"), ENTER])
    assert "  verbose cannot be edited from this screen." in frame.splitlines()
    frame = run(cfg, keys, tiny_model, [*to("using_safe_tensors"), ENTER])
    assert "  Setting using_safe_tensors is not editable." in frame.splitlines()
    frame = run(cfg, keys, tiny_model, [*to("using_safe_tensors"), ENTER, "z"])
    assert "not editable" not in frame
