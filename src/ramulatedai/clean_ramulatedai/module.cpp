// The clean-up module: its imports, the threading switch, the converted-layer
// class and the walk's functions, bound in the order of the namespace.
#include "../_py/py.h"
#include "members.h"
#include "names.h"
#include "walk.h"
#include "wrapper.h"

namespace py = pybind11;
namespace python = rai::python;
using namespace rai::clean;

namespace {

// Function signatures are turned off when the module is set up, so each of these texts is the
// whole __doc__ of its function.
const char *const kGetPretrainedNrvAttrDoc =
    "Read a member of a layer, or none when there is no layer.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "pretrained_dendrite : object or None\n"
    "    The object to read from; none gives none.\n"
    "member : str\n"
    "    The member's name, read without fallback (a missing member raises AttributeError).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "object\n"
    "    The member's value, or none.\n";

const char *const kGetPretrainedNrvVarDoc =
    "Fetch a submodule of a module, or none when there is no module.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "pretrained_dendrite : torch.nn.Module or None\n"
    "    The module to fetch from; none gives none.\n"
    "submodule_id : str\n"
    "    The submodule's name, as get_submodule takes it.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "torch.nn.Module or None\n"
    "    pretrained_dendrite.get_submodule(submodule_id), or none.\n";

const char *const kMakeModuleDoc =
    "Build a converted layer around a layer.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "module : NRVLayer\n"
    "    The layer to wrap.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "torch.nn.Module\n"
    "    A new instance of the class bound to ModuleType, built with module as its one argument.\n";

const char *const kRefreshNrvDoc =
    "Convert, in place, every NRVLayer reached from one value of a model, depth first.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "net : object\n"
    "    The value to walk, as a rule a torch.nn.Module.\n"
    "depth : int\n"
    "    Its depth below the root (0 at the root); shown by the diagnostics only.\n"
    "name_so_far : str\n"
    "    Its path: empty at the root, parent path + \"[\" + name + \"]\" for a container's child,\n"
    "    parent path + \".\" + name for a member held in an attribute.\n"
    "converted_list : list\n"
    "    The paths recorded so far; the path of every member entered is appended to it.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "object\n"
    "    net itself, or a new converted layer around it when its class is named NRVLayer.\n";

const char *const kRefreshNetDoc =
    "Prepare a trained model for inference: replace every NRVLayer in it by a converted layer.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "pretrained_dendrite : torch.nn.Module\n"
    "    The model; its tree is changed in place. When a layer cannot be converted, or anything\n"
    "    else fails, the error names it and the model is left as it was.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "torch.nn.Module\n"
    "    The model, or a new converted layer when the model itself is an NRVLayer; use the result.\n";

}  // namespace

// The order matters: names are interned before learn_module_rules, which looks classes up by them,
// and torch.nn's rules are learned before any function of the walk is bound.
RAI_EXTENSION_MODULE(clean_ramulatedai, m) {
    python::bind_namespace(m);
    // Until this runs, every field of names() is null.
    make_names();
    py::options options;
    options.disable_function_signatures();

    // As `from ramulatedai import globals_ramulatedai`: no fallback.
    py::object package = py::module_::import("builtins")
                             .attr("__import__")("ramulatedai", py::none(), py::none(),
                                                 py::make_tuple("globals_ramulatedai"), 0);
    auto globals_module = python::getattr_opt(package, "globals_ramulatedai");
    if (!globals_module)
        python::raise(PyExc_ImportError, "cannot import name 'globals_ramulatedai' from 'ramulatedai'");
    m.attr("GNR") = *globals_module;
    m.attr("nn") = py::module_::import("torch.nn");
    // Records torch.nn's look-up functions once; every fast read in members.cpp depends on them.
    learn_module_rules(m.attr("nn"));
    m.attr("Thread") = py::module_::import("threading").attr("Thread");
    // doing_threading starts false, so the threading switch is off until something sets it.
    m.attr("doing_threading") = false;

    // The same class object is bound both as NRVModulePyThread and, below, as ModuleType, which
    // make_module's docstring names.
    py::object wrapper_class = make_wrapper_class(m);
    m.attr("NRVModulePyThread") = wrapper_class;

    m.def("get_pretrained_nrv_attr", &get_pretrained_nrv_attr, py::arg("pretrained_dendrite"),
          py::arg("member"), py::doc(kGetPretrainedNrvAttrDoc));
    m.def("get_pretrained_nrv_var", &get_pretrained_nrv_var, py::arg("pretrained_dendrite"),
          py::arg("submodule_id"), py::doc(kGetPretrainedNrvVarDoc));
    m.attr("ModuleType") = wrapper_class;
    m.def("make_module", &make_module, py::arg("module"), py::doc(kMakeModuleDoc));
    m.def("refresh_nrv", &refresh_nrv, py::arg("net"), py::arg("depth"), py::arg("name_so_far"),
          py::arg("converted_list"), py::doc(kRefreshNrvDoc));
    m.def("refresh_net", &refresh_net, py::arg("pretrained_dendrite"), py::doc(kRefreshNetDoc));
}
