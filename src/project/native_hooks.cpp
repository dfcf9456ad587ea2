// Test hooks of the companion module: the project scan and import resolution
// of a path, each as compact JSON text.
#include <array>

#include "analysis/source_file.hpp"
#include "module/binding.hpp"
#include "native/native_functions.hpp"
#include "project/project.hpp"

namespace ovra::native {

namespace {

using project::Json;

py::Ref json_text(const Json& value) { return py::str(value.dump()); }

template <std::size_t N>
using Arguments = std::array<const char*, N>;

// project_directory(path): the description of the path's project root, or null.
PyObject* project_directory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr Arguments<1> names{"path"};
    auto a = module::bind("project_directory", names, args, nargs, kwnames);
    std::optional<std::string> root = project::find_project_root(module::to_path(a[0], names[0]).bytes);
    return json_text(root ? project::describe_project(*root) : Json(nullptr));
  });
}

// import_context(path)
PyObject* import_context(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr Arguments<1> names{"path"};
    auto a = module::bind("import_context", names, args, nargs, kwnames);
    return json_text(project::import_context(module::to_path(a[0], names[0]).bytes));
  });
}

// resolve_imports(path, method): reads and parses the file once, as job
// submission does; an unreadable file is empty text, an unparsable one no tree.
PyObject* resolve_imports(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr Arguments<2> names{"path", "method"};
    auto a = module::bind("resolve_imports", names, args, nargs, kwnames);
    const std::string path = module::to_path(a[0], names[0]).bytes;
    std::string_view method = module::to_str(a[1], names[1]);
    analysis::SourceFile source = analysis::read_source_file(path);
    py::Ref text = source.text ? source.text : py::str("");
    py::Ref tree = analysis::parse_source(text);
    if (!tree) {
      py::clear_ordinary_error();
    }
    return json_text(project::resolve_imports(path, method, tree));
  });
}

template <auto F>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

std::vector<PyMethodDef> project_functions() {
  return {
      {"project_directory", fastcall<project_directory>(), kFast, "project_directory(path)\n--\n\n"},
      {"import_context", fastcall<import_context>(), kFast, "import_context(path)\n--\n\n"},
      {"resolve_imports", fastcall<resolve_imports>(), kFast, "resolve_imports(path, method)\n--\n\n"},
  };
}

}  // namespace ovra::native
