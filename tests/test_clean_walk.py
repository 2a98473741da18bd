"""Converting a trained model: which modules the walk replaces, enters, skips
and records, and what it reports."""

import pytest
import torch
from torch import nn

from ramulatedai.layers import NRVLayer


def small_layer(width=2, dendrites=1, skip=True):
    return NRVLayer(
        nn.Linear(width, width),
        [nn.Linear(width, width) for _ in range(dendrites)],
        view_shape=[1, width] if skip else None,
    )


class Holder(nn.Module):
    """An ordinary module holding a trained layer."""

    def __init__(self, layer=None):
        super().__init__()
        self.act = nn.ReLU()
        self.layer = layer if layer is not None else small_layer()


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.blocks = nn.ModuleList([small_layer(), Holder()])
        self.head = nn.Linear(2, 2)


def class_names(model):
    return [type(m).__name__ for m in model.modules()]


def test_trained_model_is_converted_in_place(clean, trained_model):
    model = trained_model()
    x = torch.randn(5, 3, 4, 4)
    with torch.no_grad():
        expected = model(x)
    kept = [model.pool, model.head, model.blocks, model.blocks[0], model.blocks[0][1], model.encoder,
            model.encoder.norm]
    sources = [model.stem, model.blocks[0][0], model.blocks[1][0], model.encoder.proj, model.rnn]

    result = clean.refresh_net(model)

    assert result is model
    assert "NRVLayer" not in class_names(model)
    assert class_names(model).count("NRVModulePyThread") == 5
    assert [model.pool, model.head, model.blocks, model.blocks[0], model.blocks[0][1], model.encoder,
            model.encoder.norm] == kept
    converted = [model.stem, model.blocks[0][0], model.blocks[1][0], model.encoder.proj, model.rnn]
    for wrapper, source in zip(converted, sources):
        assert type(wrapper) is clean.NRVModulePyThread
        assert wrapper.layer_array is source.layer_array
    for threading_on in (False, True):
        clean.doing_threading = threading_on
        with torch.no_grad():
            assert torch.allclose(model(x), expected, atol=1e-6)


def test_paths_are_recorded_depth_first_in_order(clean):
    net = Net()
    converted_list = []
    result = clean.refresh_nrv(net, 0, "", converted_list)
    assert result is net
    assert converted_list == [
        ".blocks",
        ".blocks[0]",
        ".blocks[0].layer_array",
        ".blocks[0].layer_array[0]",
        ".blocks[0].layer_array[1]",
        ".blocks[0].skip_weights",
        ".blocks[1]",
        ".blocks[1].act",
        ".blocks[1].layer",
        ".blocks[1].layer.layer_array",
        ".blocks[1].layer.layer_array[0]",
        ".blocks[1].layer.layer_array[1]",
        ".blocks[1].layer.skip_weights",
        ".head",
    ]
    assert type(net.blocks[0]) is clean.NRVModulePyThread
    assert type(net.blocks[1].layer) is clean.NRVModulePyThread
    assert type(net.blocks[1].act) is nn.ReLU


def test_root_layer_is_walked_then_wrapped(clean):
    inner = small_layer()
    root = small_layer()
    root.layer_array[0] = inner  # a trained layer nested in a dendrite slot
    converted_list = []
    result = clean.refresh_nrv(root, 0, "", converted_list)
    assert type(result) is clean.NRVModulePyThread and result is not root
    assert converted_list[:2] == [".layer_array", ".layer_array[0]"]
    assert type(root.layer_array[0]) is clean.NRVModulePyThread
    assert result.layer_array is root.layer_array


def test_converted_root_is_returned_unchanged_with_duplicate_note(clean, fresh_nvc, capsys):
    wrapper = clean.make_module(small_layer())
    fresh_nvc.set_extra_verbose(True)
    assert clean.refresh_net(wrapper) is wrapper
    assert capsys.readouterr().out == (
        f"CL calling convert on {str(wrapper)!r} depth 0\n"
        "CL calling convert on : NRVModulePyThread, depth 0\n"
        "this is only being called because something in your model is pointed to twice by two different "
        "variables.  Highest thing on the list is one of the duplicates\n"
    )


def test_diagnostics_with_extra_verbose_and_silence_without(clean, fresh_nvc, capsys):
    model = nn.Sequential(nn.ReLU())
    clean.refresh_net(model)
    assert capsys.readouterr().out == ""

    fresh_nvc.set_extra_verbose(True)
    model = nn.Sequential(nn.ReLU())
    clean.refresh_net(model)
    assert capsys.readouterr().out == (
        f"CL calling convert on {str(model)!r} depth 0\n"
        "CL calling convert on : Sequential, depth 0\n"
        "CL calling convert on ReLU() depth 1\n"
        "CL calling convert on [0]: ReLU, depth 1\n"
    )


def test_diagnostics_show_names_from_the_model_as_text(clean, fresh_nvc, capsys):
    # A member name that would set the terminal's title, and one that is not
    # UTF-8 (as a lone surrogate), reach the output escaped.
    model = nn.Sequential()
    model.add_module("t\x1b]2;PWNED\x07\udce9", nn.ReLU())
    fresh_nvc.set_extra_verbose(True)
    clean.refresh_net(model)
    out = capsys.readouterr().out
    assert "(t\\x1b]2;PWNED\\x07\\udce9): ReLU()\\n)' depth 0\n" in out
    assert "CL calling convert on '[t\\x1b]2;PWNED\\x07\\udce9]': ReLU, depth 1\n" in out
    assert "\x1b" not in out and "\x07" not in out
    out.encode("utf-8")  # strict: no lone surrogate left


DIAGNOSTIC_STARTS = ("CL calling convert on ", "this is only being called", "Skipping ", "Not entering ")
FORGED = "\n[FORGED] CL calling convert on x\r\n"


class Boom(nn.Module):
    """A module whose printed form cannot be made."""

    def __init__(self):
        super().__init__()
        self.layer = small_layer()

    def __repr__(self):
        raise RuntimeError("repr boom")


def _forged_member():
    net = nn.Module()
    net.add_module("caf\u00e9" + FORGED, Holder())
    return net, []


def _forged_class():
    net = nn.Module()
    net.inner = type("Cls" + FORGED, (Holder,), {})()
    return net, []


def _raising_repr():
    net = nn.Module()
    net.boom = Boom()
    return net, []


def _forged_recorded_path():
    net = nn.Module()
    net.add_module("x" + FORGED, Holder())
    return net, [".x" + FORGED]


def _forged_back_reference():
    net = Holder()
    net.child = Holder()
    object.__setattr__(net.child, "back" + FORGED, net)
    return net, []


@pytest.mark.parametrize(
    "build, said",
    [
        (_forged_member, "CL calling convert on '.caf\u00e9\\n[FORGED] CL calling convert on x\\r\\n': Holder, depth 1"),
        (_forged_class, "CL calling convert on .inner: 'Cls\\n[FORGED] CL calling convert on x\\r\\n', depth 1"),
        (_raising_repr, "CL calling convert on <Boom: repr failed: RuntimeError: repr boom> depth 1"),
        (_forged_recorded_path, "Skipping '.x\\n[FORGED] CL calling convert on x\\r\\n' during save"),
        (
            _forged_back_reference,
            "Not entering '.child.back\\n[FORGED] CL calling convert on x\\r\\n': it leads back to a module that "
            "holds it",
        ),
    ],
    ids=["member", "class", "raising repr", "recorded path", "back reference"],
)
def test_each_diagnostic_is_one_line_whatever_the_model_names_and_never_fails_the_walk(
    clean, fresh_nvc, capsys, build, said
):
    net, converted_list = build()
    fresh_nvc.set_extra_verbose(True)
    skipped = list(converted_list)
    assert clean.refresh_nrv(net, 0, "", converted_list) is net
    # Every layer is converted but those under a path recorded before.
    assert ("NRVLayer" in class_names(net)) is bool(skipped)
    out = capsys.readouterr().out
    lines = out.split("\n")
    assert lines.pop() == ""
    assert all(line.startswith(DIAGNOSTIC_STARTS) and "\r" not in line for line in lines), out
    assert said in lines, out


ASCII_DIAGNOSTICS = """
import torch
from torch import nn
from ramulatedai import globals_ramulatedai as GNR
from ramulatedai.clean_ramulatedai import refresh_net
model = nn.Sequential()
model.add_module("caf\u00e9", nn.ReLU())
GNR.nvc.set_extra_verbose(True)
refresh_net(model)
"""


def test_diagnostics_write_what_the_output_cannot_encode_escaped(tmp_path):
    """Under an ASCII output a member named café raised UnicodeEncodeError
    out of refresh_net: the name is escaped as any other is."""
    import os
    import subprocess
    import sys

    done = subprocess.run(
        [sys.executable, "-c", ASCII_DIAGNOSTICS],
        capture_output=True,
        env={**os.environ, "PYTHONIOENCODING": "ascii"},
        timeout=120,
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    out = done.stdout.decode("ascii")
    assert "CL calling convert on [caf\\xe9]: ReLU, depth 1\n" in out and "(caf\\xe9): ReLU()" in out


def test_recorded_root_members_are_skipped(clean, fresh_nvc, capsys):
    net = Net()
    converted_list = [".blocks"]
    clean.refresh_nrv(net, 0, "", converted_list)
    assert type(net.blocks[0]) is NRVLayer
    assert converted_list == [".blocks", ".head"]
    assert capsys.readouterr().out == ""

    fresh_nvc.set_extra_verbose(True)
    clean.refresh_nrv(net, 0, "", [".blocks"])
    assert "Skipping .blocks during save\n" in capsys.readouterr().out


@pytest.mark.parametrize(
    "not_save, blocks_converted",
    [
        ([".blocks"], False),
        ([".blocks[0]"], True),  # container children are never compared
        ([".base_model"], True),
    ],
)
def test_paths_not_to_save(clean, fresh_nvc, not_save, blocks_converted):
    fresh_nvc.set_module_names_to_not_save(not_save)
    net = Net()
    converted_list = []
    clean.refresh_nrv(net, 0, "", converted_list)
    assert (type(net.blocks[0]) is clean.NRVModulePyThread) == blocks_converted
    assert any(path.startswith(".blocks") for path in converted_list) == blocks_converted
    assert type(net.head) is nn.Linear


def test_default_not_save_path_keeps_base_model(clean):
    net = Net()
    net.base_model = small_layer()
    clean.refresh_net(net)
    assert type(net.base_model) is NRVLayer
    assert type(net.blocks[0]) is clean.NRVModulePyThread


def test_tracked_classes_are_not_entered(clean, fresh_nvc):
    class SubHolder(Holder):
        pass

    class TrackedSequential(nn.Sequential):
        pass

    net = nn.Module()
    net.tracked = Holder()
    net.sub = SubHolder()
    net.seq = TrackedSequential(small_layer())
    fresh_nvc.set_modules_to_track([Holder, TrackedSequential])
    converted_list = []
    clean.refresh_nrv(net, 0, "", converted_list)
    assert type(net.tracked.layer) is NRVLayer
    assert type(net.sub.layer) is clean.NRVModulePyThread
    assert type(net.seq[0]) is clean.NRVModulePyThread
    assert ".tracked" in converted_list and ".tracked.layer" not in converted_list


def test_device_dtype_and_properties_are_not_walked(clean):
    reads = []

    class WithProperty(nn.Module):
        def __init__(self):
            super().__init__()
            self.device = small_layer()
            self.dtype = small_layer()
            self.plain = small_layer()

        @property
        def shown(self):
            reads.append("shown")
            return small_layer()

    net = WithProperty()
    clean.refresh_net(net)
    assert reads == []
    assert type(net.device) is NRVLayer and type(net.dtype) is NRVLayer
    assert type(net.plain) is clean.NRVModulePyThread


def test_unreadable_member_is_skipped_silently(clean, fresh_nvc):
    class Unreadable:
        def __get__(self, obj, owner):
            if obj is None:
                return self
            raise RuntimeError("cannot be read")

    class Net2(Net):
        broken = Unreadable()

    net = Net2()
    clean.refresh_net(net)
    assert type(net.blocks[0]) is clean.NRVModulePyThread


def test_module_shared_by_two_members(clean, fresh_nvc, capsys):
    layer = small_layer()
    net = nn.Module()
    net.a = layer
    net.b = layer
    clean.refresh_net(net)
    assert type(net.a) is clean.NRVModulePyThread and type(net.b) is clean.NRVModulePyThread
    assert net.a is not net.b
    assert net.a.layer_array is net.b.layer_array

    fresh_nvc.set_extra_verbose(True)
    holder = Holder()
    net = nn.Module()
    net.a = holder
    net.b = holder
    clean.refresh_net(net)
    wrapper = holder.layer
    assert type(wrapper) is clean.NRVModulePyThread
    out = capsys.readouterr().out
    assert "CL calling convert on .b.layer: NRVModulePyThread, depth 2\n" in out
    assert out.count("Highest thing on the list is one of the duplicates") == 1
    assert net.b.layer is wrapper


def test_module_holding_itself_is_not_entered(clean):
    holder = Holder()
    holder.me = holder
    converted_list = []
    clean.refresh_nrv(holder, 0, "", converted_list)
    assert holder.me is holder
    assert converted_list.count(".me") == 1
    assert type(holder.layer) is clean.NRVModulePyThread


def test_member_leading_back_to_an_ancestor_is_not_entered(clean, fresh_nvc, capsys):
    root = Holder()
    root.child = Holder()
    root.child.back = root
    root.child.items = nn.ModuleList([root])
    converted_list = []
    assert clean.refresh_nrv(root, 0, "", converted_list) is root
    assert root.child.back is root and root.child.items[0] is root
    assert type(root.layer) is clean.NRVModulePyThread
    assert type(root.child.layer) is clean.NRVModulePyThread
    assert ".child.back" in converted_list
    assert not any(path.startswith((".child.back.", ".child.items[0]")) for path in converted_list)
    assert capsys.readouterr().out == ""

    # With extra verbose on, the back reference is reported. (The printed form
    # of a module registered under its own descendant never ends, so this one
    # holds its back reference outside the module registry.)
    fresh_nvc.set_extra_verbose(True)
    root = Holder()
    root.child = Holder()
    object.__setattr__(root.child, "back", root)
    clean.refresh_nrv(root, 0, "", [])
    assert "Not entering .child.back: it leads back to a module that holds it\n" in capsys.readouterr().out


def chain(depth):
    root = nn.Module()
    node = root
    for _ in range(depth):
        node.next = nn.Module()
        node = node.next
    node.layer = small_layer()
    return root, node


def test_deep_model_within_the_recursion_limit_is_converted(clean):
    root, bottom = chain(100)
    clean.refresh_net(root)
    assert type(bottom.layer) is clean.NRVModulePyThread


def test_model_far_deeper_than_any_limit_raises_recursion_error(clean):
    # Each host version stops nested calls at a depth of its own (the recursion
    # limit, or from 3.12 on a fixed limit of some thousands of calls through C);
    # the walk gives up there rather than overflow the stack.
    root, bottom = chain(20_000)
    with pytest.raises(RecursionError):
        clean.refresh_net(root)
    assert type(bottom.layer) is NRVLayer


def modules_by_path(model):
    return [(name, module) for name, module in model.named_modules(remove_duplicate=False)]


def test_errors_pass_and_leave_the_model_as_it_was(clean, fresh_nvc):
    class BrokenDir(nn.Module):
        def __dir__(self):
            raise LookupError("no members")

    net = nn.Module()
    net.a = small_layer()
    net.z = BrokenDir()
    before = modules_by_path(net)
    with pytest.raises(LookupError, match="no members"):
        clean.refresh_net(net)
    assert modules_by_path(net) == before
    assert type(net.a) is NRVLayer

    class PlainList(list):
        pass

    with pytest.raises(AttributeError):
        clean.refresh_net(PlainList())

    def failing_query():
        raise ValueError("query failed")

    fresh_nvc.get_modules_to_track = failing_query
    with pytest.raises(ValueError, match="query failed"):
        clean.refresh_net(Holder())


class PreOnly:
    def pre(self, *args, **kwargs):
        return args, kwargs


def plain_list_of_layers(layer):
    layers = list(layer.layer_array)
    del layer.layer_array
    layer.layer_array = layers


def no_layers(layer):
    layer.layer_array = nn.ModuleList()
    layer.processor_array = []


# What a layer holds that the converted layer cannot use: (how the layer gets
# it, the error, what the error says about it).
UNCONVERTIBLE = {
    "a plain list of layers": (plain_list_of_layers, TypeError,
                               "its layer_array (list) is not a module container such as torch.nn.ModuleList"),
    "no layers": (no_layers, ValueError, "its layer_array is empty: it has no final layer"),
    "a processor short": (lambda layer: setattr(layer, "processor_array", [None]), ValueError,
                          "its processor_array has a length of 1, its layer_array of 2"),
    "processors that are no sequence": (lambda layer: setattr(layer, "processor_array", 5), TypeError,
                                        "its processor_array (int) is not a sequence with one entry per layer"),
    "a processor without post": (lambda layer: setattr(layer, "processor_array", [None, PreOnly()]), TypeError,
                                 "its processor_array[1] (PreOnly) is not None and has no post"),
}


@pytest.mark.parametrize("case", list(UNCONVERTIBLE))
def test_a_layer_that_cannot_be_converted_is_refused_by_its_path_and_the_model_kept(clean, case):
    spoil, error, reason = UNCONVERTIBLE[case]
    net = Net()  # .blocks[0] is a layer, .blocks[1].layer another, walked after it
    spoil(net.blocks[1].layer)
    before = modules_by_path(net)
    with pytest.raises(error) as raised:
        clean.refresh_net(net)
    assert str(raised.value) == f"cannot convert the layer at .blocks[1].layer (NRVLayer): {reason}"
    assert modules_by_path(net) == before
    assert type(net.blocks[0]) is NRVLayer

    root = small_layer()
    spoil(root)
    with pytest.raises(error, match=r"^cannot convert the model itself \(NRVLayer\): "):
        clean.refresh_net(root)
