// The clean-up walk over a trained model's module tree.
//
// The walk goes depth first through the children of containers and the
// modules held in attributes, assigns each one back in its converted form and
// wraps every module whose class is named NRVLayer. It records the path of
// every member it enters in the caller's converted_list, and keeps the modules
// on the current path so that a member leading back to one of them is not
// entered again.
//
// A walk converts all or nothing: it notes every member it assigns, and when
// anything fails (a layer it cannot convert, an error of the model or of the
// configuration object), it puts each member back as it was before passing
// the error on, so the model is left exactly as it was.
#include "walk.h"

#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <unordered_set>
#include <vector>

#include "../_py/output.h"
#include "../_py/shown_text.h"
#include "layer_check.h"

namespace rai::clean {

namespace python = rai::python;

namespace {

const char *const kDuplicateNote =
    "this is only being called because something in your model is pointed to twice by two different "
    "variables.  Highest thing on the list is one of the duplicates";

// One diagnostic line on the interpreter's sys.stdout, where print would
// write it (this module binds no sys of its own). The paths, class names and
// printed forms it names come from the model: each goes through quoted.
void print_line(py::handle text) {
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    if (out == nullptr || out == Py_None) return;
    python::Output(out).line(text);
}

bool extra_verbose() { return python::truth(python::nvc().attr("get_extra_verbose")()); }

py::object class_name(py::handle obj) {
    return py::handle(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))).attr("__name__");
}

// What a diagnostic shows in place of a text of `obj` that cannot be made (a
// printed form whose __repr__ raises): a diagnostic never decides whether
// the conversion succeeds. The class is named as the interpreter names it,
// which no Python code can make fail.
py::str unmade(py::handle obj, const py::error_already_set &e) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    py::object name;
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        name = py::reinterpret_borrow<py::object>(reinterpret_cast<PyHeapTypeObject *>(type)->ht_name);
    } else {
        const char *dot = std::strrchr(type->tp_name, '.');
        name = py::str(dot ? dot + 1 : type->tp_name);
    }
    py::object error = py::handle(reinterpret_cast<PyObject *>(Py_TYPE(e.value().ptr()))).attr("__name__");
    PyObject *why = PyObject_Str(e.value().ptr());
    py::list parts;
    parts.append(py::str("<"));
    parts.append(python::shown_text(name));
    parts.append(py::str(": repr failed: "));
    parts.append(python::shown_text(error));
    if (why != nullptr) {
        parts.append(py::str(": "));
        parts.append(python::shown_text(python::steal(why)));
    } else {
        PyErr_Clear();
    }
    parts.append(py::str(">"));
    return py::str("").attr("join")(parts);
}

// A text from the model or its caller (a path, a class name, a printed
// form, the depth) as a diagnostic gives it. One of printable characters
// only goes out as it is, so the ordinary lines read as they always have;
// one that holds a line feed or any other character the shown form escapes
// (a printed form that spans lines, a forged name) goes out quoted whole, so
// that nothing in it starts a line of its own or passes for the words
// around it.
py::object quoted(py::handle obj, const std::function<py::object()> &text) {
    try {
        py::object made = text();
        if (!python::needs_showing(made)) return made;
        return py::repr(made);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return unmade(obj, e);
    }
}

py::object quoted_text(py::handle text) {
    return quoted(text, [&] { return python::str(text); });
}

bool str_equals(py::handle obj, const char *text) {
    return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

bool is_nrv_layer(py::handle obj) { return str_equals(class_name(obj), "NRVLayer"); }

bool unequal(py::handle a, py::handle b) {
    return python::truth(python::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

bool contains(py::handle collection, py::handle value) {
    int found = PySequence_Contains(collection.ptr(), value.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

void append(py::handle list, py::handle value) {
    if (PyList_Check(list.ptr())) {
        if (PyList_Append(list.ptr(), value.ptr()) != 0) throw py::error_already_set();
    } else {
        list.attr("append")(value);
    }
}

bool derives_from(py::handle obj, py::handle cls) {
    return PyType_Check(cls.ptr()) &&
           PyType_IsSubtype(Py_TYPE(obj.ptr()), reinterpret_cast<PyTypeObject *>(cls.ptr()));
}

// The modules on the path from where the walk started down to the step being
// walked, by identity.
class Path {
  public:
    bool holds(py::handle obj) const { return on_path_.count(obj.ptr()) != 0; }

    class Entry {
      public:
        Entry(Path &path, py::handle obj) : path_(path), obj_(obj.ptr()) {
            added_ = path_.on_path_.insert(obj_).second;
        }
        ~Entry() {
            if (added_) path_.on_path_.erase(obj_);
        }
        Entry(const Entry &) = delete;
        Entry &operator=(const Entry &) = delete;

      private:
        Path &path_;
        PyObject *obj_;
        bool added_ = false;
    };

  private:
    std::unordered_set<PyObject *> on_path_;
};

// The members a walk has assigned, with what each held before, so that a
// failed walk can put them back, last first.
class Changes {
  public:
    void assign(py::handle target, py::handle name, py::handle value) {
        std::optional<py::object> before = python::getattr_opt(target, name);
        if (PyObject_SetAttr(target.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
        done_.push_back({py::reinterpret_borrow<py::object>(target), py::reinterpret_borrow<py::object>(name),
                         std::move(before)});
    }

    // Puts every member back; the pending error (the walk's own) is kept.
    void undo() noexcept {
        for (auto change = done_.rbegin(); change != done_.rend(); ++change) {
            int failed = change->before ? PyObject_SetAttr(change->target.ptr(), change->name.ptr(),
                                                           change->before->ptr())
                                        : PyObject_DelAttr(change->target.ptr(), change->name.ptr());
            if (failed != 0) PyErr_Clear();
        }
        done_.clear();
    }

  private:
    struct Change {
        py::object target;
        py::object name;
        std::optional<py::object> before;
    };
    std::vector<Change> done_;
};

struct Walk {
    Path path;
    Changes changes;
};

// The path as a refusal shows it: the root is the model itself.
py::object shown_path(py::handle path) {
    if (PyUnicode_Check(path.ptr()) && PyUnicode_GET_LENGTH(path.ptr()) == 0)
        return py::str("the model itself");
    return python::join({py::str("the layer at "), python::shown_text(python::str(path))});
}

// Refuses, naming it, a layer the converted layer could not evaluate.
void check_convertible(py::handle layer, py::handle path) {
    std::optional<Unconvertible> problem = why_unconvertible(layer);
    if (!problem) return;
    py::object text = python::join(
        {py::str("cannot convert "), shown_path(path), py::str(" (NRVLayer): "), py::str(problem->reason)});
    PyErr_SetObject(problem->error_type, text.ptr());
    throw py::error_already_set();
}

// A converted layer around `layer`, built once the layer is known to be convertible.
py::object converted(py::handle layer, py::handle path) {
    check_convertible(layer, path);
    return make_module(py::reinterpret_borrow<py::object>(layer));
}

void note_back_reference(py::handle sub_name) {
    if (extra_verbose())
        print_line(python::join({py::str("Not entering "), quoted_text(sub_name),
                                 py::str(": it leads back to a module that holds it")}));
}

py::object step(py::object net, py::object depth, py::object name_so_far, py::object converted_list,
                Walk &walk);

py::object next_depth(py::handle depth) {
    return python::steal(PyNumber_Add(depth.ptr(), py::int_(1).ptr()));
}

// Children of a container, in the order named_children() gives them.
void walk_children(py::handle net, py::handle depth, py::handle name_so_far, py::handle converted_list,
                   Walk &walk) {
    py::object children = net.attr("named_children")();
    for (py::handle pair : children) {
        py::object submodule_id = pair[py::int_(0)];
        py::object child = net.attr("get_submodule")(submodule_id);
        py::object child_path = python::join({name_so_far, py::str("["), submodule_id, py::str("]")});
        if (unequal(child, net)) {
            if (walk.path.holds(child)) {
                note_back_reference(child_path);
            } else {
                append(converted_list, child_path);
                py::object result = step(child, next_depth(depth), child_path,
                                         py::reinterpret_borrow<py::object>(converted_list), walk);
                walk.changes.assign(net, submodule_id, result);
            }
        }
        py::object now = net.attr("get_submodule")(submodule_id);
        if (is_nrv_layer(now))
            walk.changes.assign(
                net, submodule_id,
                converted(get_pretrained_nrv_var(py::reinterpret_borrow<py::object>(net), submodule_id),
                          child_path));
    }
}

// Members named by __dir__(), skipping properties, unreadable members,
// "device" and "dtype", the paths not to save and, at the root, paths
// already recorded.
void walk_members(py::handle net, py::handle all_members, py::handle depth, py::handle name_so_far,
                  py::handle converted_list, Walk &walk) {
    bool at_root = str_equals(name_so_far, "");
    py::handle net_class(reinterpret_cast<PyObject *>(Py_TYPE(net.ptr())));
    py::object module_class = python::ns("nn").attr("Module");
    py::str dot(".");

    for (py::handle member : all_members) {
        py::object on_class = python::getattr_or_none(net_class, member);
        int is_property = PyObject_IsInstance(on_class.ptr(), reinterpret_cast<PyObject *>(&PyProperty_Type));
        if (is_property < 0) throw py::error_already_set();
        if (is_property) continue;

        PyObject *value = PyObject_GetAttr(net.ptr(), member.ptr());
        if (value == nullptr) {
            // A missing member reads as none; a member whose read fails is skipped.
            bool missing = PyErr_ExceptionMatches(PyExc_AttributeError);
            if (!missing && !PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            if (!missing) continue;
        } else {
            Py_DECREF(value);
        }

        py::object sub_name = python::join({name_so_far, dot, member});
        if (str_equals(member, "device") || str_equals(member, "dtype")) continue;
        if (contains(python::nvc().attr("get_module_names_to_not_save")(), sub_name)) continue;
        if (at_root && contains(converted_list, sub_name)) {
            if (extra_verbose())
                print_line(
                    python::join({py::str("Skipping "), quoted_text(sub_name), py::str(" during save")}));
            continue;
        }

        py::object current = python::getattr_or_none(net, member);
        int is_module = PyObject_IsInstance(current.ptr(), module_class.ptr());
        if (is_module < 0) throw py::error_already_set();
        if (is_module || str_equals(member, "layer_array")) {
            append(converted_list, sub_name);
            if (unequal(current, net)) {
                if (walk.path.holds(current)) {
                    note_back_reference(sub_name);
                } else {
                    py::object result = step(current, next_depth(depth), sub_name,
                                             py::reinterpret_borrow<py::object>(converted_list), walk);
                    walk.changes.assign(net, member, result);
                }
            }
        }

        py::object now = python::getattr_or_none(net, member);
        if (is_nrv_layer(now))
            walk.changes.assign(net, member,
                                converted(get_pretrained_nrv_attr(py::reinterpret_borrow<py::object>(net),
                                                                  py::reinterpret_borrow<py::object>(member)),
                                          sub_name));
    }
}

py::object step(py::object net, py::object depth, py::object name_so_far, py::object converted_list,
                Walk &walk) {
    python::RecursionGuard guard(" while converting a model");

    if (extra_verbose()) {
        py::str prefix("CL calling convert on ");
        py::object shown = quoted_text(depth);
        print_line(python::join({prefix, quoted_text(net), py::str(" depth "), shown}));
        print_line(python::join({prefix, quoted_text(name_so_far), py::str(": "),
                                 quoted(net, [&] { return python::str(class_name(net)); }),
                                 py::str(", depth "), shown}));
    }

    if (reinterpret_cast<PyObject *>(Py_TYPE(net.ptr())) == python::ns("ModuleType").ptr()) {
        if (extra_verbose()) print_line(py::str(kDuplicateNote));
        return net;
    }

    py::object all_members = net.attr("__dir__")();
    // Refused before the walk enters it: what it holds would fail the walk
    // or the converted layer.
    if (is_nrv_layer(net)) check_convertible(net, name_so_far);
    Path::Entry entry(walk.path, net);

    py::object nn = python::ns("nn");
    if (derives_from(net, nn.attr("Sequential")) || derives_from(net, nn.attr("ModuleList")) ||
        PyList_Check(net.ptr())) {
        walk_children(net, depth, name_so_far, converted_list, walk);
    } else if (contains(python::nvc().attr("get_modules_to_track")(),
                        reinterpret_cast<PyObject *>(Py_TYPE(net.ptr())))) {
        return net;
    } else {
        walk_members(net, all_members, depth, name_so_far, converted_list, walk);
    }

    if (is_nrv_layer(net)) return converted(net, name_so_far);
    return net;
}

// A whole walk from `net`: all converted, or on any error all put back.
py::object walk_from(py::object net, py::object depth, py::object name_so_far, py::object converted_list) {
    Walk walk;
    try {
        return step(std::move(net), std::move(depth), std::move(name_so_far), std::move(converted_list),
                    walk);
    } catch (...) {
        walk.changes.undo();
        throw;
    }
}

}  // namespace

py::object get_pretrained_nrv_attr(py::object pretrained_dendrite, py::object member) {
    if (python::is_none(pretrained_dendrite)) return py::none();
    return python::steal(PyObject_GetAttr(pretrained_dendrite.ptr(), member.ptr()));
}

py::object get_pretrained_nrv_var(py::object pretrained_dendrite, py::object submodule_id) {
    if (python::is_none(pretrained_dendrite)) return py::none();
    return pretrained_dendrite.attr("get_submodule")(submodule_id);
}

py::object make_module(py::object module) { return python::ns("ModuleType")(module); }

py::object refresh_nrv(py::object net, py::object depth, py::object name_so_far, py::object converted_list) {
    return walk_from(std::move(net), std::move(depth), std::move(name_so_far), std::move(converted_list));
}

py::object refresh_net(py::object pretrained_dendrite) {
    return walk_from(std::move(pretrained_dendrite), py::int_(0), py::str(""), py::list());
}

}  // namespace rai::clean
