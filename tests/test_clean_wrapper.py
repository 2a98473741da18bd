"""Evaluating a converted layer: what the wrapper keeps of its layer, the
output formula evaluated directly and side by side, errors, gradient modes,
and the wrapper as an ordinary module (state, device and dtype moves,
saving)."""

import copy
import gc
import io
import re
import threading
import weakref

import pytest
import torch
from torch import nn

from ramulatedai.layers import DendriteOutputProcessor, FinalOutputProcessor, NRVLayer, ScaledInputProcessor


@pytest.fixture(params=["direct", "side by side"])
def evaluation(request, clean, side_by_side):
    """Threading off, or on where the modules of a layer of up to as many
    modules as cores run side by side: the results must be the same."""
    clean.doing_threading = request.param == "side by side"
    return side_by_side


class Pair(nn.Module):
    """A module returning (output, extra), as recurrent layers do."""

    def __init__(self, width):
        super().__init__()
        self.linear = nn.Linear(width, width)

    def forward(self, x):
        return self.linear(x), x.sum()


class Keyworded(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.linear = nn.Linear(width, width)

    def forward(self, x, *, scale):
        return self.linear(x) * scale


class Offset:
    """A last-layer processor: doubles the final layer's output, adds one at the end."""

    def pre(self, output):
        return output * 2

    def post(self, output):
        return output + 1


def linear_layer(n, width=3, skip=True, processors=None):
    torch.manual_seed(n)
    return NRVLayer(nn.Linear(width, width), [nn.Linear(width, width) for _ in range(n - 1)],
                    processors=processors, view_shape=[1, width] if skip else None)


def pair_layer(n, width=3):
    torch.manual_seed(n)
    modules = [Pair(width) for _ in range(n)]
    processors = [DendriteOutputProcessor() for _ in range(n - 1)] + [FinalOutputProcessor()]
    return NRVLayer(modules[-1], modules[:-1], processors=processors, view_shape=[1, width])


CASES = {
    "one layer": lambda: linear_layer(1),
    "one layer, last processor": lambda: linear_layer(1, processors=[Offset()]),
    "one layer returning a pair": lambda: pair_layer(1),
    "two layers": lambda: linear_layer(2),
    "two layers, no skip weights": lambda: linear_layer(2, skip=False),
    "several layers with processors": lambda: linear_layer(
        5, processors=[ScaledInputProcessor(2.0), None, ScaledInputProcessor(-1.0), None, Offset()]
    ),
    "several layers returning pairs": lambda: pair_layer(4),
}


@pytest.mark.parametrize("case", list(CASES))
def test_output_matches_the_plain_evaluation(clean, evaluation, case):
    layer = CASES[case]()
    x = evaluation.inputs(3)
    expected = layer(x)
    assert torch.equal(clean.make_module(layer)(x), expected)


# The forward function may be given as torch's function or by its name.
@pytest.mark.parametrize("relu", [torch.relu, "relu"], ids=["function", "name"])
def test_two_and_three_layer_formulas(clean, fresh_nvc, evaluation, relu):
    x = evaluation.inputs(3)

    layer = linear_layer(2, processors=[None, Offset()])
    dendrite, final = layer.layer_array
    w = layer.skip_weights[1][0].view(1, 3)
    expected = (2 * final(x) + w * torch.sigmoid(dendrite(x))) + 1
    assert torch.allclose(clean.make_module(layer)(x), expected)

    fresh_nvc.set_nrv_forward_function(relu)
    layer = linear_layer(3)
    d0, d1, d2 = (module(x) for module in layer.layer_array)
    w1, w2 = layer.skip_weights[1], layer.skip_weights[2]
    o0 = torch.relu(d0)
    o1 = torch.relu(d1 + w1[0].view(1, 3) * o0)
    expected = d2 + w2[0].view(1, 3) * o0 + w2[1].view(1, 3) * o1
    assert torch.allclose(clean.make_module(layer)(x), expected)


def test_keyword_inputs_reach_every_layer_and_processors_may_replace_them(clean, evaluation):
    class Rescale:
        def pre(self, *args, **kwargs):
            return list(args), {"scale": kwargs["scale"] * 10}

        def post(self, output):
            return output

    torch.manual_seed(0)
    modules = [Keyworded(3) for _ in range(3)]
    layer = NRVLayer(modules[-1], modules[:-1], processors=[Rescale(), None, None], view_shape=[1, 3])
    x = evaluation.inputs(3)
    expected = layer(x, scale=0.5)
    assert torch.equal(clean.make_module(layer)(x, scale=0.5), expected)


@pytest.mark.parametrize("view_shape", [[3], [1, 3], [1, 1, 3], [3, 1]], ids=str)
@pytest.mark.parametrize("batch", [(), (4,), (2, 4)], ids=str)
def test_skip_rows_weigh_outputs_of_any_rank_as_their_view_does(clean, view_shape, batch):
    # An output of fewer dimensions than the view shape takes the shape's
    # leading ones from the viewed row.
    torch.manual_seed(0)
    layer = NRVLayer(nn.Linear(3, 3), [nn.Linear(3, 3), nn.Linear(3, 3)], view_shape=[1, 3])
    layer.view_tuple = torch.tensor(view_shape)
    x = torch.randn(*batch, 3)
    try:
        expected = layer(x)
    except RuntimeError as error:
        with pytest.raises(RuntimeError, match=re.escape(str(error).splitlines()[0])):
            clean.make_module(layer)(x)
        return
    out = clean.make_module(layer)(x)
    assert out.shape == expected.shape and torch.equal(out, expected)


def test_members_and_buffers_taken_from_the_layer(clean):
    layer = linear_layer(3)
    wrapper = clean.NRVModulePyThread(layer)
    assert wrapper.layer_array is layer.layer_array
    assert wrapper.processor_array is layer.processor_array
    assert len(wrapper.skip_weights) == 2
    assert wrapper.skip_weights[0] is layer.skip_weights[1]
    assert wrapper.skip_weights[1] is layer.skip_weights[2]
    assert [name for name, _ in wrapper.named_buffers(recurse=False)] == ["node_index", "num_cycles", "view_tuple"]
    assert torch.equal(wrapper.node_index, layer.node_index)
    assert wrapper.node_index.data_ptr() != layer.node_index.data_ptr()
    assert wrapper.num_cycles is layer.num_cycles
    assert wrapper.view_tuple is layer.view_tuple

    # The wrapper keeps no reference to the layer object.
    source = weakref.ref(layer)
    del layer
    gc.collect()
    assert source() is None


@pytest.mark.parametrize("entries", [None, 0, 1])
def test_no_skip_weights_member_with_fewer_than_two_entries(clean, entries):
    layer = linear_layer(2, skip=False)
    if entries is not None:
        layer.skip_weights = nn.ParameterList([nn.Parameter(torch.ones(k, 3)) for k in range(entries)])
    wrapper = clean.make_module(layer)
    assert not hasattr(wrapper, "skip_weights")
    x = torch.randn(2, 3)
    d0, d1 = (module(x) for module in layer.layer_array)
    assert torch.allclose(wrapper(x), d1)


@pytest.mark.parametrize(
    "change, host_step",
    [
        (lambda layer: delattr(layer, "layer_array"), lambda layer: layer.layer_array),
        (lambda layer: delattr(layer, "processor_array"), lambda layer: layer.processor_array),
        (lambda layer: delattr(layer, "view_tuple"), lambda layer: layer.view_tuple),
        (lambda layer: setattr(layer, "skip_weights", 3), lambda layer: len(layer.skip_weights)),
        # Which error a dict gives for a slice depends on the host's version.
        (lambda layer: setattr(layer, "skip_weights", {1: 1, 2: 2}), lambda layer: layer.skip_weights[1:]),
    ],
    ids=["no layer_array", "no processor_array", "no view_tuple", "skip weights without a length",
         "skip weights without slicing"],
)
def test_construction_errors_pass(clean, change, host_step):
    layer = linear_layer(2, skip=False)
    change(layer)
    with pytest.raises(Exception) as expected:
        host_step(layer)
    with pytest.raises(expected.type) as raised:
        clean.NRVModulePyThread(layer)
    assert str(raised.value) == str(expected.value)


def test_hooks_run_for_dendrite_layers_only(clean):
    layer = linear_layer(3)
    calls = []
    for index, module in enumerate(layer.layer_array):
        module.register_forward_hook(lambda module, args, output, index=index: calls.append(index))
    clean.make_module(layer)(torch.randn(2, 3))
    assert calls == [0, 1]


def test_forward_function_is_asked_for_every_dendrite_output(clean, fresh_nvc):
    asked = []

    def config_forward_function():
        asked.append(1)
        return torch.tanh

    fresh_nvc.get_nrv_forward_function = config_forward_function
    wrapper = clean.make_module(linear_layer(4))
    wrapper(torch.randn(2, 3))
    assert len(asked) == 3
    wrapper(torch.randn(2, 3))
    assert len(asked) == 6


def test_layers_processors_and_skip_weights_are_read_anew_at_every_call(clean):
    layer = linear_layer(3)
    wrapper = clean.make_module(layer)
    x = torch.randn(2, 3)
    wrapper(x)
    with torch.no_grad():
        layer.skip_weights[2].mul_(3)  # in place, as an optimizer step does
    layer.layer_array[0] = nn.Linear(3, 3)
    layer.processor_array[1] = ScaledInputProcessor(-2.0)
    assert torch.equal(wrapper(x), layer(x))
    # A row viewed from each kind of entry the skip weights may hold.
    wrapper.skip_weights[1] = nn.Parameter(layer.skip_weights[2].detach().t().contiguous().t())
    layer.skip_weights[2] = wrapper.skip_weights[1]
    assert torch.equal(wrapper(x), layer(x))


def test_a_subclass_or_instance_that_replaces_a_step_is_called(clean, monkeypatch):
    calls = []

    class Recording(clean.NRVModulePyThread):
        def process_and_forward(self, c, outs, *inputs, **kwargs):
            calls.append(("dendrite", c))
            return super().process_and_forward(c, outs, *inputs, **kwargs)

    monkeypatch.setattr(clean, "ModuleType", Recording)
    layer = linear_layer(3)
    wrapper = clean.make_module(layer)
    x = torch.randn(2, 3)
    assert torch.equal(wrapper(x), layer(x))
    assert calls == [("dendrite", 0), ("dendrite", 1)]

    def final(outs, *inputs, **kwargs):
        calls.append("final")
        return clean.NRVModulePyThread.process_and_pre(wrapper, outs, *inputs, **kwargs)

    calls.clear()
    wrapper.process_and_pre = final
    assert torch.equal(wrapper(x), layer(x))
    assert calls == [("dendrite", 0), ("dendrite", 1), "final"]


class LayerFault(Exception):
    """An error of the model's own kind."""


class Failing(nn.Module):
    def __init__(self, message):
        super().__init__()
        self.message = message

    def forward(self, x):
        raise LayerFault(self.message)


def test_layer_errors_reach_the_caller_with_their_own_type(clean, evaluation):
    # The first error in layer order, whichever layer fails first in time.
    layer = linear_layer(3)
    layer.layer_array[1] = Failing("second layer failed")
    layer.layer_array[2] = Failing("final layer failed")
    wrapper = clean.make_module(layer)
    with pytest.raises(LayerFault, match="second layer failed") as raised:
        wrapper(evaluation.inputs(3))
    assert type(raised.value) is LayerFault

    layer = linear_layer(2)
    layer.layer_array[1] = Failing("final layer failed")
    with pytest.raises(LayerFault, match="final layer failed"):
        clean.make_module(layer)(evaluation.inputs(3))


class Returning:
    def __init__(self, result):
        self.result = result

    def pre(self, *args, **kwargs):
        return self.result

    def post(self, output):
        return output


@pytest.mark.parametrize(
    "result, error",
    [
        ("not a pair", ValueError),
        (((torch.zeros(2, 3),),), ValueError),
        (((torch.zeros(2, 3),), ["not", "a mapping"]), TypeError),
        ((5, {}), TypeError),
    ],
)
def test_processor_pre_must_return_inputs_and_mapping(clean, evaluation, result, error):
    layer = linear_layer(2, processors=[Returning(result), None])
    with pytest.raises(error):
        clean.make_module(layer)(evaluation.inputs(3))


def test_empty_layer_array_fails(clean, evaluation):
    layer = linear_layer(1)
    layer.layer_array = nn.ModuleList()
    layer.processor_array = []
    with pytest.raises(IndexError):
        clean.make_module(layer)(evaluation.inputs(3))


def test_errors_of_config_and_last_processor_pass(clean, fresh_nvc):
    class BadPost(Offset):
        def post(self, output):
            raise KeyError("post failed")

    with pytest.raises(KeyError, match="post failed"):
        clean.make_module(linear_layer(2, processors=[None, BadPost()]))(torch.randn(2, 3))

    def broken():
        raise RuntimeError("no forward function")

    fresh_nvc.get_nrv_forward_function = broken
    with pytest.raises(RuntimeError, match="no forward function"):
        clean.make_module(linear_layer(2))(torch.randn(2, 3))


class LooksLikeNone:
    """Compares equal to None; fails if used as a processor."""

    def __eq__(self, other):
        return other is None

    def __ne__(self, other):
        return other is not None

    def pre(self, *args, **kwargs):
        raise AssertionError("pre used")

    def post(self, output):
        raise AssertionError("post used")


def test_dendrite_processors_compare_with_none_the_last_one_by_identity(clean):
    layer = linear_layer(2, processors=[LooksLikeNone(), None])
    x = torch.randn(2, 3)
    expected = linear_layer(2)(x)
    assert torch.equal(clean.make_module(layer)(x), expected)

    layer = linear_layer(2, processors=[None, LooksLikeNone()])
    with pytest.raises(AssertionError, match="pre used"):
        clean.make_module(layer)(x)


def test_gradient_mode_of_the_caller_holds_in_every_layer(clean, evaluation):
    layer = linear_layer(3)
    modes = []

    def record(*_):
        modes.append((torch.is_grad_enabled(), torch.is_inference_mode_enabled()))

    for module in layer.layer_array[:-1]:
        module.register_forward_pre_hook(record)
    # The final layer runs without hooks; its processor runs on the same thread.
    layer.processor_array[-1] = type("Record", (), {
        "pre": lambda self, out: record() or out,
        "post": lambda self, out: out,
    })()
    wrapper = clean.make_module(layer)
    x = evaluation.inputs(3)

    with torch.no_grad():
        out = wrapper(x)
    assert out.grad_fn is None and not out.requires_grad
    assert modes == [(False, False)] * 3
    modes.clear()

    with torch.inference_mode():
        out = wrapper(x)
    assert out.is_inference()
    assert modes == [(False, True)] * 3
    modes.clear()

    def gradients():
        return {name: None if p.grad is None else p.grad.clone() for name, p in layer.named_parameters()}

    out = wrapper(x)
    assert out.requires_grad
    assert modes == [(True, False)] * 3
    out.sum().backward()
    through_wrapper = gradients()
    layer.zero_grad(set_to_none=True)
    layer(x).sum().backward()
    direct = gradients()
    assert through_wrapper["layer_array.0.weight"] is not None
    for name, gradient in direct.items():
        if gradient is None:  # the first skip entry weights nothing
            assert through_wrapper[name] is None, name
        else:
            assert torch.allclose(through_wrapper[name], gradient), name


def test_concurrent_calls_give_the_single_thread_result(clean, trained_model, evaluation):
    model = clean.refresh_net(trained_model())
    # Large enough for the stem's modules to run side by side.
    inputs = [torch.randn(-(-evaluation.elements // 48), 3, 4, 4) for _ in range(4)]
    with torch.no_grad():
        expected = [model(x) for x in inputs]
    failures = []

    def run(index):
        with torch.no_grad():
            for _ in range(10):
                if not torch.equal(model(inputs[index]), expected[index]):
                    failures.append(index)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(len(inputs))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert failures == []


def test_converted_model_state_round_trip(clean, trained_model, tmp_path):
    source = clean.refresh_net(trained_model(seed=0))
    target = clean.refresh_net(trained_model(seed=1))
    x = torch.randn(2, 3, 4, 4)
    with torch.no_grad():
        expected = source(x)
        assert not torch.allclose(target(x), expected)
    path = tmp_path / "state.pt"
    torch.save(source.state_dict(), path)
    target.load_state_dict(torch.load(path))
    with torch.no_grad():
        assert torch.equal(target(x), expected)
    assert "rnn.view_tuple" in source.state_dict() and "rnn.skip_weights.0" in source.state_dict()


def test_converted_model_moves_and_switches_mode(clean, trained_model):
    model = clean.refresh_net(trained_model())
    x = torch.randn(2, 3, 4, 4)
    with torch.no_grad():
        expected = model(x)
        model.to(torch.float64)
        out = model(x.double())
    assert out.dtype == torch.float64
    assert torch.allclose(out, expected.double(), atol=1e-5)
    assert model.rnn.view_tuple.dtype == torch.int64

    model.eval()
    assert not any(module.training for module in model.modules())
    with torch.no_grad():
        assert torch.allclose(model(x.double()), out)


def test_whole_converted_model_saves_and_copies(clean, trained_model):
    model = clean.refresh_net(trained_model())
    x = torch.randn(2, 3, 4, 4)
    buffer = io.BytesIO()
    torch.save(model, buffer)
    buffer.seek(0)
    loaded = torch.load(buffer, weights_only=False)
    duplicate = copy.deepcopy(model)
    with torch.no_grad():
        expected = model(x)
        assert torch.equal(loaded(x), expected)
        assert torch.equal(duplicate(x), expected)
    assert type(loaded.stem) is clean.NRVModulePyThread
