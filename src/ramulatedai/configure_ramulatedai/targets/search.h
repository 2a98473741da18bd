// Finding modules by a typed pattern: the matcher and the texts it runs over.
//
// A pattern is literal text in which `*` stands for any run of characters
// (none included). It matches anywhere in an id or a type name, as the screen
// shows them (an id with its leading dot, escapes for unprintable
// characters), so a span found here is a span of what the row draws. Case is
// ignored unless the pattern holds a capital letter.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

class EntryTable;

// Characters [start, end) of a shown text.
struct TextSpan {
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
};

class SearchPattern {
  public:
    // The literal runs between the stars, lower-cased unless the pattern
    // holds a capital letter.
    const std::vector<std::u32string> &runs() const { return parts_; }
    bool case_sensitive() const { return case_sensitive_; }

    explicit SearchPattern(py::handle pattern);
    // The empty pattern: no search, it matches nothing.
    bool empty() const { return empty_; }
    // The leftmost match in a text shown as `shown` (lower-cased as
    // `folded`, one character for one), and for it the shortest. A text
    // whose characters all lie below U+0100 is given one byte a character.
    std::optional<TextSpan> find(std::string_view shown, std::string_view folded) const;
    std::optional<TextSpan> find(std::u32string_view shown, std::u32string_view folded) const;

  private:
    // The literal runs between the stars, and the same runs as bytes while
    // every character of them lies below U+0100 (else no narrow text can
    // hold them).
    std::vector<std::u32string> parts_;
    std::vector<std::string> parts8_;
    bool narrow_ = true;
    bool case_sensitive_ = false;
    bool empty_ = true;
};

// Where a pattern lies in one entry's id and type name.
struct EntryMatch {
    std::optional<TextSpan> id;
    std::optional<TextSpan> type_name;
    bool any() const { return id.has_value() || type_name.has_value(); }
};

// Texts as the screen shows them, with their lower-cased forms, one after
// another in one buffer, so that a search runs through memory in order.
// Ids and type names almost always hold characters below U+0100 only: those
// are kept one byte a character, the others in a wide buffer.
class SearchTexts {
  public:
    void add(py::handle text);
    // Text `i` once more.
    void repeat(size_t i);
    std::optional<TextSpan> find(size_t i, const SearchPattern &pattern) const;

  private:
    struct Place {
        size_t start;
        size_t length;
        bool narrow;
    };
    std::string shown8_, folded8_;
    std::u32string shown_, folded_;
    std::vector<Place> places_;
};

// The entries that one pattern finds, in the entries' order.
class SearchMatches {
  public:
    virtual ~SearchMatches() = default;
    virtual Py_ssize_t count() const = 0;
    // How many of them lie before entry `position`.
    virtual Py_ssize_t before(size_t position) const = 0;
    // The entry of match k (0-based), k < count().
    virtual size_t at(Py_ssize_t k) const = 0;
};

// Matches listed one by one, in the entries' order.
class ListedMatches : public SearchMatches {
  public:
    explicit ListedMatches(std::vector<size_t> found) : found_(std::move(found)) {}
    Py_ssize_t count() const override { return static_cast<Py_ssize_t>(found_.size()); }
    Py_ssize_t before(size_t position) const override;
    size_t at(Py_ssize_t k) const override { return found_[static_cast<size_t>(k)]; }

  private:
    std::vector<size_t> found_;
};

// The ids and type names of a run's entries, read once, and the matches of
// the patterns typed.
//
// Where every id is its parent's id and one more part, an id holds a
// pattern as the parts read one after the other leave the pattern's runs:
// what is found below an entry follows from what its id leaves found, and
// from its kind of subtree (the types and parts below it). Large models are
// made of a few kinds of blocks repeated many times, so the entries a
// pattern finds are counted once for each such kind and placed from those
// counts, without a look at every entry. Else each entry's id is searched.
class SearchIndex {
  public:
    explicit SearchIndex(py::handle entries);
    explicit SearchIndex(const EntryTable &table);
    ~SearchIndex();
    size_t size() const { return size_; }
    // Where the pattern lies in entry `position`'s id and type name.
    EntryMatch match(size_t position, const SearchPattern &pattern) const;
    // The entries whose id or type name holds the pattern (not empty). A
    // text that holds a pattern holds every pattern that the pattern begins
    // with: the matches of the patterns asked for last are kept, for a
    // chain of patterns each of which begins with the one before it.
    const SearchMatches &matches(const py::str &pattern);

    class Kinds;

  private:
    std::optional<TextSpan> type_span(size_t position, const SearchPattern &pattern) const;
    std::unique_ptr<SearchMatches> listed(const SearchPattern &pattern, const SearchMatches *among) const;

    const EntryTable *table_ = nullptr;
    // Each entry's id where ids are searched one by one, and its type name
    // where no table gives its number.
    SearchTexts ids_;
    SearchTexts type_names_;
    // The table's type names by number, and where ids follow the tree, the
    // kinds of subtree.
    SearchTexts types_;
    std::unique_ptr<Kinds> kinds_;
    size_t size_ = 0;
    std::vector<std::pair<py::str, std::unique_ptr<SearchMatches>>> chain_;
};

// The namespace's function: every entry whose id or type name holds the
// pattern, in the entries' order, as (position, id span, type name span),
// each span a (start, end) pair or None.
py::object match_module_entries(py::object entries, py::object pattern);

}  // namespace rai::cfg
