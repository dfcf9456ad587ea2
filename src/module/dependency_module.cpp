/*
 * Builds the ovra_python.cli submodule. Its three no-argument functions all start from the same
 * requirement lines: those of the root that project::described_root finds for this module, or else
 * those of the current working directory. add_dependency_module creates a context variable and
 * stores it on the submodule under project::kRootVariable's name, and that module object is what
 * each function passes to described_root. The lines are read again on every call; nothing is
 * cached between calls.
 */
#include "module/dependency_module.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "project/dependencies.hpp"

namespace ovra::module {

namespace {

// The requirement lines of the project the module describes: the one job
// payload assembly has made known, else the working directory's.
std::vector<std::string> described_lines(PyObject* module) {
  std::optional<std::string> root = project::described_root(module);
  if (!root) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    // A working directory that cannot be determined gives no lines instead of an error, so
    // get_dependency_content then returns an empty string.
    if (ec) return {};
    root = cwd.native();
  }
  return project::requirement_lines(*root);
}

PyObject* get_dependency_content(PyObject* module, PyObject*) {
  return py::guarded([&]() -> py::Ref {
    std::string text;
    for (const std::string& line : described_lines(module)) {
      // Lines are joined with a single newline between them and no trailing newline.
      if (!text.empty()) text += '\n';
      text += line;
    }
    return py::str(text);
  });
}

PyObject* detect_databases(PyObject* module, PyObject*) {
  return py::guarded([&]() -> py::Ref {
    py::List databases = py::List::make();
    for (const std::string& name : project::detect_databases(described_lines(module))) databases.append_str(name);
    return databases;
  });
}

PyObject* detect_framework(PyObject* module, PyObject*) {
  return py::guarded([&]() -> py::Ref { return py::str(project::detect_framework(described_lines(module))); });
}

PyMethodDef kFunctions[] = {
    {"get_dependency_content", get_dependency_content, METH_NOARGS,
     "get_dependency_content()\n--\n\nThe project's requirement lines (requirements files, pyproject.toml, "
     "setup.cfg, Pipfile), joined with newlines"},
    {"detect_databases", detect_databases, METH_NOARGS,
     "detect_databases()\n--\n\nThe databases the project's requirements point to"},
    {"detect_framework", detect_framework, METH_NOARGS,
     "detect_framework()\n--\n\nThe web framework among the project's requirements, or 'unknown'"},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 means the module keeps no per-module state and cannot be used in
// sub-interpreters.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "ovra_python.cli",
    "Dependencies of the project being described: that of the current job, else the working directory.",
    -1,
    kFunctions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

void add_dependency_module(PyObject* package) {
  py::Ref module = py::Ref::checked(PyModule_Create(&kModuleDef));
  // A null default creates the context variable with no default value.
  py::Ref root = py::Ref::checked(PyContextVar_New("ovra_python.cli.project_root", nullptr));
  py::check_status(PyObject_SetAttrString(module.get(), project::kRootVariable.text, root.get()));
  // Registering the module in sys.modules lets "import ovra_python.cli" find it, even though no
  // file backs it. The dict takes its own reference.
  py::check_status(PyDict_SetItemString(PyImport_GetModuleDict(), kModuleDef.m_name, module.get()));
  // The package attribute and sys.modules refer to the same module object.
  py::check_status(PyObject_SetAttrString(package, "cli", module.get()));
}

}  // namespace ovra::module
