// Finding modules by a typed pattern: the matcher and the texts it runs over.
//
// A pattern is literal text in which `*` stands for any run of characters
// (none included). It matches anywhere in an id or a type name, as the screen
// shows them (an id with its leading dot, escapes for unprintable
// characters), so a span found here is a span of what the row draws. Case is
// ignored unless the pattern holds a capital letter.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

// Characters [start, end) of a shown text.
struct TextSpan {
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
};

// One text as the screen shows it, with its lower-cased form beside it (one
// character for one, so a span of either is a span of the shown text).
struct SearchText {
    std::u32string shown;
    std::u32string folded;
    explicit SearchText(py::handle text);
};

class SearchPattern {
  public:
    explicit SearchPattern(py::handle pattern);
    // The empty pattern: no search, it matches nothing.
    bool empty() const { return empty_; }
    // The leftmost match, and for it the shortest.
    std::optional<TextSpan> find(const SearchText &text) const;

  private:
    std::vector<std::u32string> parts_;  // the literal runs between the stars
    bool case_sensitive_ = false;
    bool empty_ = true;
};

// Where a pattern lies in one entry's id and type name.
struct EntryMatch {
    std::optional<TextSpan> id;
    std::optional<TextSpan> type_name;
    bool any() const { return id.has_value() || type_name.has_value(); }
};

// The ids and type names of a run's entries, read once.
class SearchIndex {
  public:
    explicit SearchIndex(py::handle entries);
    size_t size() const { return ids_.size(); }
    EntryMatch match(size_t position, const SearchPattern &pattern) const;

  private:
    std::vector<SearchText> ids_;
    std::vector<SearchText> type_names_;
};

// The namespace's function: every entry whose id or type name holds the
// pattern, in the entries' order, as (position, id span, type name span),
// each span a (start, end) pair or None.
py::object match_module_entries(py::object entries, py::object pattern);

}  // namespace rai::cfg
