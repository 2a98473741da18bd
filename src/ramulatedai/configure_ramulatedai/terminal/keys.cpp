#include "keys.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "attributes.h"
#include "session.h"

namespace rai::cfg {

namespace {

// Keys are short: compare them as code-point strings.
bool key_text(py::handle key, std::u32string &out) {
    if (!PyUnicode_Check(key.ptr())) return false;
    Py_ssize_t n = PyUnicode_GetLength(key.ptr());
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_ReadChar(key.ptr(), i);
    return true;
}

bool starts_with(const std::u32string &s, const std::u32string &prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::u32string &s, char32_t last) { return !s.empty() && s.back() == last; }

// Keys that name their role by a final letter (the arrows, Home and End):
// CSI with that letter whatever parameters stand before it (a modifier), or
// the exact SS3 form.
bool final_letter_key(const std::u32string &k, char32_t letter) {
    if (!starts_with(k, U"\x1b")) return false;
    if (k == std::u32string(U"\x1bO") + letter) return true;
    return starts_with(k, U"\x1b[") && ends_with(k, letter);
}

bool arrow(py::handle key, char32_t alias, char32_t letter) {
    std::u32string k;
    if (!key_text(key, k)) return false;
    if (alias != 0 && k.size() == 1 && k[0] == alias) return true;
    return final_letter_key(k, letter);
}

// Keys that name their role by a number: CSI, the number, optional
// modifier parameters after ";", then "~". The number must be the whole
// first parameter: "\x1b[15~" (F5) is not Home and "\x1b[33~" is not Delete.
bool numbered_key(const std::u32string &k, const char32_t *number) {
    if (!starts_with(k, U"\x1b[") || !ends_with(k, U'~')) return false;
    const std::u32string first = k.substr(2, k.find_first_of(U";~", 2) - 2);
    return first == number;
}

bool numbered_one_of(const std::u32string &k, std::initializer_list<const char32_t *> numbers) {
    for (const char32_t *number : numbers)
        if (numbered_key(k, number)) return true;
    return false;
}

bool tilde_key(py::handle key, std::initializer_list<const char32_t *> numbers) {
    std::u32string k;
    return key_text(key, k) && numbered_one_of(k, numbers);
}

// Home and End: a final letter (CSI H or F, SS3 H or F) or a number (1 or 7
// for Home, 4 or 8 for End), as the terminals in use send them.
bool line_end_key(py::handle key, char32_t letter, std::initializer_list<const char32_t *> numbers) {
    std::u32string k;
    return key_text(key, k) && (final_letter_key(k, letter) || numbered_one_of(k, numbers));
}

bool equals_one_of(py::handle key, std::initializer_list<char32_t> chars) {
    std::u32string k;
    if (!key_text(key, k) || k.size() != 1) return false;
    for (char32_t c : chars)
        if (k[0] == c) return true;
    return false;
}

py::bool_ answer(bool value) { return py::bool_(value); }

}  // namespace

py::object is_up_key(py::object key) { return answer(arrow(key, U'k', U'A')); }
py::object is_down_key(py::object key) { return answer(arrow(key, U'j', U'B')); }
py::object is_left_key(py::object key) { return answer(arrow(key, 0, U'D')); }
py::object is_right_key(py::object key) { return answer(arrow(key, 0, U'C')); }
py::object is_page_up_key(py::object key) { return answer(tilde_key(key, {U"5"})); }
py::object is_page_down_key(py::object key) { return answer(tilde_key(key, {U"6"})); }
py::object is_delete_key(py::object key) { return answer(tilde_key(key, {U"3"})); }
py::object is_enter_key(py::object key) { return answer(equals_one_of(key, {U'\r', U'\n'})); }
py::object is_tab_key(py::object key) { return answer(equals_one_of(key, {U'\t'})); }
py::object is_select_key(py::object key) { return answer(equals_one_of(key, {U' ', U'\r', U'\n'})); }
py::object is_home_key(py::object key) { return answer(line_end_key(key, U'H', {U"1", U"7"})); }
py::object is_end_key(py::object key) { return answer(line_end_key(key, U'F', {U"4", U"8"})); }

// ---------------------------------------------------------------------------
// The raw single-key reader.

namespace {

constexpr double kAfterEscape = 0.05;       // the byte after Escape
constexpr double kAfterIntroducer = 0.15;   // the byte after "[" or "O" in second place
constexpr double kSequenceByte = 0.01;      // every further byte of a sequence
constexpr double kUtf8Continuation = 0.05;  // the rest of a multi-byte character

// Bytes read from standard input that belong to later keys (the tail of an
// invalid UTF-8 sequence), with the descriptor they came from.
struct Pushback {
    std::string bytes;
    long descriptor = -1;
};

Pushback &pushback() {
    static Pushback state;
    return state;
}

// The descriptors of `watched` that select finds readable within `timeout`
// (None: no time-out).
py::object readable(const py::list &watched, const py::object &timeout) {
    py::object ready = terminal_call(
        [&] { return python::ns("select").attr("select")(watched, py::list(), py::list(), timeout); });
    py::object first;
    int parts = 0;
    for (py::handle part : ready) {
        if (parts == 0) first = py::reinterpret_borrow<py::object>(part);
        ++parts;
    }
    if (parts != 3) python::raise(PyExc_ValueError, "select returned an unexpected result");
    return first;
}

class KeyInput {
  public:
    explicit KeyInput(py::object fd) : fd_(std::move(fd)) {
        long descriptor = PyLong_AsLong(fd_.ptr());
        if (descriptor == -1 && PyErr_Occurred()) PyErr_Clear();
        if (pushback().descriptor != descriptor) {
            pushback().bytes.clear();
            pushback().descriptor = descriptor;
        }
    }

    // One byte, or -1 at end of input.
    int read_byte() {
        std::string &pending = pushback().bytes;
        if (!pending.empty()) {
            int byte = static_cast<unsigned char>(pending.front());
            pending.erase(0, 1);
            return byte;
        }
        py::object data = terminal_call([&] { return python::ns("os").attr("read")(fd_, 1); });
        if (!PyBytes_Check(data.ptr())) {
            PyObject *as_bytes = PyBytes_FromObject(data.ptr());
            if (as_bytes == nullptr) throw py::error_already_set();
            data = py::reinterpret_steal<py::object>(as_bytes);
        }
        if (PyBytes_GET_SIZE(data.ptr()) == 0) return -1;
        return static_cast<unsigned char>(PyBytes_AS_STRING(data.ptr())[0]);
    }

    // Does input become readable within `seconds`? End of input counts.
    bool wait(double seconds) {
        if (!pushback().bytes.empty()) return true;
        py::list watched;
        watched.append(fd_);
        return python::len(readable(watched, py::float_(seconds))) > 0;
    }

    // Which of `fd` and `wake` become readable first, waiting without a
    // time-out: true for a key.
    bool wait_for_key_or(const py::object &wake) {
        if (!pushback().bytes.empty()) return true;
        py::list watched;
        watched.append(fd_);
        if (!python::is_none(wake)) watched.append(wake);
        py::object ready = readable(watched, py::none());
        for (py::handle descriptor : ready) {
            int same = PyObject_RichCompareBool(descriptor.ptr(), fd_.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same == 1) return true;
        }
        return false;
    }

    void unread(const std::string &bytes) { pushback().bytes.insert(0, bytes); }

  private:
    py::object fd_;
};

py::str latin1(const std::string &bytes) {
    PyObject *s = PyUnicode_DecodeLatin1(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

bool ends_sequence(unsigned char byte) {
    return byte == '~' || Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(byte));
}

// Continuation bytes a UTF-8 lead byte announces (0 for anything else).
int utf8_continuations(int lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) return 2;
    if (lead >= 0xF0 && lead <= 0xF4) return 3;
    return 0;
}

bool is_continuation(int byte) { return byte >= 0x80 && byte <= 0xBF; }

// The reading of keys from bytes, over any source of them: the terminal
// (KeyInput), or bytes that have arrived already (ArrivedBytes).

// A character typed in UTF-8 arrives as one key. When the bytes after the lead
// do not complete a valid character, the lead byte is the key (one character
// per byte) and the bytes read after it are kept for the next keys.
template <typename Input>
py::str read_multibyte(Input &input, int lead) {
    const size_t wanted = static_cast<size_t>(utf8_continuations(lead)) + 1;
    std::string sequence(1, static_cast<char>(lead));
    while (sequence.size() < wanted && input.wait(kUtf8Continuation)) {
        int byte = input.read_byte();
        if (byte < 0) break;
        sequence.push_back(static_cast<char>(byte));
        if (!is_continuation(byte)) break;
    }
    if (sequence.size() == wanted && is_continuation(static_cast<unsigned char>(sequence.back()))) {
        PyObject *s =
            PyUnicode_DecodeUTF8(sequence.data(), static_cast<Py_ssize_t>(sequence.size()), "strict");
        if (s != nullptr) return py::reinterpret_steal<py::str>(s);
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    input.unread(sequence.substr(1));
    return latin1(sequence.substr(0, 1));
}

// The rest of a key that begins with Escape, its first byte already read.
template <typename Input>
py::str read_escape_sequence(Input &input) {
    std::string sequence("\x1b");
    if (!input.wait(kAfterEscape)) return latin1(sequence);
    // End of input stops the sequence at the first empty read.
    int byte = input.read_byte();
    if (byte < 0) return latin1(sequence);
    sequence.push_back(static_cast<char>(byte));
    if (byte == '[' || byte == 'O') {
        if (input.wait(kAfterIntroducer)) {
            byte = input.read_byte();
            if (byte < 0) return latin1(sequence);
            sequence.push_back(static_cast<char>(byte));
        }
    }
    while (!ends_sequence(static_cast<unsigned char>(sequence.back())) && input.wait(kSequenceByte)) {
        byte = input.read_byte();
        if (byte < 0) break;
        sequence.push_back(static_cast<char>(byte));
    }
    return latin1(sequence);
}

template <typename Input>
py::object read_key(Input &input) {
    int first = input.read_byte();
    if (first < 0) return py::str("");
    if (first == 0x03) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    if (first == 0x1B) return read_escape_sequence(input);
    if (utf8_continuations(first) > 0) return read_multibyte(input, first);
    return latin1(std::string(1, static_cast<char>(first)));
}

// Bytes that arrived together, read as the terminal's reader reads them:
// each wait finds the next byte there, until they run out.
class ArrivedBytes {
  public:
    explicit ArrivedBytes(std::string bytes) : bytes_(std::move(bytes)) {}

    int read_byte() {
        if (at_ >= bytes_.size()) return -1;
        return static_cast<unsigned char>(bytes_[at_++]);
    }
    bool wait(double) {
        if (at_ < bytes_.size()) return true;
        ran_out_ = true;
        return false;
    }
    void unread(const std::string &bytes) { at_ -= bytes.size(); }

    bool done() const { return at_ >= bytes_.size(); }
    // The next byte (done() false).
    int peek() const { return static_cast<unsigned char>(bytes_[at_]); }
    size_t at() const { return at_; }
    void skip() { ++at_; }
    // Did a key wait for a byte after the last one? Cleared for each key.
    bool ran_out() const { return ran_out_; }
    void start_key() { ran_out_ = false; }
    std::string from(size_t start) const { return bytes_.substr(start); }

  private:
    std::string bytes_;
    size_t at_ = 0;
    bool ran_out_ = false;
};

bool introduces_sequence(int byte) { return byte == '[' || byte == 'O'; }

// The key "\x1b" followed by `second` alone: nothing came after the
// introducer, so no sequence was sent. Escape, then that key.
void escape_then(KeysOf &out, char second) {
    out.keys.push_back(py::str("\x1b"));
    out.keys.push_back(latin1(std::string(1, second)));
}

// The keys of bytes that arrived together, as the reader reads them, except
// that Escape followed by anything but a sequence's introducer is Escape
// and then what follows. With `finished`, no byte is to come after them:
// the last key is taken as far as it got. Otherwise the bytes of a last key
// that ran out before its end are left unfinished.
KeysOf keys_of_arrived(const std::string &bytes, bool finished) {
    KeysOf out;
    ArrivedBytes input(bytes);
    while (!input.done()) {
        const size_t start = input.at();
        const int first = input.peek();
        input.start_key();
        py::str key;
        if (first == 0x03) {
            // The reader raises for it; here it is a key among the others.
            input.skip();
            key = py::str("\x03");
        } else if (first == 0x1B) {
            input.skip();
            const bool sequence =
                start + 1 < bytes.size() && introduces_sequence(static_cast<unsigned char>(bytes[start + 1]));
            key = sequence ? read_escape_sequence(input) : py::str("\x1b");
        } else {
            key = read_key(input);
        }
        if (input.ran_out()) {
            if (!finished) {
                out.unfinished = input.from(start);
                return out;
            }
            if (input.at() - start == 2 && first == 0x1B) {
                escape_then(out, bytes[start + 1]);
                continue;
            }
        }
        out.keys.push_back(key);
    }
    return out;
}

// A key as bytes, one for each character (the reader's Latin-1 reading);
// nothing for a key with a character beyond it, which no reader of bytes
// gave.
std::optional<std::string> key_bytes(const py::str &key) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    std::string bytes;
    bytes.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(key.ptr(), i);
        if (c > 0xFF) return std::nullopt;
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

}  // namespace

py::object read_single_key() {
    py::object fd = python::ns("sys").attr("stdin").attr("fileno")();
    // A run holds the terminal in its own mode from its start to its end.
    if (terminal_held_in_ui_mode(fd)) {
        KeyInput input(fd);
        return read_key(input);
    }
    py::object old_settings = terminal_attributes(fd);
    py::object key;
    try {
        // Raw mode without flushing: keys typed before the call are still
        // waiting in the input queue.
        enter_raw_mode(fd);
        KeyInput input(fd);
        key = read_key(input);
    } catch (...) {
        put_back_attributes(fd, old_settings);
        throw;
    }
    put_back_attributes(fd, old_settings);
    return key;
}

namespace {

// Leaked on purpose, as a module-level object: it must outlive every static
// destructor that could run after the interpreter is gone.
PyObject *&module_key_reader() {
    static PyObject *reader = nullptr;
    return reader;
}

}  // namespace

void remember_module_key_reader(py::handle reader) {
    Py_XINCREF(reader.ptr());
    module_key_reader() = reader.ptr();
}

bool is_module_key_reader(py::handle reader) { return reader.ptr() == module_key_reader(); }

KeysOf keys_of(const py::str &key) {
    KeysOf out;
    std::optional<std::string> bytes;
    if (PyUnicode_GET_LENGTH(key.ptr()) < 2 || PyUnicode_READ_CHAR(key.ptr(), 0) != 0x1B ||
        !(bytes = key_bytes(key))) {
        out.keys.push_back(key);
        return out;
    }
    const char second = (*bytes)[1];
    if (introduces_sequence(static_cast<unsigned char>(second))) {
        if (bytes->size() == 2)
            escape_then(out, second);
        else
            out.keys.push_back(key);
        return out;
    }
    out.keys.push_back(py::str("\x1b"));
    KeysOf rest = keys_of_arrived(bytes->substr(1), false);
    out.keys.insert(out.keys.end(), rest.keys.begin(), rest.keys.end());
    out.unfinished = std::move(rest.unfinished);
    return out;
}

KeysOf keys_finished(const std::string &unfinished) { return keys_of_arrived(unfinished, true); }

KeysOf keys_continued(const std::string &unfinished, const py::str &next) {
    std::optional<std::string> more = key_bytes(next);
    const bool one_more_byte = more && more->size() == 1 && (*more)[0] != '\x1b' &&
                               (utf8_continuations(static_cast<unsigned char>(unfinished[0])) == 0 ||
                                is_continuation(static_cast<unsigned char>((*more)[0])));
    if (one_more_byte) return keys_of_arrived(unfinished + *more, false);
    KeysOf out = keys_finished(unfinished);
    KeysOf after = keys_of(next);
    out.keys.insert(out.keys.end(), after.keys.begin(), after.keys.end());
    out.unfinished = std::move(after.unfinished);
    return out;
}

bool key_is_waiting(const py::object &fd) {
    KeyInput input(fd);
    return input.wait(0.0);
}

bool wait_for_key_or(const py::object &fd, const py::object &wake) {
    KeyInput input(fd);
    return input.wait_for_key_or(wake);
}

PastedByte take_pasted_interrupt(const py::object &fd) {
    KeyInput input(fd);
    if (!input.wait(0.0)) return PastedByte::none;
    // At end of input nothing is taken: the reader gives its empty key.
    const int byte = input.read_byte();
    if (byte < 0) return PastedByte::waiting;
    if (byte == 0x03 && input.wait(0.0)) return PastedByte::interrupt_taken;
    input.unread(std::string(1, static_cast<char>(byte)));
    return PastedByte::waiting;
}

}  // namespace rai::cfg
