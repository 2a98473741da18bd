/*
 * Turns a kept search into id rules on its matches. open_match_prompt sorts the kept matches into
 * targets and left-alone counts, and stores them in state.match_prompt with open set. The next key
 * goes to handle_match_prompt_key, which runs at most one choice and then always closes the
 * prompt. A choice rewrites both selection lists through apply_to_targets and records the change
 * in history only when the lists changed. It then builds the status line from the match count, the
 * reach and the left-alone counts. The prompt's targets are row indices into state.table, read
 * again when the choice is made.
 */
#include "match_rules.h"

#include <string>

#include "../targets/rules.h"
#include "history.h"
#include "run.h"
#include "search_keys.h"
#include "targets_keys.h"

namespace rai::cfg {

namespace {

py::str quoted(const py::str &pattern) { return python::join({py::str("'"), pattern, py::str("'")}); }

py::str count_text(Py_ssize_t count) { return py::str(std::to_string(count)); }

const py::object &entry_id(const RunState &state, Py_ssize_t entry) {
    return state.table->row(static_cast<size_t>(entry)).id;
}

// "400 modules matching 'layers.*.attn.q'"
py::str matching_text(const MatchPrompt &prompt) {
    return python::join({modules_text(static_cast<Py_ssize_t>(prompt.targets.size())), py::str(" matching "),
                         quoted(prompt.pattern)});
}

// The matches left alone, or "" when there are none.
py::str left_alone_text(const MatchPrompt &prompt) {
    const Py_ssize_t roots = prompt.restructured, inside = prompt.inside_restructured;
    // Only the roots count chooses singular or plural. For example, roots 2 and inside 5 give "2
    // restructured modules and 5 inside them left alone"; roots 0 and inside 3 give "3 inside
    // restructured modules left alone"; roots 1 and inside 0 give "1 restructured module left
    // alone".
    if (roots == 0 && inside == 0) return py::str("");
    if (roots == 0)
        return python::join({count_text(inside), py::str(" inside restructured modules left alone")});
    py::str restructured = python::join(
        {count_text(roots), py::str(roots == 1 ? " restructured module" : " restructured modules")});
    if (inside == 0) return python::join({restructured, py::str(" left alone")});
    return python::join(
        {restructured, py::str(" and "), count_text(inside), py::str(" inside them left alone")});
}

py::str with_left_alone(const py::str &text, const MatchPrompt &prompt) {
    py::str alone = left_alone_text(prompt);
    // An empty left-alone part returns the text unchanged, so no dangling "; " is added.
    if (python::len(alone) == 0) return text;
    return python::join({text, py::str("; "), alone});
}

// The ids of the targets, each once, in tree order.
py::list target_ids(const RunState &state, const MatchPrompt &prompt) {
    py::list ids;
    for (Py_ssize_t entry : prompt.targets) ids.append(entry_id(state, entry));
    // dedupe_list drops repeated ids, so the appends in apply_to_targets add each id at most once.
    return py::list(dedupe_list(ids));
}

// `values` with the ids of `drop` left out, in their order.
py::list without_ids(const py::list &values, const py::set &drop) {
    py::list kept;
    for (py::handle value : values) {
        // PySet_Contains returns 1 when found, 0 when not, and -1 on error (an unhashable value,
        // say); the error becomes a Python exception.
        const int found = PySet_Contains(drop.ptr(), value.ptr());
        if (found < 0) throw py::error_already_set();
        if (!found) kept.append(value);
    }
    return kept;
}

// Every target gets the mode's id rule (appended, in tree order, where it
// has none) and loses one of the other mode; or, without a mode, loses its
// id rules. Each of the two id lists is read once and written once.
void apply_to_targets(const RunState &state, const MatchPrompt &prompt, const char *mode) {
    py::list ids = target_ids(state, prompt);
    py::set targets(ids);
    // Both lists are read and deduplicated before either is written, so the two writes at the end
    // start from one consistent reading.
    py::list ramulate(dedupe_list(read_selection(kGetIdsRamulate)));
    py::list track(dedupe_list(read_selection(kGetIdsTrack)));
    if (mode == nullptr) {
        ramulate = without_ids(ramulate, targets);
        track = without_ids(track, targets);
    } else {
        // Any mode other than "ramulated" counts as tracked here.
        const bool ramulated = std::string(mode) == "ramulated";
        py::list &gains = ramulated ? ramulate : track;
        py::list &loses = ramulated ? track : ramulate;
        // Membership is tested against the gaining list as it was read, not as it grows; ids has
        // no repeats, so no id is appended twice.
        py::set had(gains);
        for (py::handle id : ids) {
            const int found = PySet_Contains(had.ptr(), id.ptr());
            if (found < 0) throw py::error_already_set();
            if (!found) gains.append(id);
        }
        // An id that was in both lists before ends up only in the gaining one.
        loses = without_ids(loses, targets);
    }
    write_selection(kSetIdsRamulate, ramulate);
    write_selection(kSetIdsTrack, track);
}

// How many modules the targets' id rules reach with this pass's modes.
Py_ssize_t targets_reach(const RunState &state, const MatchPrompt &prompt) {
    Py_ssize_t reached = 0;
    for (Py_ssize_t entry : prompt.targets) reached += state.modes->reached_by_id(static_cast<size_t>(entry));
    return reached;
}

void choose(RunState &state, const char *mode) {
    const MatchPrompt &prompt = state.match_prompt;
    RulesBefore before;
    // Clearing is measured before the lists change, because afterwards the targets have no id
    // rules left to reach through. A set mode is measured after refresh_modes; -1 marks its reach
    // as not yet known.
    const Py_ssize_t reached_before = mode == nullptr ? targets_reach(state, prompt) : -1;
    apply_to_targets(state, prompt, mode);
    py::str done = mode == nullptr
                       ? python::join({py::str("cleared the id rules of "), matching_text(prompt)})
                       : rule_text(mode, false, matching_text(prompt));
    // A false record means the lists came out as they were, so the message says nothing changed
    // and leaves out the reach.
    if (!before.record(state.history, done)) {
        state.status_message =
            with_left_alone(python::join({done, py::str(mode == nullptr ? ": none had one, nothing changed"
                                                                        : ": set already, nothing changed")}),
                            prompt);
        return;
    }
    Py_ssize_t reached = reached_before;
    if (mode != nullptr) {
        // The modes are worked out again from the lists just written, so targets_reach counts with
        // the new rules.
        refresh_modes(state);
        reached = targets_reach(state, prompt);
    }
    state.status_message = with_left_alone(with_reach(done, reached), prompt);
}

void close_prompt(RunState &state) {
    state.match_prompt.open = false;
    // Clearing the targets along with open keeps no row indices past the prompt.
    state.match_prompt.targets.clear();
}

}  // namespace

void open_match_prompt(RunState &state) {
    const py::str pattern = state.search.kept;
    // An empty kept pattern means no search was kept.
    if (python::len(pattern) == 0) {
        state.status_message =
            py::str("no kept search: / a pattern, Enter keeps it, then * acts on every module it matches");
        return;
    }
    const SearchMatches &matches = kept_matches(state);
    if (matches.count() == 0) {
        state.status_message = no_match_status(pattern);
        return;
    }
    MatchPrompt prompt;
    prompt.pattern = pattern;
    for (Py_ssize_t k = 0; k < matches.count(); ++k) {
        const size_t entry = matches.at(k);
        const EntryTable::Row &row = state.table->row(entry);
        // A row that is a restructured root counts only as restructured, even when it also lies
        // inside one, because the checks run in this order.
        if (row.is_replaced_root)
            ++prompt.restructured;
        else if (row.in_replaced)
            ++prompt.inside_restructured;
        else
            prompt.targets.push_back(static_cast<Py_ssize_t>(entry));
    }
    // When every match is left alone, the prompt does not open and only the reason is shown.
    if (prompt.targets.empty()) {
        state.status_message =
            python::join({py::str("every module matching "), quoted(pattern),
                          py::str(" will be restructured or lies inside one: its id won't exist at training "
                                  "time, so P/T targets it by type")});
        return;
    }
    py::str alone = left_alone_text(prompt);
    state.status_message = python::join(
        {count_text(static_cast<Py_ssize_t>(prompt.targets.size())),
         py::str(prompt.targets.size() == 1 ? " module matches " : " modules match "), quoted(pattern),
         python::len(alone) > 0 ? python::join({py::str(" ("), alone, py::str(")")}) : py::str(""),
         py::str(": p ramulate \u00b7 t track \u00b7 x clear their id rules \u00b7 any other key cancels")});
    // open is set on the local prompt, which is then moved in whole, so each early return above
    // leaves state.match_prompt as it was.
    prompt.open = true;
    state.match_prompt = std::move(prompt);
}

void handle_match_prompt_key(RunState &state, const py::str &key) {
    if (python::text_is(key, "p"))
        choose(state, "ramulated");
    else if (python::text_is(key, "t"))
        choose(state, "tracked");
    else if (python::text_is(key, "x"))
        choose(state, nullptr);
    else
        state.status_message = py::str("* cancelled: no rule changed");
    // The prompt closes after any key, whether it chose or cancelled.
    close_prompt(state);
}

void cancel_match_prompt(RunState &state) { close_prompt(state); }

}  // namespace rai::cfg
