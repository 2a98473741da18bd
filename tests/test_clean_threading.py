"""Threading on: when a converted layer's modules run side by side, on the
workers kept for the process and under the caller's context, and what holds
for errors, Ctrl-C, interpreter exit, a fork and concurrent callers."""

import contextlib
import json
import os
import subprocess
import sys
import textwrap
import threading
import warnings

import pytest
import torch
from torch import nn
from torch.utils._python_dispatch import TorchDispatchMode

from ramulatedai.layers import NRVLayer

pytestmark = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="side by side needs two cores")


def linear_layer(n, width=3, skip=True):
    torch.manual_seed(n)
    return NRVLayer(nn.Linear(width, width), [nn.Linear(width, width) for _ in range(n - 1)],
                    view_shape=[1, width] if skip else None)


def on_workers(seen, modules):
    """Whether each of `modules` modules ran on a worker of its own."""
    return (len(seen) == modules and len(set(seen)) == modules
            and all(thread.name.startswith("ramulatedai-layers-") for thread in seen))


def watch_threads(layer, seen, note=threading.current_thread):
    """Make every layer of `layer` add to `seen` what `note()` says where it
    runs: by default the thread it runs on."""
    for module in layer.layer_array:
        module.register_forward_pre_hook(lambda module, args: seen.append(note()))
    # The final layer runs without hooks: watch it through its processor.
    layer.processor_array[-1] = type("Watch", (), {
        "pre": lambda self, out: seen.append(note()) or out,
        "post": lambda self, out: out,
    })()
    return layer


def test_threading_switch_is_read_at_every_call(clean, side_by_side):
    seen = []
    wrapper = clean.make_module(watch_threads(linear_layer(2), seen))
    x = side_by_side.inputs(3)
    wrapper(x)
    assert seen == [threading.main_thread()] * 2
    # Gradient and inference mode are carried onto the workers, so they keep them.
    clean.doing_threading = True
    for mode in (torch.enable_grad, torch.no_grad, torch.inference_mode):
        seen.clear()
        with mode():
            wrapper(x)
        if mode is torch.enable_grad and not side_by_side.sees_saved_tensor_hooks:
            assert seen == [threading.main_thread()] * 2, mode
        else:
            assert on_workers(seen, 2), mode


def test_a_torch_without_a_thread_state_accessor_evaluates_on_the_callers_thread(clean, side_by_side, monkeypatch):
    seen = []
    wrapper = clean.make_module(watch_threads(linear_layer(2), seen))
    x = side_by_side.inputs(3)
    expected = wrapper(x)
    seen.clear()
    clean.doing_threading = True
    # A later torch may move one of its private accessors of thread state.
    monkeypatch.delattr(torch._C, "_is_any_autocast_enabled")
    assert torch.equal(wrapper(x), expected)
    assert seen == [threading.main_thread()] * 2


class Stream:
    """Stands in for a torch.cuda.Stream: equal to another of the same device and id."""

    def __init__(self, device, stream_id):
        self.place = (device, stream_id)

    def __eq__(self, other):
        return isinstance(other, Stream) and self.place == other.place


class CudaPlace(threading.local):
    """Stands in for torch.cuda's current device and stream, which each thread
    has of its own: a new thread starts on device 0 and its default stream (0)."""

    device = 0
    stream = 0


# Where the caller stands on a GPU: (CUDA initialized, current device, id of
# the current stream, 0 being the default stream).
CUDA_PLACES = {
    "CUDA not initialized": (False, 0, 0),
    "device 0, its default stream": (True, 0, 0),
    "device 1, its default stream": (True, 1, 0),
    "device 0, another stream": (True, 0, 7),
}


@pytest.mark.parametrize("place", list(CUDA_PLACES))
def test_threaded_layers_run_on_the_callers_cuda_device_and_stream(clean, side_by_side, monkeypatch, place):
    initialized, device, stream_id = CUDA_PLACES[place]
    current = CudaPlace()
    seen = []
    note = lambda: (threading.current_thread(), (current.device, current.stream))
    wrapper = clean.make_module(watch_threads(linear_layer(2), seen, note))
    x = side_by_side.inputs(3)
    with torch.no_grad():
        expected = wrapper(x)
    seen.clear()

    asked = []

    def ask(name, answer):
        def stand_in(*args):
            asked.append((name, *args))
            assert initialized, f"torch.cuda.{name} asked while CUDA is not initialized"
            return answer(*args)

        return stand_in

    @contextlib.contextmanager
    def on_device(device):
        saved = current.device
        current.device = device
        try:
            yield
        finally:
            current.device = saved

    @contextlib.contextmanager
    def on_stream(stream):
        saved = current.device, current.stream
        current.device, current.stream = stream.place
        try:
            yield
        finally:
            current.device, current.stream = saved

    monkeypatch.setattr(torch.cuda, "is_initialized", lambda: asked.append(("is_initialized",)) or initialized)
    monkeypatch.setattr(torch.cuda, "current_device", ask("current_device", lambda: current.device))
    monkeypatch.setattr(torch.cuda, "current_stream", ask("current_stream", lambda: Stream(*note()[1])))
    monkeypatch.setattr(torch.cuda, "default_stream", ask("default_stream", lambda on: Stream(on, 0)))
    monkeypatch.setattr(torch.cuda, "device", ask("device", on_device))
    monkeypatch.setattr(torch.cuda, "stream", ask("stream", on_stream))
    current.device, current.stream = device, stream_id
    clean.doing_threading = True
    with torch.no_grad():
        assert torch.equal(wrapper(x), expected)
    if not initialized:
        # Without CUDA in use, the one question asked.
        assert asked == [("is_initialized",)]
    assert on_workers([thread for thread, _ in seen], 2)
    assert [where for _, where in seen] == [(device, stream_id)] * 2
    # Each worker is back on a new thread's device and stream once its layer is done.
    current.device, current.stream = 0, 0
    seen.clear()
    with torch.no_grad():
        wrapper(x)
    assert on_workers([thread for thread, _ in seen], 2)
    assert [where for _, where in seen] == [(0, 0)] * 2


def cpu_autocast():
    """The calling thread's autocast for the CPU: whether it is on, its dtype
    and whether it caches casts."""
    if hasattr(torch, "get_autocast_dtype"):  # torch 2.4 on; the older accessors warn there
        return torch.is_autocast_enabled("cpu"), torch.get_autocast_dtype("cpu"), torch.is_autocast_cache_enabled()
    return torch.is_autocast_cpu_enabled(), torch.get_autocast_cpu_dtype(), torch.is_autocast_cache_enabled()


def cpu_autocast_takes(dtype):
    """Whether this torch's autocast on the CPU takes `dtype` (it switches
    itself off, with a warning, for one it does not)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            with torch.autocast("cpu", dtype=dtype):
                return cpu_autocast()[0]
        except RuntimeError:  # torch 2.0 refuses it on entering, switched off or not
            return False


# Autocast on the CPU as a caller sets it (float16 is not the dtype a new
# thread's autocast has), and whether gradients are on.
CPU_AUTOCASTS = {
    "bfloat16": (dict(dtype=torch.bfloat16), torch.no_grad),
    "float16": (dict(dtype=torch.float16), torch.no_grad),
    "casts not cached": (dict(dtype=torch.bfloat16, cache_enabled=False), torch.no_grad),
    "with gradients": (dict(dtype=torch.bfloat16), torch.enable_grad),
}


@pytest.mark.parametrize("case", list(CPU_AUTOCASTS))
def test_layers_run_side_by_side_under_the_callers_cpu_autocast(clean, side_by_side, case):
    settings, grad = CPU_AUTOCASTS[case]
    if not cpu_autocast_takes(settings["dtype"]):
        pytest.skip(f"this torch's autocast on the CPU does not take {settings['dtype']}")
    seen = []
    note = lambda: (threading.current_thread(), cpu_autocast())
    wrapper = clean.make_module(watch_threads(linear_layer(2), seen, note))
    x = side_by_side.inputs(3)
    with grad(), torch.autocast("cpu", **settings):
        caller = cpu_autocast()
        direct = wrapper(x)
        clean.doing_threading = True
        threaded = wrapper(x)
    assert_same(threaded, direct)
    del seen[:2]  # the layers' direct evaluation came first
    assert [state for _, state in seen] == [caller] * 2
    if grad is torch.enable_grad and not side_by_side.sees_saved_tensor_hooks:
        assert [thread for thread, _ in seen] == [threading.main_thread()] * 2
    else:
        assert on_workers([thread for thread, _ in seen], 2)
    # The workers' own autocast is off again once their layers are done.
    seen.clear()
    with grad():
        wrapper(x)
    assert [state[0] for _, state in seen] == [False, False]


@pytest.mark.parametrize("beside_cpu", [False, True], ids=["alone", "beside the CPU's"])
def test_autocast_for_another_device_type_keeps_the_layers_on_the_callers_thread(clean, side_by_side, beside_cpu):
    if not hasattr(torch, "get_autocast_dtype"):
        pytest.skip("before torch 2.4 autocast for a device type is set through that device's own module")
    seen = []
    wrapper = clean.make_module(watch_threads(linear_layer(2), seen))
    x = side_by_side.inputs(3)
    clean.doing_threading = True
    with torch.no_grad(), torch.autocast("cpu", enabled=beside_cpu):
        expected = wrapper(x)
        # A worker could not take it over: it has no device of this kind to ask.
        torch.set_autocast_enabled("xpu", True)
        try:
            out = wrapper(x)
        finally:
            torch.set_autocast_enabled("xpu", False)
    assert torch.equal(out, expected)
    assert on_workers(seen[:2], 2) and seen[2:] == [threading.main_thread()] * 2


# Where torch cannot tell whether saved-tensor hooks are set (before 2.8), the
# layers run side by side only where they record no autograd graph, so that
# no tensor is saved: mode -> whether they run on workers.
GRAPH_MODES = {"gradients on": (torch.enable_grad, False), "no_grad": (torch.no_grad, True),
               "inference_mode": (torch.inference_mode, True)}


@pytest.mark.parametrize("mode", list(GRAPH_MODES))
def test_a_torch_that_cannot_tell_saved_tensor_hooks_runs_side_by_side_only_without_a_graph(
        clean, side_by_side, monkeypatch, mode):
    context, side_by_side_expected = GRAPH_MODES[mode]
    monkeypatch.delattr(torch._C._autograd, "_top_saved_tensors_default_hooks", raising=False)
    seen = []
    wrapper = clean.make_module(watch_threads(linear_layer(2), seen))
    x = side_by_side.inputs(3)
    with context():
        expected = wrapper(x)
        clean.doing_threading = True
        out = wrapper(x)
    assert torch.equal(out, expected)
    if side_by_side_expected:
        assert on_workers(seen[2:], 2)
    else:
        assert seen[2:] == [threading.main_thread()] * 2


class Doubled(nn.Module):
    def forward(self, x):
        return x * 2


def test_inputs_off_the_cpu_keep_the_layers_on_the_callers_thread(clean, side_by_side):
    # An accelerator's work goes to the caller's one stream, whichever thread
    # queues it; the meta device stands in for one here.
    seen = []
    wrapper = clean.make_module(watch_threads(NRVLayer(Doubled(), [Doubled()]), seen))
    x = side_by_side.inputs(3).to("meta")
    clean.doing_threading = True
    out = wrapper(x)
    assert (out.device.type, out.shape) == ("meta", x.shape)
    assert seen == [threading.main_thread()] * 2


# Torch contexts whose state a worker would not inherit. Each row evaluates a
# layer of two modules under one of them, on an input large enough to run them
# side by side, and returns what a user would look at; with threading on, the
# result must be the one of direct evaluation.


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


class CountingMode(TorchDispatchMode):
    """A dispatch mode, as FlopCounterMode is: records the operators reaching it."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.calls.append(str(func))
        return func(*args, **(kwargs or {}))


def dispatched(wrapper, x):
    with CountingMode() as mode:
        wrapper(x)
    return sorted(mode.calls)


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
    "autocast": (lambda: linear_layer(2, skip=False), under_autocast),
    "func.grad of the input": (lambda: linear_layer(2), lambda w, x: torch.func.grad(lambda x: w(x).sum())(x)),
    "func.grad of the parameters": (lambda: linear_layer(2), grad_of_parameters),
    "jvp": (lambda: linear_layer(2), lambda w, x: torch.func.jvp(w, (x,), (torch.ones_like(x),))),
    "vmap": (lambda: linear_layer(2), lambda w, x: torch.vmap(w)(x.unsqueeze(1))),
    "trace under no_grad": (lambda: linear_layer(2), lambda w, x: traced_then_called(w, x, grad=False)),
    "trace with gradients on": (lambda: linear_layer(2), lambda w, x: traced_then_called(w, x, grad=True)),
    "a dispatch mode": (lambda: linear_layer(2), dispatched),
    "torch.device context": (lambda: NRVLayer(Maker(), [Maker()], view_shape=[1, 3]), on_meta_device),
    "saved-tensor hooks": (lambda: linear_layer(2), under_saved_tensor_hooks),
    "profiler": (lambda: linear_layer(2), profiled),
    "torch functions switched off": (lambda: linear_layer(2), torch_functions_off),
}


def transforms_read_tensor_values():
    """Whether a function under torch's grad and jvp may read a tensor's
    values (tolist), as a layer with skip weights reads its view shape;
    under torch 2.0's it may not, in the toolkit's own layer as in the
    converted one."""
    shape = torch.tensor([1])
    try:
        torch.func.grad(lambda x: x.sum() * shape.tolist()[0])(torch.ones(1))
    except RuntimeError:
        return False
    return True


READING_VALUES_CONTEXTS = {"func.grad of the input", "func.grad of the parameters", "jvp"}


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
def test_threaded_result_matches_direct_under_the_callers_context(clean, side_by_side, context):
    if context in READING_VALUES_CONTEXTS and not transforms_read_tensor_values():
        pytest.skip("this torch's grad and jvp fail on a layer with skip weights, threading on or off")
    make_layer, evaluate = CALLER_CONTEXTS[context]
    wrapper = clean.make_module(make_layer())
    x = side_by_side.inputs(3)
    clean.doing_threading = False
    direct = evaluate(wrapper, x)
    clean.doing_threading = True
    assert_same(evaluate(wrapper, x), direct)


# When threading on runs the modules side by side: (modules, torch intra-op
# threads, each given the usable cores; whether the largest input is one
# element short of the threshold) -> side by side. Elsewhere they run on the
# caller's thread.
SIDE_BY_SIDE_RULE = {
    "two modules, a large input": (lambda cores: 2, lambda cores: 1, False, True),
    "an input one element short": (lambda cores: 2, lambda cores: 1, True, False),
    "one module": (lambda cores: 1, lambda cores: 1, False, False),
    "more modules than cores": (lambda cores: cores + 1, lambda cores: 1, False, False),
    "as many modules as cores": (lambda cores: cores, lambda cores: 1, False, True),
    "intra-op threads filling the cores": (lambda cores: 2, lambda cores: cores, False, False),
    "intra-op threads times modules just fitting": (lambda cores: 2, lambda cores: cores // 2, False, True),
}


def test_threading_on_runs_the_modules_side_by_side_only_where_it_can_pay(clean, side_by_side):
    for case, (modules_of, threads_of, short, expected) in SIDE_BY_SIDE_RULE.items():
        modules, threads = modules_of(side_by_side.cores), threads_of(side_by_side.cores)
        seen = []
        layer = watch_threads(linear_layer(modules, width=1), seen)
        x = side_by_side.inputs(1, elements=side_by_side.elements - short)
        torch.set_num_threads(threads)
        with torch.no_grad():
            clean.doing_threading = False
            direct = layer(x)
            clean.doing_threading = True
            out = clean.make_module(layer)(x)
        assert torch.equal(out, direct), case
        seen = seen[modules:]  # the plain layer's own evaluation came first
        if expected:
            assert on_workers(seen, modules), case
        else:
            assert seen == [threading.current_thread()] * modules, case


def test_the_largest_keyword_input_counts_too(clean, side_by_side):
    class Shifted(nn.Module):
        def forward(self, x, *, shift):
            return x + shift.sum()

    seen = []
    layer = watch_threads(NRVLayer(Shifted(), [Shifted()], view_shape=[1, 1]), seen)
    clean.doing_threading = True
    with torch.no_grad():
        clean.make_module(layer)(torch.ones(1, 1), shift=side_by_side.inputs(1))
    assert on_workers(seen, 2)


class CountingThread(threading.Thread):
    made = 0

    def __init__(self, *args, **kwargs):
        CountingThread.made += 1
        super().__init__(*args, **kwargs)


def test_workers_are_made_when_first_needed_and_reused(clean, side_by_side, monkeypatch):
    monkeypatch.setattr(clean, "Thread", CountingThread)
    CountingThread.made = 0
    seen = []
    wrapper = clean.make_module(watch_threads(linear_layer(2), seen))
    x = side_by_side.inputs(3)
    clean.doing_threading = True
    with torch.no_grad():
        wrapper(x)
        # Workers left idle by earlier calls in this process serve first.
        assert CountingThread.made <= 2
        made, running = CountingThread.made, threading.active_count()
        first = set(seen)
        for _ in range(5):
            seen.clear()
            wrapper(x)
            assert on_workers(seen, 2)
            assert set(seen) == first
    assert CountingThread.made == made and threading.active_count() == running


def test_a_layer_inside_a_layer_runs_side_by_side_too(clean, side_by_side):
    inner = linear_layer(2)
    outer = linear_layer(2)
    outer.layer_array[0] = clean.make_module(inner)
    wrapper = clean.make_module(outer)
    x = side_by_side.inputs(3)
    clean.doing_threading = False
    direct = wrapper(x)
    clean.doing_threading = True
    # The inner layer's modules take workers of their own: none waits for another.
    assert torch.equal(wrapper(x), direct)


# A child process that runs a threaded forward, then does what `then` says.
CHILD = """
import atexit, json, os, signal, sys, threading, time
import torch
from torch import nn

def workers():
    return sorted(t.name for t in threading.enumerate() if t.name.startswith("ramulatedai-layers-"))

# Registered before the module's own exit step, so it runs after it.
atexit.register(lambda: print(json.dumps({{"at exit": workers()}}), flush=True))

import ramulatedai.clean_ramulatedai as clean
from ramulatedai.layers import NRVLayer

torch.set_num_threads(1)
torch.manual_seed(0)
layer = NRVLayer(nn.Linear(4, 4), [nn.Linear(4, 4)], view_shape=[1, 4])
wrapper = clean.make_module(layer)
x = torch.randn(4096, 4)
with torch.no_grad():
    expected = wrapper(x)
    clean.doing_threading = True
    out = wrapper(x)
print(json.dumps({{"same": bool(torch.equal(out, expected)), "workers": workers()}}), flush=True)
{then}
"""


def run_child(then=""):
    code = textwrap.dedent(CHILD.format(then=textwrap.dedent(then)))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    return done.returncode, [json.loads(line) for line in done.stdout.splitlines()], done.stderr


def test_no_worker_is_left_running_at_interpreter_exit():
    code, lines, stderr = run_child()
    assert code == 0, stderr
    assert lines == [
        {"same": True, "workers": ["ramulatedai-layers-1", "ramulatedai-layers-2"]},
        {"at exit": []},
    ]


def test_a_forked_child_makes_workers_of_its_own():
    code, lines, stderr = run_child("""
        pid = os.fork()
        if pid == 0:
            # The parent's workers were not copied into the child.
            left = workers()
            with torch.no_grad():
                out = wrapper(x)
            print(json.dumps({"child before": left, "child same": bool(torch.equal(out, expected)),
                              "child workers": len(workers())}), flush=True)
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        with torch.no_grad():
            out = wrapper(x)
        print(json.dumps({"child exit": os.waitstatus_to_exitcode(status),
                          "parent same": bool(torch.equal(out, expected)), "parent workers": len(workers())}),
              flush=True)
    """)
    assert code == 0, stderr
    assert lines[0]["same"]
    assert lines[1:] == [
        {"child before": [], "child same": True, "child workers": 2},
        {"at exit": []},
        {"child exit": 0, "parent same": True, "parent workers": 2},
        {"at exit": []},
    ]


def test_ctrl_c_ends_a_threaded_forward_at_once():
    # At once means while the stuck forward still waits: it is let go only
    # after the interrupt arrived, so a wrapper that waited for its workers
    # would see the forward finish first.
    code, lines, stderr = run_child("""
        started, release, finished = threading.Event(), threading.Event(), threading.Event()

        class Stuck(nn.Module):
            def forward(self, x):
                started.set()
                release.wait(60)
                finished.set()
                return x

        layer.layer_array[0] = Stuck()
        main = threading.get_ident()

        def interrupt():
            started.wait(60)
            signal.pthread_kill(main, signal.SIGINT)

        threading.Thread(target=interrupt).start()
        try:
            with torch.no_grad():
                wrapper(x)
        except KeyboardInterrupt:
            print(json.dumps({"forward still waiting": not finished.is_set()}), flush=True)
        release.set()
    """)
    assert code == 0, stderr
    assert lines[1:] == [{"forward still waiting": True}, {"at exit": []}]


def test_a_tensor_subclass_sees_the_same_torch_calls_side_by_side(clean, side_by_side):
    seen = []
    wrapper = clean.make_module(watch_threads(linear_layer(2), seen))
    x = side_by_side.inputs(3).as_subclass(Logged)
    Logged.seen = []
    with torch.no_grad():
        direct = wrapper(x)
        calls = sorted(map(str, Logged.seen))
        clean.doing_threading = True
        seen.clear()
        Logged.seen = []
        out = wrapper(x)
    assert on_workers(seen, 2)
    # Asking the input's size for the rule is not one of them.
    assert sorted(map(str, Logged.seen)) == calls
    assert torch.equal(out, direct)
