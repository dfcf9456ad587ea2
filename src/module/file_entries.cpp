// The analyses of one file as module functions.
#include "module/file_entries.hpp"

#include <array>

#include "analysis/driver.hpp"
#include "analysis/lookup.hpp"
#include "module/binding.hpp"

namespace ovra::module {

namespace {

// Each entry binds its own one-parameter signature and converts file_path with to_path. Conversion
// or binding failures become Python exceptions through py::guarded.
PyObject* get_method_names(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 1> names{"file_path"};
    auto a = bind("get_method_names", names, args, nargs, kwnames);
    // Only the file system bytes of the path are passed on; the text form is not used here.
    return analysis::get_method_names(to_path(a[0], names[0]).bytes);
  });
}

PyObject* analyze_python_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 1> names{"file_path"};
    auto a = bind("analyze_python_file", names, args, nargs, kwnames);
    // Unlike its neighbours, analyze_file receives the whole FsPath, with both its bytes and its
    // text form.
    return analysis::analyze_file(to_path(a[0], names[0]));
  });
}

PyObject* analyze_specific_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // on_method binds and converts file_path and method_name before the lambda runs, so the lambda
  // only forwards them.
  return on_method(
      "analyze_specific_method", args, nargs, kwnames,
      [](const py::FsPath& path, std::string_view method) { return analysis::analyze_specific_method(path, method); });
}

PyObject* count_test_methods(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 1> names{"file_path"};
    auto a = bind("count_test_methods", names, args, nargs, kwnames);
    return analysis::count_test_methods(to_path(a[0], names[0]).bytes);
  });
}

}  // namespace

// Being a function-local static, the array is built on the first call. Another file's static
// initialiser can therefore copy from it whatever the initialisation order between files. The
// array and its literal doc strings stay alive for the whole program.
const PyMethodDef* file_entries() {
  // Made on first use: the modules' own tables copy these while they are
  // initialised.
  static const std::array<PyMethodDef, kFileEntryCount> entries{{
      {"get_method_names", fastcall<get_method_names>(), kFast,
       "get_method_names(file_path)\n--\n\nGet method names from a Python file"},
      {"analyze_python_file", fastcall<analyze_python_file>(), kFast,
       "analyze_python_file(file_path)\n--\n\nAnalyze a Python file and return comprehensive analysis"},
      {"analyze_specific_method", fastcall<analyze_specific_method>(), kFast,
       "analyze_specific_method(file_path, method_name)\n--\n\nAnalyze a specific method in a file"},
      {"count_test_methods", fastcall<count_test_methods>(), kFast,
       "count_test_methods(file_path)\n--\n\nCount test methods in a file"},
  }};
  // The array holds exactly kFileEntryCount entries and no sentinel, so callers must index it
  // rather than scan for a null entry.
  return entries.data();
}

}  // namespace ovra::module
