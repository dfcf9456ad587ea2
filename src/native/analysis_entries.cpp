// Entries of the companion module over the narrow file tools.
#include <array>

#include "analysis/lookup.hpp"
#include "module/binding.hpp"
#include "module/file_entries.hpp"
#include "native/native_functions.hpp"

namespace ovra::native {

namespace {

// qualified_method_names(file_path): get_method_names with methods as "Class.name".
PyObject* qualified_method_names(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 1> names{"file_path"};
    auto a = module::bind("qualified_method_names", names, args, nargs, kwnames);
    return analysis::qualified_method_names(module::to_path(a[0], names[0]).bytes);
  });
}

}  // namespace

// The public analyses of one file, which the command's workers call here:
// this module loads without the HTTP client ovra_python links.
std::vector<PyMethodDef> analysis_functions() {
  const PyMethodDef* shared = module::file_entries();
  std::vector<PyMethodDef> out(shared, shared + module::kFileEntryCount);
  out.insert(out.end(),
             {
                 {"qualified_method_names", module::fastcall<qualified_method_names>(), module::kFast,
                  "qualified_method_names(file_path)\n--\n\n"
                  "The names get_method_names gives, those of methods qualified with their class (\"Class.method\"); "
                  "[] when the file cannot be read or parsed."},
             });
  return out;
}

}  // namespace ovra::native
