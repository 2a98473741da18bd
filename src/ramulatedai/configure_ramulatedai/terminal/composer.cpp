#include "composer.h"

#include <algorithm>
#include <vector>

#include "style.h"
#include "wrap.h"

namespace rai::cfg {

namespace {

// The body window of one composition. Lines are measured lazily, once each,
// so a call measures only the lines at and around the window.
class BodyWindow {
  public:
    BodyWindow(py::handle body_lines, Py_ssize_t columns, Py_ssize_t budget)
        : body_(body_lines), columns_(columns), budget_(budget), total_(host::len(body_lines)) {}

    Py_ssize_t total() const { return total_; }

    Py_ssize_t rows_for(Py_ssize_t index) {
        if (heights_.empty()) heights_.assign(static_cast<size_t>(total_), -1);
        Py_ssize_t &height = heights_[static_cast<size_t>(index)];
        if (height < 0) {
            py::object line = body_[py::int_(index)];
            height = std::max<Py_ssize_t>(1, visual_rows(line, columns_));
        }
        return height;
    }

    // One past the last line of the window that begins at `start`; the first
    // line is always taken.
    Py_ssize_t window_end_from(Py_ssize_t start) {
        Py_ssize_t used = 0;
        Py_ssize_t end = start;
        while (end < total_) {
            Py_ssize_t height = rows_for(end);
            if (end > start && used + height > budget_) break;
            used += height;
            ++end;
        }
        return end;
    }

    // The first line of the window that ends at `end`; the line before `end`
    // is always taken.
    Py_ssize_t window_start_for_end(Py_ssize_t end) {
        Py_ssize_t used = 0;
        Py_ssize_t start = end;
        while (start > 0) {
            Py_ssize_t height = rows_for(start - 1);
            if (start < end && used + height > budget_) break;
            used += height;
            --start;
        }
        return start;
    }

  private:
    py::handle body_;
    Py_ssize_t columns_;
    Py_ssize_t budget_;
    Py_ssize_t total_;
    std::vector<Py_ssize_t> heights_;
};

Py_ssize_t line_rows(py::handle lines, Py_ssize_t columns) {
    Py_ssize_t rows = 0;
    for (py::handle line : lines) rows += visual_rows(line, columns);
    return rows;
}

// focus as a (start, end) pair, unpacked the host's way.
std::pair<Py_ssize_t, Py_ssize_t> unpack_focus(py::handle focus) {
    std::vector<py::object> items;
    for (py::handle item : focus) {
        items.push_back(py::reinterpret_borrow<py::object>(item));
        if (items.size() > 2) host::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (items.size() < 2)
        host::raise(PyExc_ValueError,
                    "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    return {whole_number(items[0]), whole_number(items[1])};
}

}  // namespace

py::object compose_scrolling_screen(py::object header_lines, py::object body_lines, py::object footer_lines,
                                    py::object window_start_obj, py::object focus) {
    // Through the module namespace, so a host (or a test) that rebinds the
    // size query is seen by every frame.
    py::object size = host::ns("terminal_size")();
    const Py_ssize_t columns = whole_number(size.attr("columns"));
    const Py_ssize_t reserved = line_rows(header_lines, columns) + line_rows(footer_lines, columns);
    const Py_ssize_t budget = std::max<Py_ssize_t>(1, whole_number(size.attr("lines")) - reserved - 3 - 2);
    BodyWindow body(body_lines, columns, budget);
    const Py_ssize_t total = body.total();
    Py_ssize_t window_start = whole_number(window_start_obj);

    if (!focus.is_none()) {
        auto [focus_start, focus_end] = unpack_focus(focus);
        focus_start = std::max<Py_ssize_t>(0, std::min(focus_start, total));
        if (focus_start != total) {
            focus_end = std::max(focus_start + 1, std::min(focus_end, total));
            // The window starts no earlier than the first line, so that it is
            // measured over real body lines.
            window_start = std::max<Py_ssize_t>(0, window_start);
            if (focus_start < window_start) window_start = focus_start;
            if (body.window_end_from(window_start) < focus_end)
                window_start = body.window_start_for_end(focus_end);
        }
    }

    window_start = std::max<Py_ssize_t>(0, std::min(window_start, total));
    Py_ssize_t window_end = body.window_end_from(window_start);
    if (window_end >= total) {
        window_start = std::min(window_start, body.window_start_for_end(total));
        window_end = total;
    }

    py::list out;
    for (py::handle line : header_lines) out.append(line);
    if (window_start > 0) out.append(dimmed(py::str("  ^^^^ more above ^^^^")));
    py::object window = body_lines[py::slice(window_start, window_end, 1)];
    for (py::handle line : window) out.append(line);
    if (window_end < total) out.append(dimmed(py::str("  vvvv more below vvvv")));
    for (py::handle line : footer_lines) out.append(line);

    PyObject *text = PyUnicode_Join(py::str("\n").ptr(), out.ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::make_tuple(py::reinterpret_steal<py::str>(text), window_start);
}

}  // namespace rai::cfg
