"""Evaluating a converted layer: what the wrapper keeps of its layer, the
output formula with threading off and on, errors, gradient modes, and the
wrapper as an ordinary module (state, device and dtype moves, saving)."""

import copy
import gc
import io
import threading
import weakref

import pytest
import torch
from torch import nn
from torch.utils.flop_counter import FlopCounterMode

from ramulatedai.layers import DendriteOutputProcessor, FinalOutputProcessor, NRVLayer, ScaledInputProcessor

THREADING = pytest.mark.parametrize("threading_on", [False, True], ids=["direct", "threaded"])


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


@THREADING
@pytest.mark.parametrize("case", list(CASES))
def test_output_matches_the_plain_evaluation(clean, case, threading_on):
    layer = CASES[case]()
    x = torch.randn(4, 3)
    expected = layer(x)
    wrapper = clean.make_module(layer)
    clean.doing_threading = threading_on
    assert torch.equal(wrapper(x), expected)


@THREADING
# The forward function may be given as torch's function or by its name.
@pytest.mark.parametrize("relu", [torch.relu, "relu"], ids=["function", "name"])
def test_two_and_three_layer_formulas(clean, fresh_nvc, threading_on, relu):
    clean.doing_threading = threading_on
    x = torch.randn(4, 3)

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


@THREADING
def test_keyword_inputs_reach_every_layer_and_processors_may_replace_them(clean, threading_on):
    class Rescale:
        def pre(self, *args, **kwargs):
            return list(args), {"scale": kwargs["scale"] * 10}

        def post(self, output):
            return output

    torch.manual_seed(0)
    modules = [Keyworded(3) for _ in range(3)]
    layer = NRVLayer(modules[-1], modules[:-1], processors=[Rescale(), None, None], view_shape=[1, 3])
    x = torch.randn(2, 3)
    expected = layer(x, scale=0.5)
    clean.doing_threading = threading_on
    assert torch.equal(clean.make_module(layer)(x, scale=0.5), expected)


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


def watch_threads(layer, seen):
    """Make every layer of `layer` add the thread it runs on to `seen`."""
    for module in layer.layer_array:
        module.register_forward_pre_hook(lambda module, args: seen.append(threading.current_thread()))
    # The final layer runs without hooks: watch it through its processor.
    layer.processor_array[-1] = type("Watch", (), {
        "pre": lambda self, out: seen.append(threading.current_thread()) or out,
        "post": lambda self, out: out,
    })()
    return layer


def test_threading_switch_is_read_at_every_call(clean):
    seen = []
    layer = watch_threads(linear_layer(3), seen)
    wrapper = clean.make_module(layer)
    x = torch.randn(2, 3)
    wrapper(x)
    assert seen == [threading.main_thread()] * 3
    # Gradient and inference mode are carried into the threads, so they keep them.
    clean.doing_threading = True
    for mode in (torch.enable_grad, torch.no_grad, torch.inference_mode):
        seen.clear()
        with mode():
            wrapper(x)
        assert len(seen) == 3 and len(set(seen)) == 3 and threading.main_thread() not in seen, mode


def test_a_torch_without_a_thread_state_accessor_evaluates_on_the_callers_thread(clean, monkeypatch):
    seen = []
    wrapper = clean.make_module(watch_threads(linear_layer(3), seen))
    x = torch.randn(2, 3)
    expected = wrapper(x)
    seen.clear()
    clean.doing_threading = True
    # A later torch may move one of its private accessors of thread state.
    monkeypatch.delattr(torch._C, "_is_any_autocast_enabled")
    assert torch.equal(wrapper(x), expected)
    assert seen == [threading.main_thread()] * 3


class Stream:
    """Stands in for a torch.cuda.Stream: equal to another of the same device and id."""

    def __init__(self, device, stream_id):
        self.place = (device, stream_id)

    def __eq__(self, other):
        return isinstance(other, Stream) and self.place == other.place


# Where the caller stands on a GPU: (CUDA initialized, current device, id of
# the current stream, 0 being the default stream), and whether the layers must
# then run on the caller's thread.
CUDA_PLACES = {
    "CUDA not initialized": (False, None, None, False),
    "device 0, its default stream": (True, 0, 0, False),
    "device 1, its default stream": (True, 1, 0, True),
    "device 0, another stream": (True, 0, 7, True),
}


@pytest.mark.parametrize("place", list(CUDA_PLACES))
def test_threaded_layers_follow_the_callers_cuda_device_and_stream(clean, monkeypatch, place):
    initialized, device, stream_id, on_callers_thread = CUDA_PLACES[place]
    seen = []
    wrapper = clean.make_module(watch_threads(linear_layer(3), seen))
    x = torch.randn(2, 3)
    expected = wrapper(x)
    seen.clear()

    asked = []

    def ask(name, answer):
        def stand_in(*args):
            asked.append((name, *args))
            assert initialized, f"torch.cuda.{name} asked while CUDA is not initialized"
            return answer(*args)

        return stand_in

    monkeypatch.setattr(torch.cuda, "is_initialized", lambda: asked.append(("is_initialized",)) or initialized)
    monkeypatch.setattr(torch.cuda, "current_device", ask("current_device", lambda: device))
    monkeypatch.setattr(torch.cuda, "current_stream", ask("current_stream", lambda: Stream(device, stream_id)))
    monkeypatch.setattr(torch.cuda, "default_stream", ask("default_stream", lambda on: Stream(on, 0)))
    clean.doing_threading = True
    assert torch.equal(wrapper(x), expected)
    if not initialized:
        # Without CUDA in use, the one question asked.
        assert asked == [("is_initialized",)]
    if on_callers_thread:
        assert seen == [threading.current_thread()] * 3
    else:
        assert len(set(seen)) == 3 and threading.current_thread() not in seen


class Failing(nn.Module):
    def __init__(self, message):
        super().__init__()
        self.message = message

    def forward(self, x):
        raise ValueError(self.message)


@THREADING
def test_layer_errors_reach_the_caller(clean, threading_on):
    clean.doing_threading = threading_on
    layer = linear_layer(4)
    layer.layer_array[1] = Failing("second layer failed")
    layer.layer_array[2] = Failing("third layer failed")
    wrapper = clean.make_module(layer)
    with pytest.raises(ValueError, match="second layer failed"):
        wrapper(torch.randn(2, 3))

    layer = linear_layer(2)
    layer.layer_array[1] = Failing("final layer failed")
    with pytest.raises(ValueError, match="final layer failed"):
        clean.make_module(layer)(torch.randn(2, 3))


class Returning:
    def __init__(self, result):
        self.result = result

    def pre(self, *args, **kwargs):
        return self.result

    def post(self, output):
        return output


@THREADING
@pytest.mark.parametrize(
    "result, error",
    [
        ("not a pair", ValueError),
        (((torch.zeros(2, 3),),), ValueError),
        (((torch.zeros(2, 3),), ["not", "a mapping"]), TypeError),
        ((5, {}), TypeError),
    ],
)
def test_processor_pre_must_return_inputs_and_mapping(clean, threading_on, result, error):
    clean.doing_threading = threading_on
    layer = linear_layer(2, processors=[Returning(result), None])
    with pytest.raises(error):
        clean.make_module(layer)(torch.randn(2, 3))


@THREADING
def test_empty_layer_array_fails(clean, threading_on):
    clean.doing_threading = threading_on
    layer = linear_layer(1)
    layer.layer_array = nn.ModuleList()
    layer.processor_array = []
    with pytest.raises(IndexError):
        clean.make_module(layer)(torch.randn(2, 3))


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


@THREADING
def test_gradient_mode_of_the_caller_holds_in_every_layer(clean, threading_on):
    clean.doing_threading = threading_on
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
    x = torch.randn(2, 3)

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


# Torch contexts whose state a new thread would not inherit. Each row evaluates
# a layer under one of them and returns what a user would look at; with
# threading on, the result must be the one of direct evaluation.


class Maker(nn.Module):
    """Adds a tensor it makes itself, so it follows the default device."""

    def forward(self, x):
        return x + torch.ones(x.shape)


class Logged(torch.Tensor):
    """A tensor subclass that records the torch functions reaching it."""

    seen = []

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        cls.seen.append(func)
        return super().__torch_function__(func, types, args, kwargs or {})


def traced_then_called(wrapper, x, grad):
    with torch.set_grad_enabled(grad):
        traced = torch.jit.trace(wrapper, x)
    with torch.no_grad():
        return traced(x * 2 + 1)


def under_autocast(wrapper, x):
    with torch.autocast("cpu", dtype=torch.bfloat16):
        out = wrapper(x)
    return out, out.dtype


def grad_of_parameters(wrapper, x):
    parameters = {name: p.detach() for name, p in wrapper.named_parameters()}
    loss = lambda parameters: torch.func.functional_call(wrapper, parameters, (x,)).sum()
    return torch.func.grad(loss)(parameters)


def flops(wrapper, x):
    with FlopCounterMode(display=False) as counter:
        wrapper(x)
    return counter.get_total_flops()


def on_meta_device(wrapper, x):
    with torch.device("meta"):
        out = wrapper(x.to("meta"))
    return out.device, out.shape


def under_saved_tensor_hooks(wrapper, x):
    packed = []

    def pack(tensor):
        packed.append(tensor.shape)
        return tensor

    x = x.clone().requires_grad_()
    with torch.autograd.graph.saved_tensors_hooks(pack, lambda tensor: tensor * 2):
        out = wrapper(x)
    (gradient,) = torch.autograd.grad(out.sum(), x)
    return gradient, packed


def profiled(wrapper, x):
    with torch.profiler.profile() as profile:
        wrapper(x)
    return sorted(event.name for event in profile.events() if event.name.startswith("aten::linear"))


def torch_functions_off(wrapper, x):
    Logged.seen = []
    with torch._C.DisableTorchFunctionSubclass():
        out = wrapper(x.as_subclass(Logged))
    return out, Logged.seen


CALLER_CONTEXTS = {
    "autocast": (lambda: linear_layer(3, skip=False), under_autocast),
    "func.grad of the input": (lambda: linear_layer(3), lambda w, x: torch.func.grad(lambda x: w(x).sum())(x)),
    "func.grad of the parameters": (lambda: linear_layer(3), grad_of_parameters),
    "jvp": (lambda: linear_layer(3), lambda w, x: torch.func.jvp(w, (x,), (torch.ones_like(x),))),
    "vmap": (lambda: linear_layer(3), lambda w, x: torch.vmap(w)(x.unsqueeze(1))),
    "trace under no_grad": (lambda: linear_layer(3), lambda w, x: traced_then_called(w, x, grad=False)),
    "trace with gradients on": (lambda: linear_layer(3), lambda w, x: traced_then_called(w, x, grad=True)),
    "FlopCounterMode": (lambda: linear_layer(3), flops),
    "torch.device context": (lambda: NRVLayer(Maker(), [Maker()], view_shape=[1, 3]), on_meta_device),
    "saved-tensor hooks": (lambda: linear_layer(3), under_saved_tensor_hooks),
    "profiler": (lambda: linear_layer(3), profiled),
    "torch functions switched off": (lambda: linear_layer(3), torch_functions_off),
}


def assert_same(threaded, direct):
    assert type(threaded) is type(direct)
    if isinstance(direct, torch.Tensor):
        assert (threaded.dtype, threaded.device, threaded.shape) == (direct.dtype, direct.device, direct.shape)
        if direct.device.type != "meta":
            assert torch.equal(threaded, direct)
    elif isinstance(direct, dict):
        assert threaded.keys() == direct.keys()
        for key in direct:
            assert_same(threaded[key], direct[key])
    elif isinstance(direct, (tuple, list)):
        assert len(threaded) == len(direct)
        for a, b in zip(threaded, direct):
            assert_same(a, b)
    else:
        assert threaded == direct


# torch's tracing warns that it is deprecated, and so does the compiler that
# forward-mode differentiation loads on first use. On some host versions the
# tracer also warns that the skip weights' shape, read as a list, becomes a
# constant of the trace (as it should: it is a buffer).
@pytest.mark.filterwarnings(r"ignore:`torch\.jit\.\w+` is deprecated:DeprecationWarning")
@pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning")
@pytest.mark.parametrize("context", list(CALLER_CONTEXTS))
def test_threaded_result_matches_direct_under_the_callers_context(clean, context):
    make_layer, evaluate = CALLER_CONTEXTS[context]
    wrapper = clean.make_module(make_layer())
    x = torch.randn(4, 3)
    clean.doing_threading = False
    direct = evaluate(wrapper, x)
    clean.doing_threading = True
    assert_same(evaluate(wrapper, x), direct)


@THREADING
def test_concurrent_calls_give_the_single_thread_result(clean, trained_model, threading_on):
    model = clean.refresh_net(trained_model())
    inputs = [torch.randn(3, 3, 4, 4) for _ in range(4)]
    clean.doing_threading = threading_on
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
