"""Rules on every match: `*` with a kept search pattern sets a mode, or
clears the id rules, on every module the pattern matches, leaving alone
those that will be restructured and the ones inside them; one undo takes it
back."""

import pytest

ESC, ENTER = "\x1b", "\r"

# The example's vision transformer: four encoder layers, each with a
# restructured self_attn holding an out_proj (a NonDynamicallyQuantizableLinear),
# two Linears (linear1, linear2), and a Linear head.
LINEARS = [f".encoder.layers.{i}.linear{k}" for i in range(4) for k in (1, 2)] + [".head"]
LAYER0 = [
    ".encoder.layers.0",
    ".encoder.layers.0.linear1",
    ".encoder.layers.0.dropout",
    ".encoder.layers.0.linear2",
    ".encoder.layers.0.norm1",
    ".encoder.layers.0.norm2",
    ".encoder.layers.0.dropout1",
    ".encoder.layers.0.dropout2",
]


NO_KEPT_SEARCH = "no kept search: / a pattern, Enter keeps it, then * acts on every module it matches"


def search(pattern):
    return ["/", *pattern, ENTER]


def status(frame):
    """The status line, joined when it wraps (the frames are 160 wide)."""
    lines = frame.rstrip("\n").split("\n")
    return lines[-1].removeprefix("  ")


def id_lists(nvc):
    return nvc.get_module_ids_to_ramulate(), nvc.get_module_ids_to_track()


@pytest.mark.parametrize(
    "pattern, choice, prompt, done, lists",
    [
        (
            "linear",
            "p",
            "9 modules match 'linear' (4 inside restructured modules left alone): "
            "p ramulate · t track · x clear their id rules · any other key cancels",
            "ramulate rule on 9 modules matching 'linear': 9 modules; 4 inside restructured modules left alone",
            (LINEARS, [".patch_embed.proj"]),
        ),
        (
            "linear",
            "t",
            None,
            "track rule on 9 modules matching 'linear': 9 modules; 4 inside restructured modules left alone",
            ([], [".patch_embed.proj", *LINEARS]),
        ),
        # the id rule of .encoder.layers.0 decides for its whole subtree:
        # the rules below it are ignored, so they reach nothing more
        (
            "layers.0",
            "p",
            "8 modules match 'layers.0' (1 restructured module and 1 inside them left alone): "
            "p ramulate · t track · x clear their id rules · any other key cancels",
            "ramulate rule on 8 modules matching 'layers.0': 10 modules; "
            "1 restructured module and 1 inside them left alone",
            (LAYER0, [".patch_embed.proj"]),
        ),
        # the four self_attn match by their type, MultiheadAttention
        (
            "head",
            "p",
            "1 module matches 'head' (4 restructured modules left alone): "
            "p ramulate · t track · x clear their id rules · any other key cancels",
            "ramulate rule on 1 module matching 'head': 1 module; 4 restructured modules left alone",
            ([".head"], [".patch_embed.proj"]),
        ),
    ],
)
def test_a_choice_sets_id_rules_on_every_match_outside_restructured_modules(
    cfg, fresh_nvc, keys, vit, pattern, choice, prompt, done, lists
):
    fresh_nvc.set_module_ids_to_track([".patch_embed.proj"])
    frames = keys.quit_after(vit, *search(pattern), "*", choice)
    if prompt is not None:
        assert status(frames[-2]) == prompt
    assert status(frames[-1]) == done
    assert id_lists(fresh_nvc) == lists
    # the type rules stay as they were
    assert fresh_nvc.get_module_names_to_ramulate() == [] and fresh_nvc.get_module_names_to_track() == []


def test_rules_on_every_match_keep_the_other_rules_and_x_clears_only_the_matches(
    cfg, fresh_nvc, keys, vit
):
    fresh_nvc.set_module_ids_to_ramulate([".encoder.layers.0.linear2", ".patch_embed.proj"])
    fresh_nvc.set_module_ids_to_track([".encoder.layers.1.linear1", ".norm"])
    fresh_nvc.set_module_names_to_ramulate(["Linear"])
    frames = keys.quit_after(vit, *search("linear"), "*", "t", "*", "x")
    assert fresh_nvc.get_module_ids_to_ramulate() == [".patch_embed.proj"]
    assert fresh_nvc.get_module_ids_to_track() == [".norm"]
    assert fresh_nvc.get_module_names_to_ramulate() == ["Linear"]
    # cleared, the Linears fall back to their type rule
    assert status(frames[-1]) == (
        "cleared the id rules of 9 modules matching 'linear': 9 modules; 4 inside restructured modules left alone"
    )


def test_one_undo_takes_the_whole_choice_back_and_redo_puts_it_back(cfg, fresh_nvc, keys, vit):
    fresh_nvc.set_module_ids_to_ramulate([".encoder.layers.0.linear2", ".patch_embed.proj"])
    fresh_nvc.set_module_ids_to_track([".head"])
    before = id_lists(fresh_nvc)
    frames = keys.quit_after(vit, *search("linear"), "*", "t", "u")
    assert id_lists(fresh_nvc) == before
    assert status(frames[-1]) == "undid: track rule on 9 modules matching 'linear'"
    keys.quit_after(vit, *search("linear"), "*", "t", "u", "\x12")
    # the ids new to the track list come after the one it held, in tree order
    assert id_lists(fresh_nvc) == ([".patch_embed.proj"], [".head", *LINEARS[:-1]])


@pytest.mark.parametrize(
    "presses, message",
    [
        (["*"], NO_KEPT_SEARCH),
        # a search cancelled keeps nothing
        (["/", "l", ESC, "*"], NO_KEPT_SEARCH),
        ([*search("zzz"), "*"], "no match for zzz"),
        (
            [*search("self_attn"), "*"],
            "every module matching 'self_attn' will be restructured or lies inside one: its id won't exist at "
            "training time, so P/T targets it by type",
        ),
        # the prompt takes one key: any other than p, t and x cancels it
        ([*search("linear"), "*", "j"], "* cancelled: no rule changed"),
        (
            [*search("linear"), "*", "p", "*", "p"],
            "ramulate rule on 9 modules matching 'linear': set already, nothing changed; "
            "4 inside restructured modules left alone",
        ),
        (
            [*search("norm1"), "*", "x"],
            "cleared the id rules of 4 modules matching 'norm1': none had one, nothing changed",
        ),
    ],
)
def test_refusals_and_choices_that_change_nothing(cfg, fresh_nvc, keys, vit, presses, message):
    frames = keys.quit_after(vit, *presses)
    assert status(frames[-1]) == message
    assert fresh_nvc.get_module_ids_to_track() == []
    if presses[-1] != "p":
        assert fresh_nvc.get_module_ids_to_ramulate() == []


def test_while_the_pattern_is_typed_star_is_part_of_it(cfg, fresh_nvc, keys, vit):
    frames = keys.quit_after(vit, *search("layers.*.linear1"), "*", "p")
    assert fresh_nvc.get_module_ids_to_ramulate() == [f".encoder.layers.{i}.linear1" for i in range(4)]
    assert status(frames[-1]) == "ramulate rule on 4 modules matching 'layers.*.linear1': 4 modules"


def test_a_choice_writes_each_id_list_once_however_many_modules_match(
    cfg, fresh_nvc, keys, vit, selection_calls, monkeypatch
):
    """The calls on the selection lists between the choice and the next key
    are the same for one match as for nine."""

    def calls_of_choice(pattern):
        reader = cfg.read_single_key
        marks = []

        def marking_reader():
            marks.append(len(selection_calls))
            return reader()

        monkeypatch.setattr(cfg, "read_single_key", marking_reader)
        selection_calls.clear()
        keys.quit_after(vit, *search(pattern), "*", "p")
        choice = len(search(pattern)) + 1  # the key read after the prompt
        return selection_calls[marks[choice] : marks[choice + 1]]

    one, nine = calls_of_choice("head"), calls_of_choice("linear")
    assert one == nine
    # and the nine (the head among them, from the first run) got their rule:
    # the calls are those of the choice
    assert sorted(fresh_nvc.get_module_ids_to_ramulate()) == sorted(LINEARS)


def test_the_key_hints_name_the_key_at_80_columns(cfg, keys, vit, monkeypatch):
    monkeypatch.setenv("COLUMNS", "80")
    monkeypatch.setenv("LINES", "24")
    (frame,) = keys.quit_after(vit, "j")
    assert frame.rstrip("\n").split("\n")[-1] == (
        "p/t ramulate·track   P/T whole type   x clear   * every match   u undo   s start"
    )
