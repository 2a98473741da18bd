#include "search.h"

#include "../../_py/shown_text.h"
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
    for (const std::u32string &run : parts_) {
        for (char32_t c : run) narrow_ = narrow_ && c < 0x100;
        if (narrow_) parts8_.emplace_back(run.begin(), run.end());
    }
}

namespace {

// Each literal run at its first place after the one before: if the runs fit
// at all, they fit so, and this start is the leftmost one.
template <typename View, typename Text>
std::optional<TextSpan> find_runs(View haystack, const std::vector<Text> &parts) {
    size_t at = 0;
    std::optional<size_t> start;
    for (const Text &part : parts) {
        size_t found = haystack.find(View(part), at);
        if (found == View::npos) return std::nullopt;
        if (!start) start = found;
        at = found + part.size();
    }
    // A pattern of stars alone matches every text, at its start.
    return TextSpan{static_cast<Py_ssize_t>(start.value_or(0)), static_cast<Py_ssize_t>(at)};
}

}  // namespace

std::optional<TextSpan> SearchPattern::find(std::string_view shown, std::string_view folded) const {
    if (empty_ || !narrow_) return std::nullopt;
    return find_runs(case_sensitive_ ? shown : folded, parts8_);
}

std::optional<TextSpan> SearchPattern::find(std::u32string_view shown, std::u32string_view folded) const {
    if (empty_) return std::nullopt;
    return find_runs(case_sensitive_ ? shown : folded, parts_);
}

namespace {

Py_UCS4 lower_char(Py_UCS4 c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    return Py_UNICODE_TOLOWER(c);
}

}  // namespace

void SearchTexts::add(py::handle text) {
    py::object shown =
        host::shown_text(host::is_str(text) ? py::object(py::reinterpret_borrow<py::object>(text))
                                            : py::object(host::str(text)));
    PyObject *s = shown.ptr();
    if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) {
        // The usual text: copied as it is, lower-cased a byte at a time.
        const Py_UCS1 *chars = PyUnicode_1BYTE_DATA(s);
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s)), start = shown8_.size();
        shown8_.append(reinterpret_cast<const char *>(chars), n);
        folded8_.resize(start + n);
        bool narrow = true;
        for (size_t i = 0; i < n && narrow; ++i) {
            Py_UCS4 lower = lower_char(chars[i]);
            narrow = lower < 0x100;
            folded8_[start + i] = static_cast<char>(lower);
        }
        if (narrow) {
            places_.push_back({start, n, true});
            return;
        }
        shown8_.resize(start);
        folded8_.resize(start);
    }
    std::u32string wide = code_points(shown);
    std::u32string lower = lower_case(wide);
    bool narrow = true;
    for (size_t i = 0; i < wide.size() && narrow; ++i) narrow = wide[i] < 0x100 && lower[i] < 0x100;
    if (narrow) {
        places_.push_back({shown8_.size(), wide.size(), true});
        shown8_.append(wide.begin(), wide.end());
        folded8_.append(lower.begin(), lower.end());
    } else {
        places_.push_back({shown_.size(), wide.size(), false});
        shown_ += wide;
        folded_ += lower;
    }
}

std::optional<TextSpan> SearchTexts::find(size_t i, const SearchPattern &pattern) const {
    const Place &at = places_[i];
    if (at.narrow)
        return pattern.find(std::string_view(shown8_).substr(at.start, at.length),
                            std::string_view(folded8_).substr(at.start, at.length));
    return pattern.find(std::u32string_view(shown_).substr(at.start, at.length),
                        std::u32string_view(folded_).substr(at.start, at.length));
}

void SearchTexts::repeat(size_t i) { places_.push_back(places_[i]); }

SearchIndex::SearchIndex(py::handle entries) {
    py::str id_key("id"), type_key("type_name");
    // A model has few classes: each type name is read into the index once.
    py::dict type_at;
    for (py::handle entry : entries) {
        ids_.add(item(entry, id_key));
        py::object type_name = item(entry, type_key);
        PyObject *at =
            host::is_str(type_name) ? PyDict_GetItemWithError(type_at.ptr(), type_name.ptr()) : nullptr;
        if (at == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (at != nullptr) {
            type_names_.repeat(PyLong_AsSize_t(at));
        } else {
            if (host::is_str(type_name)) type_at[type_name] = py::int_(size_);
            type_names_.add(type_name);
        }
        ++size_;
    }
}

EntryMatch SearchIndex::match(size_t position, const SearchPattern &pattern) const {
    return {ids_.find(position, pattern), type_names_.find(position, pattern)};
}

bool SearchIndex::holds(size_t position, const SearchPattern &pattern) const {
    return ids_.find(position, pattern) || type_names_.find(position, pattern);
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
