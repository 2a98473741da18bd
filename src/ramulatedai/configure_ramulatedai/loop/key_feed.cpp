/*
 * Turns the reader's raw keys into single typed keys and whole pastes. next_key queues decoded
 * keys in ahead_ and holds a key cut short in unfinished_ until more bytes finish it. next reads
 * from that queue and gathers everything between the paste marks into pasted_. Because pasting_
 * and pasted_ last across calls, a paste interrupted by a redraw picks up again on the next call.
 */
#include "key_feed.h"

#include "../terminal/keys.h"
#include "../terminal/styled.h"
#include "line_edit.h"

namespace rai::cfg {

namespace {

// The marks a terminal sends around pasted text once asked to.
const char kPasteStart[] = "\x1b[200~";
const char kPasteEnd[] = "\x1b[201~";

}  // namespace

std::optional<py::str> KeyFeed::next_key(bool seen_waiting) {
    while (ahead_.empty()) {
        KeysOf keys;
        // A cut-short key is taken as it stands only when the caller has not just seen a key
        // waiting and waiting_ reports none; otherwise the reader is asked for the bytes that
        // finish it.
        if (!unfinished_.empty() && !seen_waiting && !waiting_()) {
            // Nothing came at once to finish it: it is what arrived.
            keys = keys_finished(unfinished_);
        } else {
            std::optional<py::str> key = read_(seen_waiting, pasting_);
            if (!key) return std::nullopt;
            keys = unfinished_.empty() ? keys_of(*key) : keys_continued(unfinished_, *key);
        }
        // The caller's hint holds only for the first round; later rounds must ask waiting_
        // themselves.
        seen_waiting = false;
        ahead_.insert(ahead_.end(), keys.keys.begin(), keys.keys.end());
        unfinished_ = std::move(keys.unfinished);
    }
    py::str key = std::move(ahead_.front());
    ahead_.pop_front();
    return key;
}

std::optional<TypedInput> KeyFeed::next(bool seen_waiting) {
    while (true) {
        std::optional<py::str> key = next_key(seen_waiting);
        if (!key) return std::nullopt;
        seen_waiting = false;
        if (pasting_) {
            if (python::text_is(*key, kPasteEnd)) {
                pasting_ = false;
                py::str text = str_of(pasted_);
                pasted_.clear();
                return TypedInput{text, true};
            }
            // Only single typed characters are kept from a paste, so control keys and escape
            // sequences inside it are dropped.
            if (is_typed_character(*key)) pasted_.push_back(PyUnicode_READ_CHAR(key->ptr(), 0));
            continue;
        }
        if (python::text_is(*key, kPasteStart)) {
            pasting_ = true;
            continue;
        }
        if (python::text_is(*key, "\x03")) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
        return TypedInput{*key, false};
    }
}

}  // namespace rai::cfg
