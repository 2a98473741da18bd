#include "search.h"

#include "../terminal/shown_text.h"
#include "entries.h"

namespace rai::cfg {

namespace {

std::u32string code_points(py::handle text) {
    PyObject *s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    std::u32string out(static_cast<size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    return out;
}

std::u32string lower_case(const std::u32string &text) {
    std::u32string out(text);
    for (char32_t &c : out) c = Py_UNICODE_TOLOWER(c);
    return out;
}

py::object span_or_none(const std::optional<TextSpan> &span) {
    if (!span) return py::none();
    return py::make_tuple(span->start, span->end);
}

}  // namespace

SearchText::SearchText(py::handle text) {
    py::object shown = shown_text(host::is_str(text) ? py::object(py::reinterpret_borrow<py::object>(text))
                                                     : py::object(host::str(text)));
    this->shown = code_points(shown);
    folded = lower_case(this->shown);
}

SearchPattern::SearchPattern(py::handle pattern) {
    if (!host::is_str(pattern)) host::raise(PyExc_TypeError, "a search pattern must be a str");
    std::u32string text = code_points(pattern);
    empty_ = text.empty();
    for (char32_t c : text) {
        if (Py_UNICODE_ISUPPER(c)) case_sensitive_ = true;
    }
    if (!case_sensitive_) text = lower_case(text);
    std::u32string part;
    for (char32_t c : text) {
        if (c == U'*') {
            if (!part.empty()) parts_.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) parts_.push_back(part);
}

std::optional<TextSpan> SearchPattern::find(const SearchText &text) const {
    if (empty_) return std::nullopt;
    const std::u32string &haystack = case_sensitive_ ? text.shown : text.folded;
    // Each literal run at its first place after the one before: if the runs
    // fit at all, they fit so, and this start is the leftmost one.
    size_t at = 0;
    std::optional<size_t> start;
    for (const std::u32string &part : parts_) {
        size_t found = haystack.find(part, at);
        if (found == std::u32string::npos) return std::nullopt;
        if (!start) start = found;
        at = found + part.size();
    }
    // A pattern of stars alone matches every text, at its start.
    return TextSpan{static_cast<Py_ssize_t>(start.value_or(0)), static_cast<Py_ssize_t>(at)};
}

SearchIndex::SearchIndex(py::handle entries) {
    py::str id_key("id"), type_key("type_name");
    for (py::handle entry : entries) {
        ids_.emplace_back(item(entry, id_key));
        type_names_.emplace_back(item(entry, type_key));
    }
}

EntryMatch SearchIndex::match(size_t position, const SearchPattern &pattern) const {
    return {pattern.find(ids_[position]), pattern.find(type_names_[position])};
}

py::object match_module_entries(py::object entries, py::object pattern) {
    SearchPattern compiled(pattern);
    SearchIndex index(entries);
    py::list found;
    for (size_t i = 0; i < index.size(); ++i) {
        EntryMatch match = index.match(i, compiled);
        if (!match.any()) continue;
        found.append(py::make_tuple(static_cast<Py_ssize_t>(i), span_or_none(match.id),
                                    span_or_none(match.type_name)));
    }
    return std::move(found);
}

}  // namespace rai::cfg
