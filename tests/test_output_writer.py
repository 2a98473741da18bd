"""The package's one writer of printed text (ramulatedai._files.Output):
text in its shown form and in a form the stream's encoding holds, the
terminal's own codes and whole frames as they are."""

import io

import pytest


class Recorder:
    """A text stream of `encoding` that records each write and flush."""

    def __init__(self, encoding):
        self.encoding = encoding
        self.calls = []

    def write(self, text):
        text.encode(self.encoding)  # strict, as a terminal's stream is
        self.calls.append(("write", text))

    def flush(self):
        self.calls.append(("flush",))


@pytest.mark.parametrize(
    "encoding, text, written",
    [
        ("utf-8", "caf\u00e9 \u2014 ok", "caf\u00e9 \u2014 ok\n"),
        ("ascii", "caf\u00e9 \u2014 ok", "caf\\xe9 \\u2014 ok\n"),
        ("latin-1", "caf\u00e9 \u2014", "caf\u00e9 \\u2014\n"),
        ("ascii", "a\x1b]2;x\x07\nb", "a\\x1b]2;x\\x07\nb\n"),
        ("UTF_8", "t\udce9", "t\\udce9\n"),
    ],
    ids=["utf-8 keeps", "ascii escapes", "latin-1 escapes what it lacks", "controls shown, line ends kept",
         "lone surrogate"],
)
def test_a_line_is_written_shown_in_what_the_encoding_holds(file_layer, encoding, text, written):
    stream = Recorder(encoding)
    file_layer.Output(stream).line(text)
    assert stream.calls == [("write", written), ("flush",)]


def test_control_codes_and_a_frame_go_out_as_they_are_in_one_write(file_layer):
    stream = Recorder("utf-8")
    out = file_layer.Output(stream)
    out.controls("\x1b[?1049h\x1b[2J")
    out.frame("\x1b[2J\x1b[H\x1b[7m \u25b8 row \x1b[0m\n")
    assert stream.calls == [
        ("write", "\x1b[?1049h\x1b[2J"),
        ("flush",),
        ("write", "\x1b[2J\x1b[H\x1b[7m \u25b8 row \x1b[0m\n"),
        ("flush",),
    ]


def test_a_stream_that_names_no_encoding_takes_the_shown_text(file_layer):
    stream = io.StringIO()
    file_layer.Output(stream).text("caf\u00e9\x1b")
    assert stream.getvalue() == "caf\u00e9\\x1b"
