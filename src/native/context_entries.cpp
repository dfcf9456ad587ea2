// Test hooks of the companion module for the test context's project reads.
#include <array>
#include <memory>
#include <optional>

#include "context/context.hpp"
#include "context/fixtures/visible_fixtures.hpp"
#include "context/project/project_index.hpp"
#include "context/project/project_tree.hpp"
#include "module/binding.hpp"
#include "native/native_functions.hpp"

namespace ovra::native {

namespace {

using context::fs::path;

// The file's bytes as an absolute path with links resolved (lexically normal
// when it does not exist).
path absolute_file(std::string_view bytes) {
  std::error_code ec;
  path given{std::string(bytes)};
  path out = context::fs::canonical(given, ec);
  if (ec) out = context::fs::absolute(given, ec).lexically_normal();
  return out;
}

// context_project(path): {"root", "python_files", "complete"} of the file's project.
PyObject* context_project(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 1> names{"path"};
    auto a = module::bind("context_project", names, args, nargs, kwnames);
    const path file = absolute_file(module::to_path(a[0], names[0]).bytes);
    context::ProjectTree tree =
        context::walk_project(context::find_project_root(file, path(context::locate(file.native()).root)));
    py::List files = py::List::make();
    for (const std::string& f : tree.python_files) files.append(py::fs_str(f));
    py::Dict out = py::Dict::make();
    out.set<"root">(py::fs_str(tree.root.native()));
    out.set<"python_files">(files);
    out.set_bool<"complete">(tree.complete);
    return out;
  });
}

// context_fixtures(path, test_path): the fixtures visible to a test module at
// `test_path` in the project of the file at `path`.
PyObject* context_fixtures(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> names{"path", "test_path"};
    auto a = module::bind("context_fixtures", names, args, nargs, kwnames);
    const path file = absolute_file(module::to_path(a[0], names[0]).bytes);
    const path test_file = absolute_file(module::to_path(a[1], names[1]).bytes);
    const path import_root(context::locate(file.native()).root);
    const path root = context::find_project_root(file, import_root);
    return context::visible_fixtures(root, import_root, test_file, context::read_test_naming(root));
  });
}

// context_raises(path, methods): the `raises` of each named method of the
// file, without the project around it (None for a name not found).
PyObject* context_raises(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> names{"path", "methods"};
    auto a = module::bind("context_raises", names, args, nargs, kwnames);
    const std::string file(module::to_str(a[0], names[0]));
    if (!PyList_Check(a[1])) py::raise(PyExc_TypeError, "argument 'methods': expected a list of str");
    std::vector<std::string> methods;
    for (py::Handle m : py::items(py::Handle(a[1]))) methods.emplace_back(module::to_str(m.get(), names[1]));
    return context::raises_of_methods(file, methods);
  });
}

constexpr const char* kIndexCapsule = "ovra_analyze._native.ProjectIndex";

void drop_index(PyObject* capsule) {
  delete static_cast<context::ProjectIndex*>(PyCapsule_GetPointer(capsule, kIndexCapsule));
}

// project_index(): an empty index, kept by the caller for the files of a run.
PyObject* project_index(PyObject*, PyObject*) {
  return py::guarded([&]() -> py::Ref {
    auto index = std::make_unique<context::ProjectIndex>();
    py::Ref capsule = py::Ref::checked(PyCapsule_New(index.get(), kIndexCapsule, drop_index));
    index.release();
    return capsule;
  });
}

// test_contexts(path, index): the test contexts of every function and method
// of the file, the project read through `index` (from project_index()) or
// afresh when it is None.
PyObject* test_contexts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> names{"path", "index"};
    auto a = module::bind("test_contexts", names, args, nargs, kwnames);
    const py::FsPath file = module::to_path(a[0], names[0]);
    context::ProjectIndex* index = nullptr;
    if (a[1] != Py_None) {
      index = static_cast<context::ProjectIndex*>(PyCapsule_GetPointer(a[1], kIndexCapsule));
      if (index == nullptr) py::raise();
    }
    return context::analyze_test_contexts(file.bytes, std::nullopt, index);
  });
}

// context_root(path): the project root of the file's test context.
PyObject* context_root(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 1> names{"path"};
    auto a = module::bind("context_root", names, args, nargs, kwnames);
    const path file = absolute_file(module::to_path(a[0], names[0]).bytes);
    return py::fs_str(context::find_project_root(file, path(context::locate(file.native()).root)).native());
  });
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

std::vector<PyMethodDef> context_functions() {
  return {
      {"context_fixtures", module::fastcall<context_fixtures>(), kFast, "context_fixtures(path, test_path)\n--\n\n"},
      {"context_project", module::fastcall<context_project>(), kFast, "context_project(path)\n--\n\n"},
      {"context_raises", module::fastcall<context_raises>(), kFast, "context_raises(path, methods)\n--\n\n"},
      {"context_root", module::fastcall<context_root>(), kFast, "context_root(path)\n--\n\n"},
      {"project_index", project_index, METH_NOARGS, "project_index()\n--\n\n"},
      {"test_contexts", module::fastcall<test_contexts>(), kFast, "test_contexts(path, index)\n--\n\n"},
  };
}

}  // namespace ovra::native
