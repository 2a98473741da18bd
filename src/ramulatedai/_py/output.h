// The one writer of everything the package prints. Text and the screen's
// own control codes are written apart: text from anywhere goes out in its
// shown form, so that nothing in it acts on the terminal, and in a form the
// stream's encoding holds, so that a name the output cannot encode is
// escaped instead of ending the program in a UnicodeEncodeError; control
// codes go out as they are.
#pragma once

#include <optional>

#include "shown_text.h"

namespace rai::python {

class Output {
  public:
    explicit Output(py::handle stream) : stream_(py::reinterpret_borrow<py::object>(stream)) {}
    // The module's sys.stdout, looked up now, so that a replaced stream is
    // the one written.
    static Output standard() { return Output(ns("sys").attr("stdout")); }

    // Text in its shown form, its line feeds kept as line ends.
    void text(py::handle text) {
        ++other_writes_;
        write(encodable(shown_lines(str(text))));
    }
    // One line of text and its line end, in one write, flushed.
    void line(py::handle text) {
        ++other_writes_;
        write(encodable(join({shown_lines(str(text)), py::str("\n")})));
        flush();
    }
    // The screen's own codes (or a frame's pieces already in shown form).
    void controls(py::handle codes, bool then_flush = true) {
        ++other_writes_;
        write(codes);
        if (then_flush) flush();
    }
    // A whole frame, its codes and its shown text, in one write and one
    // flush, so that the terminal never shows half of one. Its characters
    // are written as they are: the frame's widths were measured on them,
    // and the guard refuses an output that cannot draw them.
    void frame(py::handle whole) {
        write(whole);
        flush();
    }
    void flush() { stream_.attr("flush")(); }

    const py::object &stream() const { return stream_; }
    // How many writes other than frames were made: each may have changed
    // what the screen shows.
    static unsigned long other_writes() { return other_writes_; }

  private:
    void write(py::handle text) { stream_.attr("write")(text); }

    // The text as the stream's encoding can hold it: each character it
    // cannot as a backslash escape. UTF-8 holds every shown text (the shown
    // form escapes lone surrogates), so only another encoding is asked.
    py::object encodable(py::object text) const {
        if (PyUnicode_IS_ASCII(text.ptr())) return text;
        std::optional<py::object> encoding = getattr_opt(stream_, "encoding");
        if (!encoding || !is_str(*encoding)) return text;
        py::object name = encoding->attr("lower")().attr("replace")("_", "-");
        if (text_is(name, "utf-8") || text_is(name, "utf8")) return text;
        return text.attr("encode")(*encoding, "backslashreplace").attr("decode")(*encoding);
    }

    py::object stream_;
    static inline unsigned long other_writes_ = 0;
};

// One line on the module's sys.stdout (see Output::line).
inline void print_line(py::handle text) { Output::standard().line(text); }

// Control codes or a frame's pieces on the module's sys.stdout, flushed
// unless asked not to.
inline void write_stdout(py::handle text, bool flush = true) { Output::standard().controls(text, flush); }

}  // namespace rai::python
