"""The refusals of set_ramulation_targets where no interactive run can take
place: no terminal control, no attached terminal, a worker of rank other
than 0."""

import codecs
import io

import pytest


NO_TERMIOS = (
    "The interactive ramulation-configuration TUI is not available on this platform (no termios). "
    "Set configuration_confirmed=True in your config file (or call GNR.nvc.set_configuration_confirmed(True)) "
    "and configure targets via the config file or Loomwise instead."
)


def refusal(reason):
    return (
        "Ramulation configuration has not been confirmed, and it cannot be done interactively here ("
        + reason
        + ").\nRun ramulate_model once from an interactive terminal to choose ramulation targets, or set "
        "configuration_confirmed=True in your config file (or call GNR.nvc.set_configuration_confirmed(True) "
        "before ramulate_model) to skip the interactive step."
    )


def cannot_encode(encoding):
    return (
        "The interactive ramulation-configuration TUI cannot draw its screens: standard output encodes text as "
        + repr(encoding)
        + ", which cannot show the characters they use. Run it in a UTF-8 locale (for example LC_ALL=C.UTF-8) "
        "or with PYTHONIOENCODING=utf-8."
    )


RANK_VARIABLES = ("RANK", "LOCAL_RANK", "SLURM_PROCID", "OMPI_COMM_WORLD_RANK")


@pytest.fixture
def no_rank(monkeypatch):
    for name in RANK_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


class _Stream(io.StringIO):
    def __init__(self, answer):
        super().__init__()
        self.answer = answer
        self.asked = 0

    def isatty(self):
        self.asked += 1
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class _Sys:
    def __init__(self, stdin, stdout):
        self.stdin, self.stdout = _Stream(stdin), _Stream(stdout)


def streams(cfg, monkeypatch, stdin, stdout):
    fake = _Sys(stdin, stdout)
    monkeypatch.setattr(cfg, "sys", fake)
    return fake


class _EncodedTerminal(_Stream):
    """A terminal stream that names its encoding and error handler, as the
    interpreter's standard output does."""

    def __init__(self, encoding, errors):
        super().__init__(True)
        self._encoding, self._errors = encoding, errors

    encoding = property(lambda self: self._encoding)
    errors = property(lambda self: self._errors)


def encoded_output(cfg, monkeypatch, encoding, errors="strict"):
    fake = streams(cfg, monkeypatch, True, True)
    fake.stdout = _EncodedTerminal(encoding, errors)
    return fake


@pytest.mark.parametrize(
    "env, rank",
    [
        ({}, 0),
        ({"RANK": "0", "LOCAL_RANK": "3"}, 0),
        ({"LOCAL_RANK": "2"}, 2),
        ({"SLURM_PROCID": "5", "OMPI_COMM_WORLD_RANK": "6"}, 5),
        ({"OMPI_COMM_WORLD_RANK": "7"}, 7),
        ({"RANK": "abc", "LOCAL_RANK": "4"}, 0),
        ({"RANK": "", "LOCAL_RANK": "4"}, 0),
        ({"RANK": " 1 "}, 1),
        ({"RANK": "-1"}, -1),
        ({"RANK": "+3"}, 3),
    ],
)
def test_distributed_rank_takes_the_first_set_variable(cfg, no_rank, env, rank):
    for name, value in env.items():
        no_rank.setenv(name, value)
    assert cfg._distributed_rank() == rank
    assert type(cfg._distributed_rank()) is int


def test_guard_passes_with_two_terminals_and_rank_zero(cfg, no_rank):
    streams(cfg, no_rank, True, True)
    assert cfg.require_interactive_session() is None


@pytest.mark.parametrize(
    "encoding, errors",
    [
        ("iso8859-1", "strict"),  # PYTHONIOENCODING=latin-1
        ("ascii", "surrogateescape"),  # the C locale without UTF-8 mode
        ("ascii", "strict"),
        ("cp1252", "strict"),
        ("cp437", "strict"),  # has the box lines but not the marks
    ],
)
def test_guard_refuses_an_output_that_cannot_encode_the_screens(cfg, no_rank, encoding, errors):
    """Refused in one line that names the encoding, nothing written. The
    same encoding with a handler that writes stand-ins draws the screens
    without failing: that is the user's choice, and it passes."""
    fake = encoded_output(cfg, no_rank, encoding, errors)
    with pytest.raises(RuntimeError) as caught:
        cfg.require_interactive_session()
    assert str(caught.value) == cannot_encode(encoding)
    assert "\n" not in str(caught.value)
    assert fake.stdout.getvalue() == ""
    encoded_output(cfg, no_rank, encoding, "replace")
    assert cfg.require_interactive_session() is None


@pytest.mark.parametrize(
    "env, reason",
    [
        ({"RANK": "3"}, "process rank is 3, not 0"),
        ({"LOCAL_RANK": "2"}, "process rank is 2, not 0"),
        ({"SLURM_PROCID": "1"}, "process rank is 1, not 0"),
        ({"OMPI_COMM_WORLD_RANK": "9"}, "process rank is 9, not 0"),
        ({"RANK": "-1"}, "process rank is -1, not 0"),
    ],
)
def test_guard_refuses_a_worker_of_another_rank(cfg, no_rank, env, reason):
    streams(cfg, no_rank, True, True)
    for name, value in env.items():
        no_rank.setenv(name, value)
    with pytest.raises(RuntimeError) as caught:
        cfg.require_interactive_session()
    assert str(caught.value) == refusal(reason)


@pytest.mark.parametrize(
    "stdin, stdout",
    [
        (False, True),
        (True, False),
        (ValueError("I/O operation on closed file"), True),
        (True, OSError("bad descriptor")),
        (AttributeError("isatty"), True),
    ],
)
def test_guard_refuses_without_a_terminal_whatever_the_rank(cfg, no_rank, stdin, stdout):
    streams(cfg, no_rank, stdin, stdout)
    no_rank.setenv("RANK", "3")
    with pytest.raises(RuntimeError) as caught:
        cfg.require_interactive_session()
    assert str(caught.value) == refusal("no interactive terminal is attached")


def test_stdout_is_not_asked_when_stdin_is_no_terminal(cfg, no_rank):
    fake = streams(cfg, no_rank, False, True)
    with pytest.raises(RuntimeError):
        cfg.require_interactive_session()
    assert fake.stdout.asked == 0


def test_other_errors_of_the_terminal_query_propagate(cfg, no_rank):
    streams(cfg, no_rank, KeyError("boom"), True)
    with pytest.raises(KeyError):
        cfg.require_interactive_session()


def test_missing_stream_counts_as_no_terminal(cfg, no_rank):
    fake = streams(cfg, no_rank, True, True)
    fake.stdin = None
    with pytest.raises(RuntimeError, match="no interactive terminal is attached"):
        cfg.require_interactive_session()


def test_under_the_test_runner_there_is_no_terminal(cfg, no_rank):
    # pytest captures both streams: the real sys binding reports no terminal.
    with pytest.raises(RuntimeError, match="no interactive terminal is attached"):
        cfg.require_interactive_session()


def test_without_termios_the_platform_refusal_wins(cfg, no_rank):
    streams(cfg, no_rank, False, False)
    no_rank.setenv("RANK", "3")
    no_rank.setattr(cfg, "termios", None)
    with pytest.raises(RuntimeError) as caught:
        cfg.require_interactive_session()
    assert str(caught.value) == NO_TERMIOS


@pytest.mark.parametrize(
    "setup, message",
    [
        (lambda cfg, mp: mp.setattr(cfg, "termios", None), NO_TERMIOS),
        (lambda cfg, mp: streams(cfg, mp, False, True), refusal("no interactive terminal is attached")),
        (lambda cfg, mp: (streams(cfg, mp, True, True), mp.setenv("RANK", "1")), refusal("process rank is 1, not 0")),
        (lambda cfg, mp: encoded_output(cfg, mp, "iso8859-1"), cannot_encode("iso8859-1")),
    ],
    ids=["no termios", "no terminal", "rank 1", "latin-1 output"],
)
def test_set_ramulation_targets_refuses_before_touching_anything(cfg, GNR, no_rank, setup, message):
    streams(cfg, no_rank, True, True)
    setup(cfg, no_rank)
    nvc = GNR.nvc
    before = dict(vars(nvc))
    with pytest.raises(RuntimeError) as caught:
        cfg.set_ramulation_targets(object())
    assert str(caught.value) == message
    assert vars(nvc) == before
    written = cfg.sys.stdout.getvalue()
    assert written == ""


def test_documentation_texts(cfg):
    assert cfg.require_interactive_session.__doc__.startswith(
        "Raise a clear error if the TUI cannot be driven in this process."
    )
    assert cfg._distributed_rank.__doc__ == "Best-effort process rank for common launchers (0 when not distributed)."
    assert cfg.set_ramulation_targets.__doc__ == (
        "Interactive configuration TUI for ramulation targets and run settings.\n\n"
        "Two screens (Tab to switch): Targets (the module tree) and Run settings.\n"
        "See the `?` overlay for the full key reference."
    )


@pytest.fixture
def charset_without():
    """Names of test encodings, each UTF-8 but for one character it cannot
    encode: ``charset_without("\u2502")``."""
    refused = {}

    def search(name):
        if name not in refused:
            return None
        character = refused[name]

        def encode(text, errors="strict"):
            if character in text:
                at = text.index(character)
                raise UnicodeEncodeError(name, text, at, at + 1, "not in this character set")
            return text.encode("utf-8", errors), len(text)

        return codecs.CodecInfo(encode, codecs.utf_8_decode, name=name)

    codecs.register(search)

    def without(character):
        name = f"test_without_{ord(character):04x}"
        refused[name] = character
        return name

    yield without
    codecs.unregister(search)


def test_every_character_the_screens_draw_is_checked(cfg, GNR, terminal, keys, charset_without, no_rank):
    """A tour of the screens, overlays, an editor and the quit lines; an
    output whose encoding lacks any one character they drew is refused."""
    from torch import nn

    model = nn.Sequential(nn.Linear(4, 4), nn.MultiheadAttention(4, 1))
    keys.feed(
        "y", "y", "h", "h", "?", "?",  # type rules, legend, help
        "p", "\r", "\r", "\x1b", "\x1b",  # ramulated, its overrides, an editor there
        "j", "\x1b[C",  # a replaced root, expanded
        "\t", "\x1b[C", "j", "h", "\r", "\x1b",  # run settings: a bucket, a description, an editor
        "s", "\x1b", "q", "y",  # the save overlay, the quit overlay, the quit lines
    )
    with pytest.raises(SystemExit):
        cfg.set_ramulation_targets(model)
    drawn = sorted({character for character in terminal.output() if ord(character) > 0x7F})
    assert "\u2502" in drawn and "\u2713" in drawn and "\u2014" in drawn
    for name in ("utf-8", "UTF8"):
        encoded_output(cfg, no_rank, name)
        assert cfg.require_interactive_session() is None
    for character in drawn:
        encoded_output(cfg, no_rank, charset_without(character))
        with pytest.raises(RuntimeError, match="cannot draw its screens"):
            cfg.require_interactive_session()
