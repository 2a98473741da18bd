"""Finding modules: the search pattern's matches in ids and type names, and
what lies below each module (what a folded row hides)."""

import pytest

# Ids and type names as a run's entries hold them, in tree order.
TEXTS = [
    (".layers", "ModuleList"),
    (".layers.16", "DecoderLayer"),
    (".layers.16.mlp", "SparseMoE"),
    (".layers.16.mlp.gate", "Linear"),
    (".layers.16.mlp.experts.0.gate", "Linear"),
    (".layers.2.mlp.gate", "Linear"),
    (".Head", "LMHead"),
    (".Émbed", "Embedding"),
    (".odd\x1bname", "Odd"),
]
ENTRIES = [{"id": module_id, "type_name": type_name} for module_id, type_name in TEXTS]


@pytest.mark.parametrize(
    "pattern, matches",
    [
        # literal text, anywhere, in tree order
        ("layers.16.mlp", [(2, (1, 14), None), (3, (1, 14), None), (4, (1, 14), None)]),
        ("mlp.gate", [(3, (11, 19), None), (5, (10, 18), None)]),
        ("s.1", [(1, (6, 9), None), (2, (6, 9), None), (3, (6, 9), None), (4, (6, 9), None)]),
        # ids as shown, with their leading dot
        (".layers.2", [(5, (0, 9), None)]),
        # a star is any run of characters, none included; the span is the
        # leftmost match, and the shortest there
        ("layers.*.mlp.gate", [(3, (1, 19), None), (5, (1, 18), None)]),
        ("16*gate", [(3, (8, 19), None), (4, (8, 29), None)]),
        ("layers.**16.", [(2, (1, 11), None), (3, (1, 11), None), (4, (1, 11), None)]),
        ("*mlp.gate*", [(3, (11, 19), None), (5, (10, 18), None)]),
        ("gate*up", []),
        ("*", [(i, (0, 0), (0, 0)) for i in range(len(TEXTS))]),
        # type names too, and both spans where both hold it
        ("linear", [(3, None, (0, 6)), (4, None, (0, 6)), (5, None, (0, 6))]),
        ("head", [(6, (1, 5), (2, 6))]),
        # case is ignored unless the pattern holds a capital letter
        ("Head", [(6, (1, 5), (2, 6))]),
        ("hEAD", []),
        ("LINEAR", []),
        ("émbed", [(7, (1, 6), None)]),
        ("Émbed", [(7, (1, 6), None)]),
        ("ÉMBED", []),
        # what the row shows of a control character, not the character
        ("x1bn", [(8, (5, 9), None)]),
        ("\x1b", []),
        ("", []),
    ],
)
def test_a_pattern_matches_ids_and_type_names_as_shown(cfg, pattern, matches):
    assert cfg.match_module_entries(ENTRIES, pattern) == matches


def test_a_pattern_must_be_text(cfg):
    with pytest.raises(TypeError, match="search pattern must be a str"):
        cfg.match_module_entries(ENTRIES, None)


@pytest.mark.parametrize(
    "model, rules, counts",
    [
        # .stage, .stage.block, .stage.block.conv, .stage.block.act, .stage.norm, .head
        ("deep_model", {}, [(4, 2), (2, 1), (0, 0), (0, 0), (0, 0), (0, 0)]),
        ("deep_model", {"ids": [".stage.block"]}, [(4, 1), (2, 0), (0, 0), (0, 0), (0, 0), (0, 0)]),
        ("deep_model", {"names": ["Conv1d", "LayerNorm"]}, [(4, 0), (2, 0), (0, 0), (0, 0), (0, 0), (0, 0)]),
        # .block, .block.attn (restructured), .block.attn.out_proj, .block.proj,
        # .head: nothing inside a replaced root, nor the root, needs a mode
        ("attention_model", {}, [(3, 1), (1, 0), (0, 0), (0, 0), (0, 0)]),
    ],
)
def test_what_lies_below_each_module(cfg, GNR, request, model, rules, counts):
    GNR.nvc.set_module_ids_to_ramulate(rules.get("ids", []))
    GNR.nvc.set_module_names_to_ramulate(rules.get("names", []))
    entries = cfg.get_module_entries(request.getfixturevalue(model))
    assert cfg.count_modules_below(entries, cfg.resolve_entry_modes(entries)) == counts
