"""Finding one's way on the Targets screen of a large model: the search and
n/N, the jumps, the folds, and what a second press of a rule key says.

Most runs are on the mixture-of-experts language model of 2,068 modules; the
fold rules are a table on small trees whose rows all fit on one frame."""

import re

import pytest

UP, DOWN, RIGHT, LEFT = "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"
PAGE_DOWN = "\x1b[6~"
ESC, ENTER, BACKSPACE = "\x1b", "\r", "\x7f"
QUIT = ("q", "y")

# A row of the Targets screen: its id (after a blank, or the glyph of a row
# with children, open or folded), then two spaces and its type name.
ROW = re.compile(r"(?<![^\s▸▾])(\.\S+)  \[")


def run(cfg, keys, model, *presses):
    """Run the configuration with `presses`, then quit; the frames drawn
    after each press."""
    keys.feed(*presses, *QUIT)
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(model)
    return keys.frames[1 : len(presses) + 1]


def rows(frame):
    return [match.group(1) for line in frame.split("\n") if (match := ROW.search(line))]


def cursor(frame):
    (line,) = [line for line in frame.split("\n") if line.startswith("> ")]
    return ROW.search(line).group(1)


def status(frame):
    """The status line, or "" when the frame ends in the footer's hints."""
    last = frame.rstrip("\n").split("\n")[-1]
    return "" if "s start" in last else last.removeprefix("  ")


def typed(text):
    return list(text)


TOP = [".embed", ".layers", ".norm", ".lm_head"]


# --- The search --------------------------------------------------------------


def test_each_typed_character_moves_the_cursor_to_the_first_match(cfg, keys, moe_model):
    frames = run(cfg, keys, moe_model, "/", *typed("layers.16.m"), BACKSPACE, "m", "l", "p", ENTER)
    after = {text: cursor(frames[len(text)]) for text in ("l", "layers.1", "layers.16", "layers.16.", "layers.16.m")}
    assert after == {
        "l": ".layers",
        "layers.1": ".layers.1",
        "layers.16": ".layers.16",
        "layers.16.": ".layers.16.self_attn",
        "layers.16.m": ".layers.16.mlp",
    }
    assert cursor(frames[12]) == ".layers.16.self_attn"  # Backspace: "layers.16." again
    # In tree order the module comes before its children.
    assert cursor(frames[-1]) == ".layers.16.mlp"
    assert status(frames[-1]) == "match 1 of 35"


@pytest.mark.parametrize(
    "before, pattern, found",
    [
        ([], "mlp.gate", ".layers.0.mlp.gate"),
        # at or after the row where the search began, wrapping around
        (["/", *typed("layers.3"), ENTER], "mlp.gate", ".layers.3.mlp.gate"),
        (["/", *typed("layers.16.mlp"), ENTER], "mlp", ".layers.16.mlp"),
        (["G"], "mlp.gate", ".layers.0.mlp.gate"),
        # a star for any run of characters; a capital makes case count
        ([], "layers.*7.mlp.gate", ".layers.7.mlp.gate"),
        ([], "experts.*.up", ".layers.0.mlp.experts.0.up"),
        ([], "layernorm", ".layers.0.input_norm"),
        ([], "LayerNorm", ".layers.0.input_norm"),
        ([], "Lm_head", None),
        ([], "lm_HEAD", None),
        ([], "lm_head", ".lm_head"),
    ],
)
def test_the_search_finds_ids_and_type_names(cfg, keys, moe_model, before, pattern, found):
    frames = run(cfg, keys, moe_model, *before, "/", *typed(pattern), ENTER)
    start = cursor(frames[len(before) - 1]) if before else ".embed"
    assert cursor(frames[-1]) == (found or start)
    if found is None:
        assert status(frames[-1]) == "no match for " + pattern


def test_enter_keeps_the_pattern_and_n_and_N_go_round_the_matches(cfg, keys, moe_model):
    frames = run(cfg, keys, moe_model, "/", *typed("mlp.gate"), ENTER, "N", "n", "n", "N", "q", "n", "n")
    at = lambda frame: (cursor(frame), status(frame))
    assert [at(frame) for frame in frames[9:14]] == [
        (".layers.0.mlp.gate", "match 1 of 48"),
        (".layers.47.mlp.gate", "match 48 of 48"),
        (".layers.0.mlp.gate", "match 1 of 48"),
        (".layers.1.mlp.gate", "match 2 of 48"),
        (".layers.0.mlp.gate", "match 1 of 48"),
    ]
    # Under the quit question, n keeps its meaning there: keep configuring.
    assert "Quit without configuring?" in frames[14]
    assert "Quit without configuring?" not in frames[15] and cursor(frames[15]) == ".layers.0.mlp.gate"
    assert at(frames[16]) == (".layers.1.mlp.gate", "match 2 of 48")


def test_while_the_search_is_open_every_key_is_typed(cfg, keys, moe_model, GNR):
    frames = run(cfg, keys, moe_model, "/", "q", "s", "?", "p", "\t", "y", ESC)
    for frame in frames[:-1]:
        assert "Quit without configuring?" not in frame and "Save configuration" not in frame
        assert "ramulate = add dendrites" in frame  # still the Targets screen
    assert GNR.nvc.get_module_ids_to_ramulate() == []
    assert cursor(frames[-1]) == ".embed" and status(frames[-1]) == ""


def test_n_without_a_search_and_a_pattern_without_a_match_say_so(cfg, keys, moe_model):
    frames = run(cfg, keys, moe_model, "j", "n", "/", "z", "z", ENTER, "N")
    assert status(frames[1]) == "no search yet: / searches the ids and type names"
    assert cursor(frames[4]) == ".layers"  # the cursor stays where the search began
    assert (cursor(frames[5]), status(frames[5])) == (".layers", "no match for zz")
    assert (cursor(frames[6]), status(frames[6])) == (".layers", "no match for zz")


def test_esc_gives_back_the_cursor_and_the_folds_and_enter_keeps_what_it_opened(cfg, keys, moe_model):
    folded = ["-", "j", "j"]
    frames = run(cfg, keys, moe_model, *folded, "/", *typed("experts.3.d"), ESC, "/", *typed("experts.3.d"), ENTER)
    assert rows(frames[2]) == TOP and cursor(frames[2]) == ".norm"
    found = frames[3 + len("experts.3.d")]
    assert cursor(found) == ".layers.0.mlp.experts.3.down"
    assert rows(found)[:4] == [".embed", ".layers", ".layers.0", ".layers.0.self_attn"]
    given_back = frames[4 + len("experts.3.d")]
    assert rows(given_back) == TOP and cursor(given_back) == ".norm" and status(given_back) == ""
    kept = frames[-1]
    assert cursor(kept) == ".layers.0.mlp.experts.3.down" and status(kept) == "match 1 of 48"
    # What the search opened stays open; the folds beside it stay folded.
    assert ".layers.0.mlp.experts.2" in rows(kept) and ".layers.0.mlp.experts.2.up" not in rows(kept)


def test_a_match_inside_a_collapsed_replaced_root_expands_it(cfg, keys, vit):
    inside = ".encoder.layers.1.self_attn.out_proj"
    frames = run(cfg, keys, vit, "/", *typed("layers.1.self_attn.o"), ESC)
    assert cursor(frames[-2]) == inside and "[← collapse]" in frames[-2]
    assert inside not in rows(frames[-1]) and cursor(frames[-1]) == ".patch_embed"


# --- Jumps -------------------------------------------------------------------


def test_g_and_G_jump_to_the_first_and_last_row_and_page_keys_count_visible_rows(cfg, keys, moe_model):
    frames = run(cfg, keys, moe_model, "G", "g", PAGE_DOWN, "-", PAGE_DOWN, "g", "G", "k")
    assert [cursor(frame) for frame in frames] == [
        ".lm_head",
        ".embed",
        ".layers.0.mlp.experts",
        ".layers",  # its row folded away: the cursor goes up to the row that hides it
        ".lm_head",  # ten rows down, of the four left
        ".embed",
        ".lm_head",
        ".norm",
    ]


# Home and End as terminals send them: CSI, the numbered forms and SS3.
@pytest.mark.parametrize(
    "home, end",
    [("\x1b[H", "\x1b[F"), ("\x1b[1~", "\x1b[4~"), ("\x1b[7~", "\x1b[8~"), ("\x1bOH", "\x1bOF")],
)
def test_home_and_end_jump_like_g_and_G(cfg, keys, moe_model, home, end):
    frames = run(cfg, keys, moe_model, end, home)
    assert [cursor(frame) for frame in frames] == [".lm_head", ".embed"]


def test_the_search_field_edits_as_the_editors_do(cfg, keys, moe_model):
    # Home, a typed "x" at the start, End, Ctrl-U: the field is empty again, and
    # the cursor back where the search began.
    frames = run(cfg, keys, moe_model, "j", "/", *typed("norm"), "\x1b[H", "x", "\x1b[F", "\x15", ENTER)
    assert cursor(frames[len("norm") + 1]) == ".layers.0.input_norm"
    assert cursor(frames[len("norm") + 2]) == ".layers.0.input_norm"  # Home moves only the field's cursor
    assert cursor(frames[len("norm") + 3]) == ".layers"  # "xnorm" matches nothing
    assert cursor(frames[len("norm") + 4]) == ".layers"
    assert cursor(frames[len("norm") + 5]) == ".layers"  # Ctrl-U before the end emptied the field
    assert status(frames[-1]) == ""


# Every Linear and the embedding ramulated, the final norm tracked: the 96
# LayerNorms of the layers are the modules that need a mode.
NORMS_UNSET = {"names": ["Linear", "Embedding"], "ids_track": [".norm"]}


@pytest.mark.parametrize(
    "rules, presses, cursors, message",
    [
        (NORMS_UNSET, ["]", "]", "[", "["], [".layers.0.input_norm", ".layers.0.post_norm",
                                              ".layers.0.input_norm", ".layers.47.post_norm"], ""),
        (NORMS_UNSET, ["G", "]"], [".lm_head", ".layers.0.input_norm"], ""),
        (NORMS_UNSET, ["-", "]"], [".embed", ".layers.0.input_norm"], ""),
        ({"names": ["Linear", "Embedding", "LayerNorm"]}, ["j", "]"], [".layers", ".layers"],
         "no module needs a mode"),
        ({"names": ["Linear", "LayerNorm"]}, ["]", "["], [".embed", ".embed"], "no other module needs a mode"),
    ],
)
def test_brackets_go_to_the_modules_that_need_a_mode(cfg, GNR, keys, moe_model, rules, presses, cursors, message):
    GNR.nvc.set_module_names_to_ramulate(rules["names"])
    GNR.nvc.set_module_ids_to_track(rules.get("ids_track", []))
    frames = run(cfg, keys, moe_model, *presses)
    assert [cursor(frame) for frame in frames] == cursors
    assert status(frames[-1]) == message
    if presses[0] == "-":
        # The folds above it opened on the way; the others stay folded.
        assert rows(frames[-1])[:4] == [".embed", ".layers", ".layers.0", ".layers.0.self_attn"]
        assert ".layers.1.self_attn" not in rows(frames[-1])


def test_folding_changes_only_what_is_shown(cfg, GNR, keys, moe_model):
    GNR.nvc.set_module_names_to_ramulate(["Linear"])
    frames = run(cfg, keys, moe_model, "j", "-", "+")
    shown = lambda frame: [line for line in frame.split("\n") if "still need a mode" in line or "budget" in line]
    assert rows(frames[1]) == TOP
    assert shown(frames[0]) == shown(frames[1]) == shown(frames[2])
    assert any("98 modules still need a mode" in line for line in shown(frames[1]))
    assert GNR.nvc.get_module_names_to_ramulate() == ["Linear"] and GNR.nvc.get_module_ids_to_ramulate() == []


# --- The fold rules ----------------------------------------------------------

DEEP = [".stage", ".stage.block", ".stage.block.conv", ".stage.block.act", ".stage.norm", ".head"]
# .block, its restructured attention with the out_proj inside, .block.proj, .head
ATTENTION = [".block", ".block.attn", ".block.proj", ".head"]
ATTENTION_OPEN = [".block", ".block.attn", ".block.attn.out_proj", ".block.proj", ".head"]


@pytest.mark.parametrize(
    "model, presses, shown, at",
    [
        ("deep_model", [], DEEP, ".stage"),
        # left folds a row with children, right opens it again
        ("deep_model", [LEFT], [".stage", ".head"], ".stage"),
        ("deep_model", [LEFT, RIGHT], DEEP, ".stage"),
        ("deep_model", [RIGHT], DEEP, ".stage"),
        # one level: the children come back folded or open as they were
        ("deep_model", ["j", LEFT, "k", LEFT, RIGHT], [".stage", ".stage.block", ".stage.norm", ".head"], ".stage"),
        # left on a row without children, or on a folded one, goes to the parent
        ("deep_model", ["j", "j", LEFT], DEEP, ".stage.block"),
        ("deep_model", ["j", LEFT, LEFT], [".stage", ".stage.block", ".stage.norm", ".head"], ".stage"),
        ("deep_model", [LEFT, LEFT], [".stage", ".head"], ".stage"),
        ("deep_model", ["G", LEFT, RIGHT], DEEP, ".head"),
        # - folds every subtree, + and = open every one
        ("deep_model", ["-"], [".stage", ".head"], ".stage"),
        ("deep_model", ["j", "j", "-"], [".stage", ".head"], ".stage"),
        ("deep_model", ["-", "+"], DEEP, ".stage"),
        ("deep_model", ["-", "="], DEEP, ".stage"),
        # the cursor stays on its module when rows above it fold or open
        ("deep_model", ["G", "-"], [".stage", ".head"], ".head"),
        ("deep_model", ["G", "-", "+"], DEEP, ".head"),
        ("deep_model", ["-", "j", "+", "k"], DEEP, ".stage.norm"),
        # j and k count the visible rows
        ("deep_model", [LEFT, "j"], [".stage", ".head"], ".head"),
        # a replaced root keeps its own toggle
        ("attention_model", [], ATTENTION, ".block"),
        ("attention_model", ["j", RIGHT], ATTENTION_OPEN, ".block.attn"),
        ("attention_model", ["j", LEFT], ATTENTION, ".block.attn"),
        ("attention_model", ["j", RIGHT, LEFT], ATTENTION, ".block.attn"),
        ("attention_model", ["j", RIGHT, "j", LEFT], ATTENTION_OPEN, ".block.attn"),
        ("attention_model", ["j", RIGHT, "k", LEFT, RIGHT], ATTENTION_OPEN, ".block"),
        ("attention_model", ["j", RIGHT, "-"], [".block", ".head"], ".block"),
        ("attention_model", ["j", RIGHT, "-", "+"], ATTENTION, ".block"),
    ],
)
def test_fold_rules(cfg, keys, request, model, presses, shown, at):
    keys.feed(*presses, *QUIT)
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(request.getfixturevalue(model))
    frame = keys.frames[len(presses)]
    assert (rows(frame), cursor(frame)) == (shown, at)


# --- What a rule key says ----------------------------------------------------

# Rows of the example: .patch_embed, .patch_embed.proj (its Conv2d), .encoder,
# .encoder.layers, .encoder.layers.0, its self_attn (restructured) and then
# linear1 and a Dropout; the model holds 9 Linears and 12 Dropouts.
PROJ, LINEAR1, DROPOUT = ["j"], ["j"] * 6, ["j"] * 7


@pytest.mark.parametrize(
    "presses, message",
    [
        ([*PROJ, "p"], "ramulate rule on .patch_embed.proj: 1 module"),
        ([*PROJ, "p", "p"], "took off the ramulate rule on .patch_embed.proj: 1 module"),
        ([*PROJ, "t", "t"], "took off the track rule on .patch_embed.proj: 1 module"),
        ([*PROJ, "p", "t"], "track rule on .patch_embed.proj: 1 module"),
        # an id rule reaches the modules below that inherit its mode
        (["p"], "ramulate rule on .patch_embed: 2 modules"),
        # and nothing where an ancestor's mode overrides it
        (
            ["p", *PROJ, "t"],
            "track rule on .patch_embed.proj: 0 modules (.patch_embed.proj inherits .patch_embed's mode)",
        ),
        ([*PROJ, "P"], "ramulate rule on every Conv2d: 1 module"),
        ([*PROJ, "P", "P"], "took off the ramulate rule on every Conv2d: 1 module"),
        ([*PROJ, "T", "T"], "took off the track rule on every Conv2d: 1 module"),
        ([*PROJ, "T", "P"], "ramulate rule on every Conv2d: 1 module"),
        ([*LINEAR1, "T"], "track rule on every Linear: 9 modules"),
        ([*DROPOUT, "P"], "ramulate rule on every Dropout: 12 modules"),
        # a module with an id rule is not reached by its type's rule
        ([*LINEAR1, "p", "T"], "track rule on every Linear: 8 modules"),
        ([*LINEAR1, "P", "p", "x"], "cleared .encoder.layers.0.linear1: 1 module"),
        ([*LINEAR1, "P", "x"], "cleared the Linear type rule: 9 modules"),
        ([*LINEAR1, "x"], "nothing to clear on this module"),
    ],
)
def test_every_rule_key_says_what_it_did_and_how_many_modules_it_reaches(cfg, keys, vit, presses, message):
    frames = run(cfg, keys, vit, *presses)
    assert status(frames[-1]) == message
