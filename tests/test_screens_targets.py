"""The Targets screen and the type-rules box: rows, header summary, footer,
focus and the alignment of what the user reads."""

import pytest
from wcwidth import wcswidth


def configure(nvc, *, ids_ramulate=(".stem", ".body.0"), ids_track=(".body.0.norm",),
              names_ramulate=("GRU",), names_track=("BatchNorm2d",)):
    nvc.set_module_ids_to_ramulate(list(ids_ramulate))
    nvc.set_module_ids_to_track(list(ids_track))
    nvc.set_module_names_to_ramulate(list(names_ramulate))
    nvc.set_module_names_to_track(list(names_track))


def model_state(cfg, model):
    cfg.normalize_selection_conflicts()
    entries = cfg.get_module_entries(model)
    return entries, cfg.resolve_entry_modes(entries)


def visible(entries, expanded):
    return [e for e in entries if not e["in_replaced"] or expanded.get(e["replaced_root"], False)]


def render(cfg, model, selected=0, expanded=None):
    expanded = expanded or {}
    entries, resolved = model_state(cfg, model)
    shown = visible(entries, expanded)
    parts = cfg.render_targets_lines(entries, shown, selected, resolved, expanded)
    return entries, resolved, shown, parts


def body_by_id(shown, parts):
    """The body lines of each visible row, by module id."""
    header, body, footer, focus = parts
    rows, at = {}, 0
    for entry in shown:
        n = 2 if entry["is_replaced_root"] else 1
        rows[entry["id"]] = body[at:at + n]
        at += n
    assert at == len(body)
    return rows


@pytest.fixture
def styles(cfg):
    class S:
        ram = staticmethod(lambda t: cfg.color_text(t, cfg.COLOR_RAMULATE))
        trk = staticmethod(lambda t: cfg.color_text(t, cfg.COLOR_TRACK))
        att = staticmethod(lambda t: cfg.color_text(t, cfg.COLOR_ATTENTION))
        acc = staticmethod(lambda t: cfg.color_text(t, cfg.COLOR_ACCENT))
        dim = staticmethod(cfg.dim)
        cursor = cfg.color_text("> ", "E8EEEC")
    return S


def test_module_rows_read_mode_origin_and_own_parameters(cfg, fresh_nvc, screens_model, styles):
    configure(fresh_nvc)
    entries, resolved, shown, parts = render(cfg, screens_model, selected=0)
    rows = body_by_id(shown, parts)
    s = styles
    block_r, block_t = s.ram("██"), s.trk("██")
    unset_marker = s.att("!") + " " + s.att("██") + " "
    expected = {
        # selected, ramulated by its own id
        ".stem": s.cursor + "* " + block_r + " " + " " + ".stem" + "  " + s.dim("[Conv2d]") + " " * 23
        + s.ram("mode=ramulate") + s.dim("   params=12"),
        # container without parameters and without a mode: the line ends with its gap
        ".body": "  " + "     " + " " + ".body" + "  " + s.dim("[Sequential]") + " " * 19,
        # ramulated by id, no parameters of its own
        ".body.0": "  " + "* " + block_r + " " + " " + "  " + ".body.0" + "  " + s.dim("[Block]") + " " * 20
        + s.ram("mode=ramulate"),
        # inherited from its parent
        ".body.0.conv": "  " + "↳ " + block_r + " " + " " + "    " + ".body.0.conv" + "  " + s.dim("[Conv2d]")
        + " " * 12 + s.ram("mode=ramulate") + s.dim("  (via .body.0)") + s.dim("   params=112"),
        # inherited while its own id rule says track
        ".body.0.norm": "  " + "↳ " + block_r + " " + " " + "    " + ".body.0.norm" + "  "
        + s.dim("[BatchNorm2d]") + " " * 7 + s.ram("mode=ramulate") + s.dim("  (via .body.0)")
        + s.dim("  — your track here is ignored") + s.dim("   params=8"),
        ".body.1": "  " + "     " + " " + "  " + ".body.1" + "  " + s.dim("[Block]") + " " * 20,
        # owns parameters, no mode
        ".body.1.conv": "  " + unset_marker + " " + "    " + ".body.1.conv" + "  " + s.dim("[Conv2d]") + " " * 12
        + s.att("needs a mode") + s.dim("   params=112"),
        # tracked by its type rule
        ".body.1.norm": "  " + "  " + block_t + " " + " " + "    " + ".body.1.norm" + "  " + s.dim("[BatchNorm2d]")
        + " " * 7 + s.trk("mode=track") + s.dim("   params=8"),
        ".head": "  " + unset_marker + " " + ".head" + "  " + s.dim("[Linear]") + " " * 23 + s.att("needs a mode")
        + s.dim("   params=18"),
        ".drop": "  " + "     " + " " + ".drop" + "  " + s.dim("[Dropout]") + " " * 22,
    }
    for module_id, line in expected.items():
        assert rows[module_id] == [line], module_id
    assert rows[".attn"] == [
        "  " + s.acc("↯") + "   " + ".attn" + "  " + s.dim("[MultiheadAttention]") + "   "
        + s.dim("will be restructured for NRV before training"),
        "      " + s.dim("└ 1 module below — ids won't exist at train time · target by type (P/T), not id  ")
        + s.acc("[→ expand]"),
    ]
    assert ".attn.out_proj" not in rows


def test_tails_of_module_rows_start_in_one_column(cfg, fresh_nvc, screens_model):
    configure(fresh_nvc)
    entries, resolved, shown, parts = render(cfg, screens_model, selected=3)
    for entry, lines in zip(shown, body_by_id(shown, parts).values()):
        plain = cfg.strip_ansi(lines[0])
        if entry["is_replaced_root"]:
            continue
        tail = plain.rstrip()
        if tail.endswith("]"):  # no mode text and no count
            assert len(plain) == 46
        else:
            assert plain[46] != " " and plain[44:46] == "  ", plain


@pytest.fixture
def entry_of():
    """Hand-built entries for shapes a small model does not reach; their
    module owns no parameters, so only the stated count shows."""
    from torch import nn

    module = nn.Identity()

    def make(module_id, type_name, *, depth=0, params=0, is_root=False, root=None):
        return {"id": module_id, "name": module_id[1:], "type_name": type_name, "module": module, "depth": depth,
                "direct_param_count": params, "tree_param_count": params, "is_replaced_root": is_root,
                "replaced_root": root, "in_replaced": root is not None}
    return make


NO_MODE = {"eff": None, "source": None, "origin_id": None, "overridden": None}


@pytest.mark.parametrize("id_length, type_length, gap", [
    (16, 16, 2),   # lead 44
    (17, 16, 2),   # lead 45
    (40, 30, 2),   # far past the column
    (10, 8, 16),   # lead 30
])
def test_gap_before_the_tail_never_drops_below_two(cfg, entry_of, id_length, type_length, gap):
    entry = entry_of("." + "a" * (id_length - 1), "T" * type_length, params=5)
    parts = cfg.render_targets_lines([entry], [entry], -1, {entry["id"]: NO_MODE}, {})
    plain = cfg.strip_ansi(parts[1][0])
    head = "  ! ██  " + entry["id"] + "  [" + entry["type_name"] + "]"
    assert plain.startswith(head)
    assert plain[len(head):] == " " * gap + "needs a mode   params=5"


@pytest.mark.parametrize("module_id, type_name", [
    pytest.param(".\u1100\u1161\u11a8", "T", id="hangul jamo id"),
    pytest.param(".䷀", "T", id="hexagram id"),
    pytest.param(".❤️", "T", id="emoji selector id"),
    pytest.param(".👍🏽🇩🇪", "T", id="skin tone and flag id"),
    pytest.param(".का", "T", id="spacing mark id"),
    # a virama ends its cluster: the blank after the id is a cell of its own
    pytest.param(".中\u094d", "T", id="id that ends in a virama"),
    pytest.param(".a", "❤️🇩🇪", id="emoji type name"),
])
def test_needs_a_mode_starts_at_its_column_after_sequences(cfg, entry_of, grapheme_rule, module_id, type_name):
    entry = entry_of(module_id, type_name, params=5)
    parts = cfg.render_targets_lines([entry], [entry], -1, {entry["id"]: NO_MODE}, {})
    plain = cfg.strip_ansi(parts[1][0])
    assert plain.startswith("  ! ██  " + module_id + "  [" + type_name + "]")
    assert grapheme_rule.cells(plain[:plain.index("needs a mode")]) == 46


@pytest.mark.parametrize("rules, summary", [
    ({}, ("  ⚠ 2 modules still need a mode", "COLOR_ATTENTION")),
    ({"ids_track": (".body.0.norm", ".head")}, ("  ⚠ 1 module still needs a mode", "COLOR_ATTENTION")),
    ({"ids_track": (".body.0.norm", ".head"), "ids_ramulate": (".stem", ".body")},
     ("  ✓ every parameter is ramulated or tracked", "COLOR_RAMULATE")),
])
def test_header_counts_modules_that_still_need_a_mode(cfg, fresh_nvc, screens_model, rules, summary):
    configure(fresh_nvc, **rules)
    entries, resolved, shown, parts = render(cfg, screens_model)
    header = parts[0]
    text, colour = summary
    assert header[:4] == [cfg.render_tab_bar("targets"), "",
                          cfg.dim("  ramulate = add dendrites   ·   track = not ramulated   "), ""]
    assert header[4] == (cfg.color_text(text, getattr(cfg, colour)) + " " * (58 - len(text))
                         + cfg.color_text("[y] type rules (2)", cfg.COLOR_ACCENT))
    assert cfg.strip_ansi(header[4]).index("[y]") == 58
    assert header[5] == cfg.HR and len(header) == 6


def test_type_rule_hint_counts_rules_that_match_nothing(cfg, fresh_nvc, screens_model):
    configure(fresh_nvc, names_ramulate=(), names_track=())
    assert cfg.strip_ansi(render(cfg, screens_model)[3][0][4]).endswith("[y] type rules (0)")
    configure(fresh_nvc, names_ramulate=("GRU", "LSTM", "Conv2d"), names_track=("Nothing",))
    assert cfg.strip_ansi(render(cfg, screens_model)[3][0][4]).endswith("[y] type rules (4)")


def test_footer_holds_rule_budget_and_key_hints(cfg, fresh_nvc, screens_model):
    configure(fresh_nvc)
    entries, resolved, shown, parts = render(cfg, screens_model)
    assert parts[2] == [
        cfg.HR,
        cfg.dim(cfg.build_budget_line(entries, resolved)),
        "",
        cfg.dim("p/t ramulate·track this module   P/T whole type   x clear   h legend   ↑↓/jk move   s start"),
    ]


def test_focus_follows_the_selected_row(cfg, fresh_nvc, screens_model, styles):
    configure(fresh_nvc)
    entries, resolved, shown, _ = render(cfg, screens_model)
    ids = [e["id"] for e in shown]
    attn = ids.index(".attn")
    for index in range(len(shown)):
        header, body, footer, focus = cfg.render_targets_lines(entries, shown, index, resolved, {})
        start = index if index <= attn else index + 1  # the replaced root takes two lines
        size = 2 if index == attn else 1
        assert focus == (start, start + size)
        marked = [i for i, line in enumerate(body) if line.startswith(styles.cursor)]
        assert marked == [start]


@pytest.mark.parametrize("selected", [-1, 11, 500, "0", None])
def test_index_outside_the_rows_selects_nothing(cfg, fresh_nvc, screens_model, styles, selected):
    configure(fresh_nvc)
    entries, resolved, shown, parts = render(cfg, screens_model, selected=selected)
    assert len(shown) == 11
    assert parts[3] == (0, 1)
    assert not any(styles.cursor in line for line in parts[1])


def test_empty_view_keeps_header_and_footer(cfg, fresh_nvc, screens_model):
    configure(fresh_nvc)
    entries, resolved, shown, full = render(cfg, screens_model)
    parts = cfg.render_targets_lines(entries, [], 0, resolved, {})
    assert parts == (full[0], [], full[2], (0, 1))


def test_expanded_replaced_root_shows_stale_rows(cfg, fresh_nvc, screens_model, styles):
    configure(fresh_nvc, names_ramulate=("NonDynamicallyQuantizableLinear",))
    expanded = {".attn": True}
    entries, resolved, shown, parts = render(cfg, screens_model, expanded=expanded)
    rows = body_by_id(shown, parts)
    assert rows[".attn"][1].endswith(styles.acc("[← collapse]"))
    # A mode and parameters inside a replaced root are not shown.
    assert rows[".attn.out_proj"] == [
        "  " + "     " + " " + "  " + styles.dim(".attn.out_proj  [NonDynamicallyQuantizableLinear] (id stale)")]


def test_nested_replaced_root_counts_no_modules_below(cfg, entry_of, styles):
    outer = entry_of(".outer", "Outer", is_root=True, params=3)
    inner = entry_of(".outer.inner", "Inner", depth=1, is_root=True, root=".outer")
    leaf = entry_of(".outer.inner.leaf", "Leaf", depth=2, params=4, root=".outer")
    entries = [outer, inner, leaf]
    resolved = {e["id"]: NO_MODE for e in entries}
    body = cfg.render_targets_lines(entries, entries, 1, resolved, {".outer": 1})[1]
    assert len(body) == 5
    assert body[0].startswith("  " + styles.acc("↯") + "   .outer  ")
    assert body[1].endswith(styles.dim("└ 2 modules below — ids won't exist at train time · target by type (P/T), "
                                       "not id  ") + styles.acc("[← collapse]"))
    # the nested root: its own two-line row, indented, with the cursor and a count of 0
    assert body[2].startswith(styles.cursor + styles.acc("↯") + "   " + "  " + ".outer.inner  ")
    assert "└ 0 modules below" in body[3] and body[3].endswith(styles.acc("[→ expand]"))
    assert cfg.strip_ansi(body[4]) == "        " + "    " + ".outer.inner.leaf  [Leaf] (id stale)"


def test_visible_entry_without_a_record_fails(cfg, fresh_nvc, screens_model):
    entries, resolved = model_state(cfg, screens_model)
    resolved.pop(".attn")
    with pytest.raises(KeyError):
        cfg.render_targets_lines(entries, visible(entries, {}), 0, resolved, {})


# The type-rules box -----------------------------------------------------------


def box_widths(cfg, lines):
    """The widths of the box lines in terminal cells."""
    return {wcswidth(cfg.strip_ansi(line)) for line in lines[:-1]}


def test_type_rules_box_lists_ramulate_rules_first_sorted(cfg, fresh_nvc, screens_model):
    configure(fresh_nvc, names_ramulate=("Linear", "Conv2d"), names_track=("Dropout", "BatchNorm2d"))
    entries, _ = model_state(cfg, screens_model)
    lines = cfg.render_type_rules_overlay(entries)
    dim, acc = cfg.dim, lambda t: cfg.color_text(t, cfg.COLOR_ACCENT)
    ram = lambda t: cfg.color_text(t, cfg.COLOR_RAMULATE)
    trk = lambda t: cfg.color_text(t, cfg.COLOR_TRACK)
    assert lines == [
        "  " + dim("┌─ Type rules " + "─" * 25 + "┐"),
        "  " + dim("│ ") + "Conv2d " + ram("→ ramulate") + dim("  (3)") + " " * 15 + dim("│"),
        "  " + dim("│ ") + "Linear " + ram("→ ramulate") + dim("  (1)") + " " * 15 + dim("│"),
        "  " + dim("│ ") + "BatchNorm2d " + trk("→ track") + dim("  (2)") + " " * 13 + dim("│"),
        "  " + dim("│ ") + "Dropout " + trk("→ track") + dim("  (1)") + " " * 17 + dim("│"),
        "  " + dim("└" + "─" * 38 + "┘"),
        "  " + acc("y or Esc to close"),
    ]
    assert box_widths(cfg, lines) == {42}


def test_type_rules_box_without_rules(cfg, fresh_nvc, screens_model):
    configure(fresh_nvc, names_ramulate=(), names_track=())
    entries, _ = model_state(cfg, screens_model)
    lines = cfg.render_type_rules_overlay(entries=entries)
    assert lines[1] == "  " + cfg.dim("│ ") + cfg.dim("none yet — P / T on a row sets one") + "   " + cfg.dim("│")
    assert len(lines) == 4 and box_widths(cfg, lines) == {42}


@pytest.mark.parametrize(
    "name, width",
    [
        ("N" * 20, 38),
        ("N" * 21, 39),
        ("N" * 32, 50),
        # measured in cells: two for each wide character
        ("中" * 10, 38),
        ("中" * 16, 50),
        ("Ｎ" * 10 + "N", 39),
        # and two for each emoji with its selector, each hexagram
        ("❤️" * 16, 50),
        ("䷀" * 16, 50),
        # a spacing mark at the start widens the blank before it
        ("\u093e" + "N" * 32, 51),
    ],
)
def test_long_rule_widens_the_whole_box(cfg, fresh_nvc, name, width):
    # plain row: name + " → ramulate  (0)" is the name's cells + 16, the
    # name measured where it stands, after "│ "
    configure(fresh_nvc, names_ramulate=(name,), names_track=("Short",))
    lines = cfg.render_type_rules_overlay([])
    assert box_widths(cfg, lines) == {width + 4}
    padding = " " * (width - (wcswidth("│ " + name) - 2) - 17)
    assert cfg.strip_ansi(lines[1]) == "  │ " + name + " → ramulate  (0)" + padding + "│"


def test_type_rules_counts_leave_out_modules_inside_replaced_roots(cfg, fresh_nvc, screens_model):
    configure(fresh_nvc, names_ramulate=("MultiheadAttention", "NonDynamicallyQuantizableLinear"), names_track=())
    entries, _ = model_state(cfg, screens_model)
    rows = [cfg.strip_ansi(line) for line in cfg.render_type_rules_overlay(entries)[1:3]]
    assert "MultiheadAttention → ramulate  (1)" in rows[0]
    assert "NonDynamicallyQuantizableLinear → ramulate  (0)" in rows[1]


def test_type_rules_box_takes_only_the_entries(cfg):
    with pytest.raises(TypeError):
        cfg.render_type_rules_overlay()
    with pytest.raises(TypeError):
        cfg.render_type_rules_overlay([], [])
