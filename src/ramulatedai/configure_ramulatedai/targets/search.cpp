#include "search.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "../../_py/shown_text.h"
#include "entries.h"
#include "tables.h"

namespace rai::cfg {

namespace {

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
    if (!python::is_str(pattern)) python::raise(PyExc_TypeError, "a search pattern must be a str");
    std::u32string text = python::chars_of(pattern);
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
        python::shown_text(python::is_str(text) ? py::object(py::reinterpret_borrow<py::object>(text))
                                                : py::object(python::str(text)));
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
    std::u32string wide = python::chars_of(shown);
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
            python::is_str(type_name) ? PyDict_GetItemWithError(type_at.ptr(), type_name.ptr()) : nullptr;
        if (at == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (at != nullptr) {
            type_names_.repeat(PyLong_AsSize_t(at));
        } else {
            if (python::is_str(type_name)) type_at[type_name] = py::int_(size_);
            type_names_.add(type_name);
        }
        ++size_;
    }
}

namespace {

bool starts_with(const py::str &text, const py::str &start) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), start.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The shown form of a text in code points, and lower-cased as the search
// folds it.
void shown_code_points(py::handle text, std::u32string &shown, std::u32string &folded) {
    shown = python::chars_of(python::shown_text(text));
    folded.resize(shown.size());
    for (size_t i = 0; i < shown.size(); ++i) folded[i] = lower_char(shown[i]);
}

}  // namespace

Py_ssize_t ListedMatches::before(size_t position) const {
    return std::lower_bound(found_.begin(), found_.end(), position) - found_.begin();
}

// The kinds of subtree: a kind is an entry's type with the parts and kinds
// of the entries right below it, in order; entries of one kind have the
// same types and parts below them. The model's root is a kind of its own.
class SearchIndex::Kinds {
  public:
    struct Child {
        uint32_t part;
        uint32_t kind;
        // Its place after the first entry below the parent: each child
        // comes after the one before it and the entries below that one.
        uint32_t offset;
    };
    struct Kind {
        int32_t type;    // -1 for the root
        uint32_t below;  // entries below
        uint32_t first_child, child_count;
    };

    explicit Kinds(const EntryTable &table) {
        const size_t n = table.size();
        std::vector<uint32_t> kind_of(n);
        std::unordered_map<uint64_t, uint32_t> by_hash;
        std::vector<uint32_t> same_hash;  // per kind, the next kind with its hash, or none
        std::vector<std::pair<uint32_t, uint32_t>> key;
        for (size_t i = n; i-- > 0;) {
            if ((i & 4095) == 0) python::check_signals();
            const EntryRow &row = table.row(i);
            key.clear();
            for (size_t c = i + 1; c < static_cast<size_t>(row.end);
                 c = static_cast<size_t>(table.row(c).end))
                key.emplace_back(table.row(c).name, kind_of[c]);
            uint64_t hash = 0x9E3779B97F4A7C15ull * (static_cast<uint64_t>(row.type) + 1);
            for (auto [part, kind] : key) {
                hash ^= (static_cast<uint64_t>(part) << 32 | kind) + 0x9E3779B97F4A7C15ull + (hash << 6) +
                        (hash >> 2);
            }
            uint32_t found = kNone;
            auto at = by_hash.find(hash);
            if (at != by_hash.end())
                for (uint32_t k = at->second; k != kNone && found == kNone; k = same_hash[k])
                    if (same_as(k, row.type, key)) found = k;
            if (found == kNone) {
                found = add(row.type, key);
                same_hash.push_back(at != by_hash.end() ? at->second : kNone);
                by_hash[hash] = found;
            }
            kind_of[i] = found;
        }
        key.clear();
        for (size_t c = 0; c < n; c = static_cast<size_t>(table.row(c).end))
            key.emplace_back(table.row(c).name, kind_of[c]);
        root = add(-1, key);
        shown_parts.resize(table.part_count());
        folded_parts.resize(table.part_count());
        for (size_t k = 0; k < table.part_count(); ++k)
            shown_code_points(table.part(static_cast<uint32_t>(k)), shown_parts[k], folded_parts[k]);
    }

    std::vector<Kind> kinds;
    std::vector<Child> children;
    uint32_t root = 0;
    std::vector<std::u32string> shown_parts, folded_parts;

  private:
    static constexpr uint32_t kNone = UINT32_MAX;

    bool same_as(uint32_t k, int32_t type, const std::vector<std::pair<uint32_t, uint32_t>> &key) const {
        const Kind &kind = kinds[k];
        if (kind.type != type || kind.child_count != key.size()) return false;
        for (size_t j = 0; j < key.size(); ++j) {
            const Child &child = children[kind.first_child + j];
            if (child.part != key[j].first || child.kind != key[j].second) return false;
        }
        return true;
    }

    uint32_t add(int32_t type, const std::vector<std::pair<uint32_t, uint32_t>> &key) {
        Kind kind{type, 0, static_cast<uint32_t>(children.size()), static_cast<uint32_t>(key.size())};
        for (auto [part, child] : key) {
            children.push_back({part, child, kind.below});
            kind.below += 1 + kinds[child].below;
        }
        kinds.push_back(kind);
        return static_cast<uint32_t>(kinds.size() - 1);
    }
};

namespace {

// uint64 keys to uint32 values by open addressing, in one block: a search
// step fills thousands of them and drops them at the next step.
class FlatMap {
  public:
    // The value under `key`, or null.
    const uint32_t *find(uint64_t key) const {
        if (slots_.empty()) return nullptr;
        for (size_t i = slot_of(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (!slots_[i].used) return nullptr;
            if (slots_[i].key == key) return &slots_[i].value;
        }
    }
    void put(uint64_t key, uint32_t value) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        size_t i = slot_of(key);
        while (slots_[i].used && slots_[i].key != key) i = (i + 1) & (slots_.size() - 1);
        if (!slots_[i].used) ++used_;
        slots_[i] = {key, value, true};
    }

  private:
    struct Slot {
        uint64_t key = 0;
        uint32_t value = 0;
        bool used = false;
    };
    size_t slot_of(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & (slots_.size() - 1);
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 4096 : old.size() * 2, Slot{});
        used_ = 0;
        for (const Slot &slot : old)
            if (slot.used) put(slot.key, slot.value);
    }
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

// The entries a pattern finds where ids follow the tree. The pattern's runs
// are found in an id as a reader of its characters finds them: each run at
// its first place after the one before (so, as the search places them),
// the reader's state being the run it looks for and how much of it the
// last characters read already hold. An entry's id leaves the state its
// parent's id left, moved on by "." and its own part; once every run is
// found, every id below holds the pattern too.
class TreeMatches : public SearchMatches {
  public:
    TreeMatches(const SearchIndex::Kinds &kinds, const SearchPattern &pattern, std::vector<char> type_found)
        : kinds_(kinds),
          runs_(pattern.runs()),
          case_sensitive_(pattern.case_sensitive()),
          type_found_(std::move(type_found)) {
        for (const std::u32string &run : runs_) {
            run_start_.push_back(accept_);
            accept_ += static_cast<uint32_t>(run.size());
            // The longest proper prefix of run[0..j] that is also its
            // suffix, for each j: where the reader falls back to.
            std::vector<uint32_t> fail(run.size(), 0);
            for (size_t j = 1, k = 0; j < run.size(); ++j) {
                while (k > 0 && run[j] != run[k]) k = fail[k - 1];
                if (run[j] == run[k]) ++k;
                fail[j] = static_cast<uint32_t>(k);
            }
            fails_.push_back(std::move(fail));
        }
        for (size_t r = 0; r < runs_.size(); ++r)
            for (size_t j = 0; j < runs_[r].size(); ++j) state_run_.push_back(static_cast<uint32_t>(r));
        start_ = runs_.empty() ? accept_ : 0;
        count_ = static_cast<Py_ssize_t>(total(start_, kinds_.root));
    }

    Py_ssize_t count() const override { return count_; }

    Py_ssize_t before(size_t position) const override {
        uint32_t kind = kinds_.root, state = start_;
        size_t base = 0;  // the first entry below the node
        if (position >= kinds_.kinds[kind].below) return count_;
        Py_ssize_t found = 0;
        while (true) {
            const SearchIndex::Kinds::Kind &k = kinds_.kinds[kind];
            const SearchIndex::Kinds::Child *first = &kinds_.children[k.first_child];
            const SearchIndex::Kinds::Child *last = first + k.child_count;
            const uint32_t offset = static_cast<uint32_t>(position - base);
            const SearchIndex::Kinds::Child *child =
                std::upper_bound(
                    first, last, offset,
                    [](uint32_t at, const SearchIndex::Kinds::Child &c) { return at < c.offset; }) -
                1;
            found += node(state, kind)[static_cast<size_t>(child - first)];
            const size_t at = base + child->offset;
            const uint32_t next = through(state, child->part);
            if (at == position) return found;
            // The child comes before the entry, and so, where its id holds
            // the pattern, do the entries between them.
            if (next == accept_) return found + static_cast<Py_ssize_t>(position - at);
            found += type_found_[static_cast<size_t>(kinds_.kinds[child->kind].type)];
            kind = child->kind;
            state = next;
            base = at + 1;
        }
    }

    size_t at(Py_ssize_t k) const override {
        uint32_t kind = kinds_.root, state = start_;
        size_t base = 0;
        uint32_t left = static_cast<uint32_t>(k);
        while (true) {
            const SearchIndex::Kinds::Kind &kd = kinds_.kinds[kind];
            const std::vector<uint32_t> &found = node(state, kind);
            // The last child with fewer matches before it than `left`
            // holds it.
            const size_t j =
                static_cast<size_t>(std::upper_bound(found.begin(), found.begin() + kd.child_count, left) -
                                    found.begin()) -
                1;
            left -= found[j];
            const SearchIndex::Kinds::Child &child = kinds_.children[kd.first_child + j];
            const size_t at = base + child.offset;
            const uint32_t next = through(state, child.part);
            if (next == accept_) return at + left;
            if (type_found_[static_cast<size_t>(kinds_.kinds[child.kind].type)]) {
                if (left == 0) return at;
                --left;
            }
            kind = child.kind;
            state = next;
            base = at + 1;
        }
    }

  private:
    // The state after the reader took `c`.
    uint32_t step(uint32_t state, char32_t c) const {
        const uint32_t r = state_run_[state];
        const std::u32string &run = runs_[r];
        uint32_t j = state - run_start_[r];
        while (true) {
            if (run[j] == c) {
                ++j;
                break;
            }
            if (j == 0) break;
            j = fails_[r][j - 1];
        }
        if (j < run.size()) return run_start_[r] + j;
        return r + 1 < runs_.size() ? run_start_[r + 1] : accept_;
    }

    // The state after "." and the part.
    uint32_t through(uint32_t state, uint32_t part) const {
        if (state == accept_) return accept_;
        const uint64_t key = static_cast<uint64_t>(state) << 32 | part;
        if (const uint32_t *seen = through_.find(key)) return *seen;
        uint32_t next = step(state, U'.');
        const std::u32string &text = case_sensitive_ ? kinds_.shown_parts[part] : kinds_.folded_parts[part];
        for (size_t i = 0; i < text.size() && next != accept_; ++i) next = step(next, text[i]);
        through_.put(key, next);
        return next;
    }

    // For a node of a kind whose id leaves the reader in `state` (not all
    // found): before each child, the matches among the children before it
    // and the entries below them; last, those of all of them.
    const std::vector<uint32_t> &node(uint32_t state, uint32_t kind) const {
        const uint64_t key = static_cast<uint64_t>(state) << 32 | kind;
        if (const uint32_t *seen = nodes_.find(key)) return counts_[*seen];
        const SearchIndex::Kinds::Kind k = kinds_.kinds[kind];
        std::vector<uint32_t> found(k.child_count + 1, 0);
        uint32_t sum = 0;
        for (uint32_t j = 0; j < k.child_count; ++j) {
            found[j] = sum;
            const SearchIndex::Kinds::Child child = kinds_.children[k.first_child + j];
            const uint32_t next = through(state, child.part);
            const SearchIndex::Kinds::Kind &below = kinds_.kinds[child.kind];
            if (next == accept_)
                sum += 1 + below.below;
            else
                sum += static_cast<uint32_t>(type_found_[static_cast<size_t>(below.type)]) +
                       total(next, child.kind);
        }
        found[k.child_count] = sum;
        nodes_.put(key, static_cast<uint32_t>(counts_.size()));
        counts_.push_back(std::move(found));
        return counts_.back();
    }

    uint32_t total(uint32_t state, uint32_t kind) const {
        const SearchIndex::Kinds::Kind &k = kinds_.kinds[kind];
        if (state == accept_) return k.below;
        if (k.child_count == 0) return 0;
        return node(state, kind).back();
    }

    const SearchIndex::Kinds &kinds_;
    std::vector<std::u32string> runs_;
    bool case_sensitive_;
    std::vector<char> type_found_;
    std::vector<std::vector<uint32_t>> fails_;
    std::vector<uint32_t> run_start_, state_run_;
    uint32_t accept_ = 0, start_ = 0;
    Py_ssize_t count_ = 0;
    mutable FlatMap through_;
    // A node's counts at the place that nodes_ gives it in counts_.
    mutable FlatMap nodes_;
    mutable std::deque<std::vector<uint32_t>> counts_;
};

}  // namespace

SearchIndex::SearchIndex(const EntryTable &table) : table_(&table), size_(table.size()) {
    for (size_t t = 0; t < table.type_count(); ++t) types_.add(table.type_name(table.of_type_begin(t)[0]));
    if (table.ids_follow_the_tree()) {
        kinds_ = std::make_unique<Kinds>(table);
        return;
    }
    for (size_t i = 0; i < table.size(); ++i) {
        if ((i & 1023) == 1023) python::check_signals();
        ids_.add(table.row(i).id);
    }
}

SearchIndex::~SearchIndex() = default;

std::optional<TextSpan> SearchIndex::type_span(size_t position, const SearchPattern &pattern) const {
    if (table_ == nullptr) return type_names_.find(position, pattern);
    return types_.find(static_cast<size_t>(table_->row(position).type), pattern);
}

EntryMatch SearchIndex::match(size_t position, const SearchPattern &pattern) const {
    if (!kinds_) return {ids_.find(position, pattern), type_span(position, pattern)};
    // Asked for the rows drawn: the id is read for it.
    SearchTexts id;
    id.add(table_->row(position).id);
    return {id.find(0, pattern), type_span(position, pattern)};
}

std::unique_ptr<SearchMatches> SearchIndex::listed(const SearchPattern &pattern,
                                                   const SearchMatches *among) const {
    std::vector<size_t> found;
    auto test = [&](size_t i) {
        if (ids_.find(i, pattern) || type_span(i, pattern)) found.push_back(i);
    };
    if (among == nullptr) {
        for (size_t i = 0; i < size_; ++i) test(i);
    } else {
        for (Py_ssize_t k = 0; k < among->count(); ++k) test(among->at(k));
    }
    return std::make_unique<ListedMatches>(std::move(found));
}

const SearchMatches &SearchIndex::matches(const py::str &pattern) {
    static const ListedMatches none{{}};
    SearchPattern compiled(pattern);
    if (compiled.empty()) return none;
    while (!chain_.empty() && !starts_with(pattern, chain_.back().first)) chain_.pop_back();
    if (!chain_.empty() && python::len(chain_.back().first) == python::len(pattern))
        return *chain_.back().second;
    std::unique_ptr<SearchMatches> found;
    if (kinds_) {
        std::vector<char> type_found(table_->type_count(), 0);
        for (size_t t = 0; t < type_found.size(); ++t) type_found[t] = types_.find(t, compiled).has_value();
        found = std::make_unique<TreeMatches>(*kinds_, compiled, std::move(type_found));
    } else {
        found = listed(compiled, chain_.empty() ? nullptr : chain_.back().second.get());
    }
    chain_.emplace_back(pattern, std::move(found));
    return *chain_.back().second;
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
