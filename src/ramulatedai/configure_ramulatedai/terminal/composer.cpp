#include "composer.h"

#include <algorithm>
#include <vector>

#include "fit.h"
#include "style.h"
#include "wrap.h"

namespace rai::cfg {

namespace {

// The body window of one composition. Lines are measured lazily, once each,
// so a call measures only the lines at and around the window.
class BodyWindow {
  public:
    BodyWindow(BodyRows &body, Py_ssize_t columns, Py_ssize_t budget)
        : body_(body), columns_(columns), budget_(budget), total_(body.total()) {}

    Py_ssize_t total() const { return total_; }

    Py_ssize_t rows_for(Py_ssize_t index) {
        // The lines measured are the ones around the window: a run of them.
        if (heights_.empty()) first_ = index;
        if (index < first_) {
            heights_.insert(heights_.begin(), static_cast<size_t>(first_ - index), 0);
            first_ = index;
        }
        if (index - first_ >= static_cast<Py_ssize_t>(heights_.size()))
            heights_.resize(static_cast<size_t>(index - first_ + 1), 0);
        Py_ssize_t &height = heights_[static_cast<size_t>(index - first_)];
        if (height == 0) height = std::max<Py_ssize_t>(1, body_.rows(index, columns_));
        return height;
    }

    void set_budget(Py_ssize_t budget) { budget_ = budget; }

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
    BodyRows &body_;
    Py_ssize_t columns_;
    Py_ssize_t budget_;
    Py_ssize_t total_;
    // The heights of lines first_, first_ + 1, ... as far as they were
    // measured (0: not yet): only the lines at and around the window,
    // whatever the body's length.
    Py_ssize_t first_ = 0;
    std::vector<Py_ssize_t> heights_;
};

// A body held as the host's list (or any sequence) of lines with codes:
// its own length and subscription, each line measured as the namespace's
// row count measures it.
class SequenceBody : public BodyRows {
  public:
    explicit SequenceBody(py::handle lines) : lines_(lines) {}
    Py_ssize_t total() override { return python::len(lines_); }
    Py_ssize_t rows(Py_ssize_t index, Py_ssize_t columns) override {
        return std::max<Py_ssize_t>(1, visual_rows(lines_[py::int_(index)], columns));
    }

  private:
    py::handle lines_;
};

Py_ssize_t line_rows(py::handle lines, Py_ssize_t columns) {
    Py_ssize_t rows = 0;
    for (py::handle line : lines) rows += visual_rows(line, columns);
    return rows;
}

Py_ssize_t line_rows(const StyledRows &lines, Py_ssize_t columns) {
    Py_ssize_t rows = 0;
    for (const Styled &line : lines) rows += visual_rows(line, columns);
    return rows;
}

// focus as a (start, end) pair, unpacked the host's way.
std::pair<Py_ssize_t, Py_ssize_t> unpack_focus(py::handle focus) {
    std::vector<py::object> items;
    for (py::handle item : focus) {
        items.push_back(py::reinterpret_borrow<py::object>(item));
        if (items.size() > 2) python::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (items.size() < 2)
        python::raise(PyExc_ValueError,
                      "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    return {whole_number(items[0]), whole_number(items[1])};
}

}  // namespace

void add_wrapped(Chrome &chrome, const Styled &line, Py_ssize_t columns, Py_ssize_t hang, int later_rank,
                 int first_rank) {
    StyledRows rows = wrap_styled(line, columns, hang);
    const Py_ssize_t wrapped_to = rows.size() > 1 ? columns : 0;
    for (size_t i = 0; i < rows.size(); ++i)
        chrome.add(std::move(rows[i]), i == 0 ? first_rank : later_rank, wrapped_to, i > 0);
}

void add_detail(Chrome &footer, const Styled &detail, Py_ssize_t columns) {
    Styled line("  ");
    line.add(detail);
    add_wrapped(footer, line, columns, 2, 2, shed_last::detail);
}

namespace {

struct ShedPick {
    Chrome *chrome = nullptr;
    size_t at = 0;
};

// The line to leave out next among those whose rank `wanted` accepts: the
// highest rank first and, of the rows of one wrapped text that share it,
// the last first.
template <class Wanted>
ShedPick pick_line(Chrome &head, Chrome &foot, Wanted wanted) {
    ShedPick pick;
    int best = 0;
    for (Chrome *chrome : {&head, &foot}) {
        for (size_t i = 0; i < chrome->shed.size(); ++i) {
            const int rank = chrome->shed[i];
            if (!wanted(rank)) continue;
            const bool same_text_on =
                pick.chrome == chrome && pick.at + 1 == i && rank == best && chrome->continues[i];
            if (pick.chrome == nullptr || rank > best || same_text_on) {
                best = rank;
                pick = {chrome, i};
            }
        }
    }
    return pick;
}

// Leaves out row `at`; the row before, when this one went on from it, now
// ends what is shown of their text.
void leave_out(Chrome &chrome, size_t at, std::vector<char> &cut) {
    if (chrome.continues[at] && at > 0) cut[at - 1] = 1;
    const auto offset = static_cast<std::ptrdiff_t>(at);
    chrome.lines.erase(chrome.lines.begin() + offset);
    chrome.shed.erase(chrome.shed.begin() + offset);
    chrome.wrapped_to.erase(chrome.wrapped_to.begin() + offset);
    chrome.continues.erase(chrome.continues.begin() + offset);
    cut.erase(cut.begin() + offset);
}

// A row whose text went on in rows left out ends in "…" within its columns.
void mark_cut_rows(Chrome &chrome, const std::vector<char> &cut) {
    for (size_t i = 0; i < cut.size(); ++i) {
        if (!cut[i]) continue;
        Styled marked = chrome.lines[i];
        marked.add(" ").add(kEllipsis);
        chrome.lines[i] = cut_to(marked, chrome.wrapped_to[i]);
    }
}

}  // namespace

void shed_chrome(Chrome &head, Chrome &foot, Py_ssize_t lines, Py_ssize_t body_lines, Py_ssize_t few_rows) {
    // The rows a short window keeps for its body, or the whole body when it
    // is shorter; and the least it must keep, a row of two lines between
    // the two marks.
    constexpr Py_ssize_t kLeastRows = 4;
    const Py_ssize_t wanted = std::min(body_lines, few_rows);
    const Py_ssize_t least = std::min(body_lines, kLeastRows);
    auto space = [&] {
        return lines - static_cast<Py_ssize_t>(head.lines.size()) -
               static_cast<Py_ssize_t>(foot.lines.size());
    };
    std::vector<char> head_cut(head.shed.size(), 0), foot_cut(foot.shed.size(), 0);
    auto shed_while = [&](auto short_of_room, auto wanted_rank) {
        while (short_of_room()) {
            ShedPick pick = pick_line(head, foot, wanted_rank);
            if (pick.chrome == nullptr) return;
            leave_out(*pick.chrome, pick.at, pick.chrome == &head ? head_cut : foot_cut);
        }
    };
    shed_while([&] { return space() < body_lines && space() - 2 < wanted; },
               [](int rank) { return rank > 0; });
    shed_while([&] { return space() < body_lines && space() < least; }, [](int rank) { return rank < 0; });
    mark_cut_rows(head, head_cut);
    mark_cut_rows(foot, foot_cut);
}

Styled more_above_mark() { return Styled("  ^^^^ more above ^^^^", Style::grey()); }
Styled more_below_mark() { return Styled("  vvvv more below vvvv", Style::grey()); }

Window place_window(BodyRows &body_rows, Py_ssize_t chrome_rows, Py_ssize_t window_start, py::handle focus,
                    const FrameSize &size) {
    const Py_ssize_t free_rows = size.lines - chrome_rows;
    // The rows of a window that has both marks.
    const Py_ssize_t budget = std::max<Py_ssize_t>(1, free_rows - 2);
    BodyWindow body(body_rows, size.columns, budget);
    const Py_ssize_t total = body.total();

    if (!python::is_none(focus)) {
        auto [focus_start, focus_end] = unpack_focus(focus);
        focus_start = std::max<Py_ssize_t>(0, std::min(focus_start, total));
        if (focus_start != total) {
            focus_end = std::max(focus_start + 1, std::min(focus_end, total));
            // The window starts no earlier than the first line, so that it is
            // measured over real body lines.
            window_start = std::max<Py_ssize_t>(0, window_start);
            if (focus_start < window_start) window_start = focus_start;
            // A focus taller than the window shows its first line, which
            // holds the cursor.
            if (body.window_end_from(window_start) < focus_end)
                window_start = std::min(body.window_start_for_end(focus_end), focus_start);
        }
    }

    window_start = std::max<Py_ssize_t>(0, std::min(window_start, total));
    Py_ssize_t window_end = body.window_end_from(window_start);
    if (window_end >= total) {
        window_start = std::min(window_start, body.window_start_for_end(total));
        window_end = total;
    }
    if (window_start > 0 || window_end < total) {
        // A window that needs one mark only takes the other mark's row too;
        // a body that fits in every free row needs none.
        body.set_budget(std::max<Py_ssize_t>(1, free_rows));
        if (total <= free_rows && body.window_end_from(0) == total) {
            window_start = 0;
            window_end = total;
        } else if (window_start == 0) {
            body.set_budget(budget + 1);
            window_end = body.window_end_from(0);
        } else if (window_end == total) {
            body.set_budget(budget + 1);
            window_start = body.window_start_for_end(total);
        }
    }
    return {window_start, window_end};
}

py::object compose_scrolling_screen(py::object header_lines, py::object body_lines, py::object footer_lines,
                                    py::object window_start_obj, py::object focus) {
    // Through the module namespace, so a host (or a test) that rebinds the
    // size query is seen by every frame.
    py::object size = python::ns("terminal_size")();
    FrameSize frame{whole_number(size.attr("columns")), whole_number(size.attr("lines"))};
    SequenceBody body(body_lines);
    const Py_ssize_t chrome = line_rows(header_lines, frame.columns) + line_rows(footer_lines, frame.columns);
    const Window window = place_window(body, chrome, whole_number(window_start_obj), focus, frame);
    py::list lines;
    for (py::handle line : header_lines) lines.append(line);
    if (window.start > 0) lines.append(more_above_mark().render());
    py::object shown = body_lines[py::slice(window.start, window.end, 1)];
    for (py::handle line : shown) lines.append(line);
    if (window.end < body.total()) lines.append(more_below_mark().render());
    for (py::handle line : footer_lines) lines.append(line);
    PyObject *text = PyUnicode_Join(py::str("\n").ptr(), lines.ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::make_tuple(py::reinterpret_steal<py::str>(text), window.start);
}

Py_ssize_t chrome_rows(const StyledRows &header_lines, const StyledRows &footer_lines, Py_ssize_t columns) {
    return line_rows(header_lines, columns) + line_rows(footer_lines, columns);
}

Composed compose_lines(const StyledRows &header_lines, BodySource &body, const StyledRows &footer_lines,
                       Py_ssize_t window_start, py::handle focus, const FrameSize &size, bool with_lines) {
    const Window window =
        place_window(body, chrome_rows(header_lines, footer_lines, size.columns), window_start, focus, size);
    Composed out{StyledRows(), window.start};
    if (!with_lines) return out;
    out.lines.reserve(header_lines.size() + footer_lines.size() +
                      static_cast<size_t>(window.end - window.start) + 2);
    out.lines.insert(out.lines.end(), header_lines.begin(), header_lines.end());
    if (window.start > 0) out.lines.push_back(more_above_mark());
    for (Py_ssize_t i = window.start; i < window.end; ++i) out.lines.push_back(body.line(i));
    if (window.end < body.total()) out.lines.push_back(more_below_mark());
    out.lines.insert(out.lines.end(), footer_lines.begin(), footer_lines.end());
    return out;
}

}  // namespace rai::cfg
