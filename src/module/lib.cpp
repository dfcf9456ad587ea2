// The module object, its function table and initialisation.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "analysis/driver.hpp"
#include "analysis/lookup.hpp"
#include "context/context.hpp"
#include "host/py.hpp"
#include "machine/machine_info.hpp"
#include "module/binding.hpp"
#include "module/crash_reporting.hpp"
#include "module/dependency_module.hpp"
#include "module/file_entries.hpp"
#include "upload/payload.hpp"
#include "upload/submit.hpp"

namespace ovra::module {

namespace {

// The same version string is exported as __version__ and given to crash reporting.
constexpr const char* kVersion = "0.1.7";
constexpr const char* kAuthor = "ovra-python native analyzer";
constexpr const char* kModuleDoc = "Fast Python AST analyzer for static analysis and test generation";

// Position in this array is the index in the bound array. The two keyword-only parameters follow
// at indexes 9 and 10.
constexpr const char* kSendParameters[] = {
    "submit_url",
    "_status_url_template",
    "headers",
    "file_path",
    "method",
    "user_config",
    "dependency_content",
    "dependency_filename",
    "_progress_callback",
};
// Keyword-only, after the others, each with its default.
const KeywordOnly kSendKeywordOnly[] = {
    {"timeout", Py_None, "None"},
    {"include_test_context", Py_False, "False"},
};
// This is defined before kSendDoc, and dynamic initialisation within one file follows definition
// order, so kSendDoc can be built from it.
const auto kSendSignature = make_signature("send_async_job_request", kSendParameters, kSendKeywordOnly);

PyObject* send_async_job_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    const auto& names = kSendSignature.names;
    // `a` holds eleven objects: the nine parameters above, then timeout and include_test_context.
    auto a = kSendSignature.bind(args, nargs, kwnames);
    std::string submit_url(to_str(a[0], names[0]));
    to_str(a[1], names[1]);
    auto headers = to_headers(a[2], names[2]);
    upload::JobRequest job;
    job.file = to_path(a[3], names[3]);
    job.method = to_str(a[4], names[4]);
    // user_config is set only when it is not None, so JobRequest keeps its own default for None.
    if (a[5] != Py_None) job.user_config = a[5];
    job.dependency_content = to_optional_str(a[6], names[6]);
    job.dependency_filename = to_optional_str(a[7], names[7]);
    // The keyword-only names come from kSendKeywordOnly so that error messages name the right
    // parameter.
    const std::optional<double> timeout = to_timeout(a[9], kSendKeywordOnly[0].name);
    job.include_test_context = to_bool(a[10], kSendKeywordOnly[1].name);
    return upload::submit_job(submit_url, std::move(headers), job, timeout);
  });
}

PyObject* get_machine_info(PyObject*, PyObject*) {
  return py::guarded([&]() -> py::Ref { return machine::get_machine_info(); });
}

PyObject* analyze_python_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> names{"code", "file_path"};
    auto a = bind("analyze_python_code", names, args, nargs, kwnames);
    // code must be a str, but analyze_text receives the original object rather than the converted
    // view.
    to_str(a[0], names[0]);
    std::optional<py::FsPath> path = to_optional_path(a[1], names[1]);
    // A None file_path becomes an empty Ref; otherwise the path's text form is passed.
    return analysis::analyze_text(a[0], path ? path->text : py::Ref());
  });
}

PyObject* analyze_test_context(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return on_method("analyze_test_context", args, nargs, kwnames, [](const py::FsPath& path, std::string_view method) {
    return context::analyze_test_context(path.bytes, method);
  });
}

// analyze_test_contexts(file_path, method_names=None)
PyObject* analyze_test_contexts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr const char* kFunction = "analyze_test_contexts";
    static constexpr const char* kNames[] = {"file_path", "method_names"};
    static const KeywordOnly kOptional[] = {{kNames[1], Py_None, "None"}};
    // This is checked up front so that more than two positionals gets the "from 1 to 2" message
    // that neither binding below would produce.
    if (nargs > 2) {
      py::raise_format(PyExc_TypeError, "%s() takes from 1 to 2 positional arguments but %zd were given", kFunction,
                       nargs);
    }
    // The second parameter may come by position too: bound as a required one then.
    std::array<PyObject*, 2> a{};
    // With two positionals, both parameters are bound as required, so a method_names keyword as
    // well is reported as a repeated value. Otherwise method_names is keyword-only with a None
    // fallback. For example, ("a.py", ["f"]) takes this branch, ("a.py", method_names=["f"]) takes
    // the other, and ("a.py") leaves a[1] as None.
    if (nargs == 2) {
      bind_arguments(kFunction, kNames, 2, nullptr, 0, args, nargs, kwnames, a.data());
    } else {
      bind_arguments(kFunction, kNames, 1, kOptional, 1, args, nargs, kwnames, a.data());
    }
    const py::FsPath path = to_path(a[0], kNames[0]);
    std::optional<std::vector<std::string>> names;
    if (a[1] != Py_None) {
      // str and bytes are iterable but would yield characters or ints, so they are refused before
      // iteration.
      if (PyUnicode_Check(a[1]) || PyBytes_Check(a[1])) {
        py::raise_format(PyExc_TypeError, "argument '%s': expected an iterable of str or None, got %.200s", kNames[1],
                         Py_TYPE(a[1])->tp_name);
      }
      py::Ref iterator = py::Ref::steal(PyObject_GetIter(a[1]));
      if (!iterator) {
        py::clear_ordinary_error();
        // An error still pending after clear_ordinary_error is raised as it is; otherwise the
        // argument-named TypeError below is raised.
        if (PyErr_Occurred()) py::raise();
        py::raise_format(PyExc_TypeError, "argument '%s': expected an iterable of str or None, got %.200s", kNames[1],
                         Py_TYPE(a[1])->tp_name);
      }
      names.emplace();
      // PyIter_Next returns null both at the end and on error, so the PyErr_Occurred check after
      // the loop tells the two apart.
      while (py::Ref item = py::Ref::steal(PyIter_Next(iterator.get()))) {
        // Each item must be a str. Its text is copied into a std::string before the item's
        // reference is dropped.
        names->emplace_back(to_str(item.get(), kNames[1]));
      }
      if (PyErr_Occurred()) py::raise();
    }
    // nullopt stands for "no list given", in contrast to an empty list.
    return context::analyze_test_contexts(path.bytes, names);
  });
}

// This must come after kSendSignature and before kFunctions, because kFunctions stores this
// string's c_str() during its own initialisation.
const std::string kSendDoc = kSendSignature.doc_header();

// Table order is the order the functions are added to the module.
PyMethodDef kFunctions[] = {
    {"send_async_job_request", fastcall<send_async_job_request>(), kFast, kSendDoc.c_str()},
    file_entries()[0],
    {"get_machine_info", get_machine_info, METH_NOARGS,
     "get_machine_info()\n--\n\nGet comprehensive machine information"},
    file_entries()[1],
    {"analyze_python_code", fastcall<analyze_python_code>(), kFast,
     "analyze_python_code(code, file_path)\n--\n\nAnalyze Python code from string"},
    file_entries()[2],
    file_entries()[3],
};

// Added after the module attributes, so __all__ keeps its first ten names.
PyMethodDef kLaterFunctions[] = {
    {"analyze_test_context", fastcall<analyze_test_context>(), kFast,
     "analyze_test_context(file_path, method_name)\n--\n\nDescribe how to test a method: imports, mock targets, "
     "side effects, nondeterminism, raises, input values and import-time effects"},
    {"analyze_test_contexts", fastcall<analyze_test_contexts>(), kFast,
     "analyze_test_contexts(file_path, method_names=None)\n--\n\nDescribe how to test several methods of a file "
     "(all its functions and methods when method_names is None), the project around it read once"},
};

// The module definition has no method table, so add_contents adds every function itself and also
// lists it in __all__.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "ovra_python", "Python module definition", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Appends `name` to the module's __all__ (creating it), then sets the attribute.
void add_exported(PyObject* module, const char* name, py::Ref value) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  // PyDict_GetItemString returns a borrowed reference. An existing __all__ that is not a list
  // makes PyList_Append fail, and check_status then raises that failure.
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  py::Ref owned_all;
  // The dict holds its own reference to the new list; owned_all keeps this function's reference
  // only while the list is in use here.
  if (all == nullptr) {
    owned_all = py::Ref::checked(PyList_New(0));
    py::check_status(PyDict_SetItemString(dict, "__all__", owned_all.get()));
    all = owned_all.get();
  }
  py::Ref text = py::Ref::checked(PyUnicode_FromString(name));
  py::check_status(PyList_Append(all, text.get()));
  // The attribute takes its own reference; `value` releases the one it was given when this
  // function returns.
  py::check_status(PyObject_SetAttrString(module, name, value.get()));
}

// Adds the functions and attributes, each also listed in __all__.
void add_contents(PyObject* module) {
  // The module name becomes the __module__ of each function object created below.
  py::Ref module_name = py::Ref::checked(PyUnicode_FromString(kModuleDef.m_name));
  for (PyMethodDef& def : kFunctions) {
    // PyCFunction_NewEx keeps a pointer to `def`, which stays valid because kFunctions has static
    // storage.
    add_exported(module, def.ml_name, py::Ref::checked(PyCFunction_NewEx(&def, module, module_name.get())));
  }
  // Seven functions plus these three attributes make the first ten names in __all__. The __doc__
  // set here replaces the docstring given in kModuleDef.
  add_exported(module, "__version__", py::Ref::checked(PyUnicode_FromString(kVersion)));
  add_exported(module, "__author__", py::Ref::checked(PyUnicode_FromString(kAuthor)));
  add_exported(module, "__doc__", py::Ref::checked(PyUnicode_FromString(kModuleDoc)));
  // The cli submodule is set as an attribute only and does not appear in __all__.
  add_dependency_module(module);
  for (PyMethodDef& def : kLaterFunctions) {
    add_exported(module, def.ml_name, py::Ref::checked(PyCFunction_NewEx(&def, module, module_name.get())));
  }
}

// Crash reporting runs from before the contents are added until this returns.
PyObject* create_module() {
  return py::guarded([]() -> py::Ref {
    py::Ref module = py::Ref::checked(PyModule_Create2(&kModuleDef, 1013));
    // Reporting starts only after the module object exists, so a failure to create the module is
    // not reported. The destructor runs when the lambda returns and closes the client before the
    // module is handed back.
    CrashReporting reporting(kVersion);
    // A fault in add_contents is reported and then rethrown to py::guarded, which makes
    // create_module return null with the error set.
    reporting.run([&] { add_contents(module.get()); });
    return module;
  });
}

}  // namespace

}  // namespace ovra::module

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_ovra_python() {
  // The first interpreter to import the module is remembered, and any other interpreter is
  // refused, which matches the process-wide statics used here and in kModuleDef.
  static PyInterpreterState* first_interpreter = nullptr;
  static PyObject* cached = nullptr;
  PyInterpreterState* current = PyInterpreterState_Get();
  if (first_interpreter == nullptr) first_interpreter = current;
  if (first_interpreter != current) {
    PyErr_SetString(PyExc_ImportError, "ovra_python does not support sub-interpreters");
    return nullptr;
  }
  // A repeated import in the same interpreter returns the object made the first time, with a new
  // reference, instead of building the module again.
  if (cached != nullptr) return Py_NewRef(cached);
  PyObject* module = ovra::module::create_module();
  if (module == nullptr) return nullptr;
  // cached keeps its own reference for the rest of the process, while the reference returned here
  // goes to the import system.
  cached = Py_NewRef(module);
  return module;
}
