#include "output.h"

#include <string>

#include "../../_py/output.h"
#include "fit.h"
#include "wrap.h"

namespace rai::cfg {

namespace {

const char kBeginUpdate[] = "\x1b[?2026h";
const char kEndUpdate[] = "\x1b[?2026l";
const char kEraseLine[] = "\x1b[K";
const char kEraseBelow[] = "\x1b[J";

py::str row_start(Py_ssize_t row) { return py::str("\x1b[" + std::to_string(row + 1) + ";1H"); }

}  // namespace

FrameSize frame_size() {
    py::object size = host::ns("terminal_size")();
    Py_ssize_t columns = whole_number(size.attr("columns"));
    Py_ssize_t lines = whole_number(size.attr("lines"));
    return {columns > 0 ? columns : 120, lines > 0 ? lines : 40};
}

py::str frame_text(const py::list &rows, const FrameSize &size) {
    py::list parts;
    parts.append(py::str(kBeginUpdate));
    const Py_ssize_t count = std::min<Py_ssize_t>(PyList_GET_SIZE(rows.ptr()), size.lines);
    py::str erase_line(kEraseLine);
    py::str reset("\x1b[0m");
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_ssize_t cells = 0;
        py::str row = cut_styled_line(PyList_GET_ITEM(rows.ptr(), i), size.columns, &cells);
        parts.append(row_start(i));
        parts.append(row);
        // A style left open at a row's end (its last code is no reset)
        // stays on its own row.
        const Py_ssize_t length = PyUnicode_GET_LENGTH(row.ptr());
        const Py_ssize_t last_code = PyUnicode_FindChar(row.ptr(), 0x1B, 0, length, -1);
        if (last_code >= 0 && PyUnicode_Tailmatch(row.ptr(), reset.ptr(), last_code, length, -1) != 1)
            parts.append(reset);
        // A row that fills the width leaves the cursor on its last cell,
        // which an erase would take with it.
        if (cells < size.columns) parts.append(erase_line);
    }
    if (count < size.lines) {
        parts.append(row_start(count));
        parts.append(py::str(kEraseBelow));
    } else if (count > 0) {
        // The cursor ends at the start of a row, so that whatever follows
        // the frame on a terminal without the alternate screen starts there.
        parts.append(row_start(count - 1));
    }
    parts.append(py::str(kEndUpdate));
    return host::steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
}

void write_frame(const py::list &rows, const FrameSize &size) {
    host::Output::standard().frame(frame_text(rows, size));
}

}  // namespace rai::cfg
