#include "editor_state.h"

namespace rai::cfg {

namespace {

const char *const kText = "input_buffer";
const char *const kCursor = "cursor_index";

// What the record keeps beside its fields: the line, and which side is
// current. Plain data, so nothing is left to release once the host is gone.
struct Line {
    LineEdit edit;
    bool fields_current = true;  // the fields hold the line's text and cursor
    bool line_current = true;    // the line holds the fields' text and cursor
};

// The record's class: a collections.abc.MutableMapping over the fields,
// built once and kept for the life of the process.
PyObject *&record_class() {
    static PyObject *cls = nullptr;
    return cls;
}

bool is_record(py::handle state) {
    return record_class() != nullptr &&
           Py_TYPE(state.ptr()) == reinterpret_cast<PyTypeObject *>(record_class());
}

py::dict fields_of(py::handle state) { return state.attr("_fields"); }

Line &line_of(py::handle state) {
    py::object capsule = state.attr("_line");
    void *pointer = PyCapsule_GetPointer(capsule.ptr(), "editor line");
    if (pointer == nullptr) throw py::error_already_set();
    return *static_cast<Line *>(pointer);
}

bool is_text_field(py::handle key) { return python::text_is(key, kText) || python::text_is(key, kCursor); }

// The fields, with the text field made current first.
py::dict current_fields(py::handle state) {
    py::dict fields = fields_of(state);
    Line &line = line_of(state);
    if (!line.fields_current) {
        fields[kText] = line.edit.text();
        fields[kCursor] = py::int_(line.edit.cursor());
        line.fields_current = true;
    }
    return fields;
}

// Only the text field waits on the line: the others are read and set as
// they are stored, without making a host string of the text.
py::object get_item(py::object self, py::object key) {
    return python::item(is_text_field(key) ? current_fields(self) : fields_of(self), key);
}

void set_item(py::object self, py::object key, py::object value) {
    if (!is_text_field(key)) {
        fields_of(self)[key] = value;
        return;
    }
    // The other half of the text field is made current first: the line is
    // reloaded from both.
    current_fields(self)[key] = value;
    line_of(self).line_current = false;
}

void del_item(py::object self, py::object key) {
    py::dict fields = current_fields(self);
    if (PyDict_DelItem(fields.ptr(), key.ptr()) != 0) throw py::error_already_set();
}

py::object iterate(py::object self) { return python::steal(PyObject_GetIter(fields_of(self).ptr())); }

Py_ssize_t length(py::object self) { return python::len(fields_of(self)); }

py::object represent(py::object self) { return py::repr(current_fields(self)); }

py::object build_record_class() {
    py::object mapping = py::module_::import("collections.abc").attr("MutableMapping");
    py::dict body;
    body["__slots__"] = py::make_tuple("_fields", "_line");
    body["__module__"] = py::str("ramulatedai.configure_ramulatedai");
    body["__qualname__"] = py::str("EditorState");
    body["__doc__"] = py::str("The fields of an open inline editor.");
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        py::str("EditorState"), py::make_tuple(mapping), body);
    auto method = [&](const char *name, auto function) {
        cls.attr(name) = py::cpp_function(function, py::name(name), py::is_method(cls));
    };
    method("__getitem__", &get_item);
    method("__setitem__", &set_item);
    method("__delitem__", &del_item);
    method("__iter__", &iterate);
    method("__len__", &length);
    method("__repr__", &represent);
    // The methods are set after the class was made, so the class still
    // counts them as missing.
    cls.attr("__abstractmethods__") = py::reinterpret_steal<py::object>(PyFrozenSet_New(nullptr));
    return cls;
}

}  // namespace

py::object new_editor_state(std::initializer_list<std::pair<const char *, py::object>> fields) {
    if (record_class() == nullptr) record_class() = build_record_class().release().ptr();
    py::object cls = py::reinterpret_borrow<py::object>(record_class());
    py::object state = cls.attr("__new__")(cls);
    py::dict values;
    for (const auto &[name, value] : fields) values[name] = value;
    auto *line = new Line;
    PyObject *capsule = PyCapsule_New(line, "editor line", [](PyObject *c) {
        delete static_cast<Line *>(PyCapsule_GetPointer(c, "editor line"));
    });
    if (capsule == nullptr) {
        delete line;
        throw py::error_already_set();
    }
    state.attr("_line") = py::reinterpret_steal<py::object>(capsule);
    state.attr("_fields") = values;
    line->line_current = false;
    return state;
}

py::object state_field(py::handle state, const char *name) {
    if (is_record(state)) return get_item(py::reinterpret_borrow<py::object>(state), py::str(name));
    return python::item(state, name);
}

void set_state_field(py::handle state, const char *name, py::handle value) {
    if (is_record(state))
        return set_item(py::reinterpret_borrow<py::object>(state), py::str(name),
                        py::reinterpret_borrow<py::object>(value));
    if (PyObject_SetItem(state.ptr(), py::str(name).ptr(), value.ptr()) != 0) throw py::error_already_set();
}

namespace detail {

LineEdit *record_line(py::handle state, bool changing) {
    if (!is_record(state)) return nullptr;
    Line &line = line_of(state);
    if (!line.line_current) {
        py::dict fields = fields_of(state);
        line.edit.assign(python::item(fields, kText), py::cast<Py_ssize_t>(python::item(fields, kCursor)));
        line.line_current = true;
    }
    if (changing) line.fields_current = false;
    return &line.edit;
}

void store_line(py::handle state, const LineEdit &line) {
    set_state_field(state, kText, line.text());
    set_state_field(state, kCursor, py::int_(line.cursor()));
}

}  // namespace detail

}  // namespace rai::cfg
