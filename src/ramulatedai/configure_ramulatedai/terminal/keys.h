// Key predicates and the raw single-key reader.
#pragma once

#include <string>
#include <vector>

#include "../../_py/py.h"

namespace rai::cfg {

namespace py = pybind11;

py::object is_up_key(py::object key);
py::object is_down_key(py::object key);
py::object is_left_key(py::object key);
py::object is_right_key(py::object key);
py::object is_page_up_key(py::object key);
py::object is_page_down_key(py::object key);
py::object is_delete_key(py::object key);
py::object is_enter_key(py::object key);
py::object is_tab_key(py::object key);
py::object is_select_key(py::object key);
py::object is_home_key(py::object key);
py::object is_end_key(py::object key);

// Does `key` have the role that `predicate` (one of the above) names?
inline bool key_is(py::object (*predicate)(py::object), py::handle key) {
    return python::truth(predicate(py::reinterpret_borrow<py::object>(key)));
}

py::object read_single_key();

// The keys that one key of the reader stands for, in order.
//
// The reader takes Escape and the bytes that follow it at once as one key,
// as a terminal sends Alt with a key. No key of this UI is such an Alt
// combination, so Escape followed by anything but the start of a CSI or
// SS3 sequence ("[" or "O" with more after it) stands for Escape and then
// the keys of the bytes after it, read as the reader reads bytes that
// arrive together; Ctrl-C among them is the key "\x03" (the reader raises
// for it instead). Where those bytes end in the middle of a key (a
// character of several bytes, or a sequence after its "O"), its bytes are
// left `unfinished`, for the bytes that follow to finish. Every other key
// stands for itself.
struct KeysOf {
    std::vector<py::str> keys;
    std::string unfinished;
};
KeysOf keys_of(const py::str &key);
// `unfinished` with `next`, the reader's following key: when that is one
// more byte of the key, the keys of them together (which may be unfinished
// again); otherwise the keys of `unfinished` as far as it got (as the reader
// gives a key whose bytes stopped coming), then those of `next`.
KeysOf keys_continued(const std::string &unfinished, const py::str &next);
// The keys of `unfinished` when no byte follows it.
KeysOf keys_finished(const std::string &unfinished);

// The module's own reader as bound at load, so that a run can tell it from a
// reader bound in its place (which does its own waiting).
void remember_module_key_reader(py::handle reader);
bool is_module_key_reader(py::handle reader);

// Is a key already waiting on descriptor `fd` (typed, or left over from the
// bytes of the last one)?
bool key_is_waiting(const py::object &fd);
// Wait, without a time-out, until a key can be read on `fd` (true) or the
// descriptor `wake` becomes readable first (false).
bool wait_for_key_or(const py::object &fd, const py::object &wake);
// What waits on `fd` inside a paste that is arriving. The byte Ctrl-C
// sends, with more input behind it, is pasted text: it is taken (read and
// dropped). One with nothing behind it is the user's Ctrl-C, left to be
// read as a key, as is every other byte.
enum class PastedByte { none, interrupt_taken, waiting };
PastedByte take_pasted_interrupt(const py::object &fd);

}  // namespace rai::cfg
