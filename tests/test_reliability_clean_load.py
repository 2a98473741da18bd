"""A converted model under load and through the usual module round trips:
many threads calling it at once get what one thread gets, and it survives
saving and loading its state, a change of precision and evaluation mode.

RAMULATEDAI_LOAD_ROUNDS sets how many forward calls each calling thread
makes (default 12)."""

import io
import os
import threading

import pytest
import torch

ROUNDS = int(os.environ.get("RAMULATEDAI_LOAD_ROUNDS", "12"))
CALLERS = 8
MODES = {
    "gradients": torch.enable_grad,
    "no_grad": torch.no_grad,
    "inference_mode": torch.inference_mode,
}


@pytest.fixture
def converted(clean, trained_model):
    return clean.refresh_net(trained_model())


def inputs(count, dtype=torch.float32):
    generator = torch.Generator().manual_seed(1234)
    return [torch.randn(2, 3, 6, 6, generator=generator, dtype=dtype) for _ in range(count)]


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("threading_on", [False, True], ids=["direct", "threaded"])
def test_concurrent_callers_get_what_one_caller_gets(clean, converted, mode, threading_on):
    clean.doing_threading = threading_on
    batches = inputs(CALLERS)
    with MODES[mode]():
        expected = [converted(x) for x in batches]

    results = {}
    failures = []
    start = threading.Barrier(CALLERS)

    def caller(index):
        try:
            start.wait()
            with MODES[mode]():
                # Each caller runs its own batch and a neighbour's, so the
                # same layers see different inputs at the same moment.
                outputs = []
                for round_ in range(ROUNDS):
                    which = index if round_ % 2 == 0 else (index + 1) % CALLERS
                    outputs.append((which, converted(batches[which])))
            results[index] = outputs
        except BaseException as error:  # reported on the main thread
            failures.append((index, error))

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(CALLERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads), "a caller did not finish"
    assert not failures, failures
    assert sorted(results) == list(range(CALLERS))
    for index, outputs in results.items():
        assert len(outputs) == ROUNDS
        for which, output in outputs:
            assert torch.equal(output, expected[which]), f"caller {index} got another result for batch {which}"
            assert output.requires_grad == expected[which].requires_grad
            assert output.is_inference() == expected[which].is_inference()


def test_threaded_gradients_match_direct_gradients(clean, trained_model):
    x = inputs(1)[0]
    gradients = {}
    for threading_on in (False, True):
        clean.doing_threading = threading_on
        model = clean.refresh_net(trained_model())
        model(x).square().sum().backward()
        gradients[threading_on] = {name: p.grad for name, p in model.named_parameters()}
    assert gradients[False].keys() == gradients[True].keys()
    assert sum(grad is not None for grad in gradients[False].values()) > 20
    for name, grad in gradients[False].items():
        other = gradients[True][name]
        assert (grad is None) == (other is None), name
        assert grad is None or torch.allclose(grad, other, atol=1e-6), name


@pytest.mark.parametrize("threading_on", [False, True], ids=["direct", "threaded"])
def test_state_dict_round_trip(clean, trained_model, threading_on):
    clean.doing_threading = threading_on
    source = clean.refresh_net(trained_model(seed=0))
    state = source.state_dict()
    for name in ("stem.node_index", "stem.num_cycles", "stem.view_tuple", "stem.skip_weights.0"):
        assert name in state
    buffer = io.BytesIO()
    torch.save(state, buffer)
    buffer.seek(0)

    target = clean.refresh_net(trained_model(seed=1))
    x = inputs(1)[0]
    with torch.no_grad():
        assert not torch.equal(target(x), source(x))
        target.load_state_dict(torch.load(buffer))
        assert torch.equal(target(x), source(x))
    for name, tensor in target.state_dict().items():
        assert torch.equal(tensor, state[name]), name


@pytest.mark.parametrize("threading_on", [False, True], ids=["direct", "threaded"])
def test_to_float64_converts_weights_and_keeps_index_buffers(clean, trained_model, threading_on):
    clean.doing_threading = threading_on
    reference = trained_model().to(torch.float64)
    model = clean.refresh_net(trained_model()).to(torch.float64)
    assert all(p.dtype == torch.float64 for p in model.parameters())
    assert model.stem.view_tuple.dtype == torch.int64 and model.stem.node_index.dtype == torch.int64
    x = inputs(1, torch.float64)[0]
    with torch.no_grad():
        output = model(x)
        assert output.dtype == torch.float64
        assert torch.allclose(output, reference(x), rtol=0, atol=1e-12)


@pytest.mark.parametrize("threading_on", [False, True], ids=["direct", "threaded"])
def test_eval_reaches_every_layer(clean, trained_model, threading_on):
    clean.doing_threading = threading_on
    reference = trained_model().eval()
    model = clean.refresh_net(trained_model())
    model.layer_with_dropout = torch.nn.Dropout(0.5)  # eval must reach modules added later too
    assert model.eval() is model
    assert not any(module.training for module in model.modules())
    x = inputs(1)[0]
    with torch.no_grad():
        first, second = model(x), model(x)
        assert torch.equal(first, second)
        assert torch.allclose(first, reference(x), atol=1e-6)
    model.train()
    assert all(module.training for module in model.modules())
