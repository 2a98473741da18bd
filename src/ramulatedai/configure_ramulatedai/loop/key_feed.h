// What a configuration run takes from its key reader, one step at a time:
// a key, as if it had been typed on its own, or the whole text of a paste.
//
// The reader's keys stay as the reader gives them; the feed makes of them
// what was typed. An Escape that the reader took together with the bytes
// after it is Escape and then those keys, in order (keys_of); a key whose
// bytes such a pair cut short is finished from the key that follows at
// once. The keys between a paste's start and end marks (bracketed paste)
// are its text: its characters, every control character and escape
// sequence left out, so that nothing pasted acts as a key.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

struct TypedInput {
    py::str text;
    bool pasted = false;
};

class KeyFeed {
  public:
    // The reader's next key, or nothing when the frame is to be drawn anew
    // first. `seen_waiting`: the caller has just seen a key waiting;
    // `in_paste`: the key belongs to a paste that is arriving.
    using Read = std::function<std::optional<py::str>(bool seen_waiting, bool in_paste)>;
    // Is a key of the reader already waiting? False where that cannot be
    // told (a reader bound in the module's one's place).
    using Waiting = std::function<bool()>;

    KeyFeed(Read read, Waiting waiting) : read_(std::move(read)), waiting_(std::move(waiting)) {}

    // The next key or paste; nothing when the frame is to be drawn anew
    // first (a paste then goes on arriving at the next call). Ctrl-C among
    // the keys of an Escape pair raises KeyboardInterrupt, as the reader
    // does for its own.
    std::optional<TypedInput> next(bool seen_waiting = false);
    // Are keys of a key already read still to come, so that next() gives
    // one without waiting?
    bool has_keys_ahead() const { return !ahead_.empty() || !unfinished_.empty(); }

  private:
    // The next key as typed, paste marks among them.
    std::optional<py::str> next_key(bool seen_waiting);

    Read read_;
    Waiting waiting_;
    std::deque<py::str> ahead_;
    std::string unfinished_;
    bool pasting_ = false;
    std::u32string pasted_;
};

}  // namespace rai::cfg
