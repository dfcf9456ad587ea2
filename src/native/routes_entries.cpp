// Test hook of the companion module: the routes of a handler in a file.
#include <array>
#include <string>

#include "analysis/source_file.hpp"
#include "context/context.hpp"
#include "context/project/project_tree.hpp"
#include "context/routes/routes.hpp"
#include "host/kinds.hpp"
#include "module/binding.hpp"
#include "native/native_functions.hpp"

namespace ovra::native {

namespace {

namespace routes = context::routes;

bool is_function(Kind k) { return k == Kind::FunctionDef || k == Kind::AsyncFunctionDef; }

// The def named `name` in a statement list, or empty.
py::Ref def_named(py::Handle body, std::string_view name, bool functions) {
  // A body that is not a list yields no match instead of an error.
  if (!py::is_list(body)) return {};
  for (py::Handle stmt : py::items(body)) {
    const Kind k = kind_of(stmt);
    // With `functions` set, def and async def both match; otherwise only class statements do. The
    // first match in statement order wins, so a later redefinition of the same name is never
    // found.
    if ((functions ? is_function(k) : k == Kind::ClassDef) && py::source_text(py::attr<"name">(stmt)) == name) {
      return py::Ref::borrow(stmt);
    }
  }
  return {};
}

// routes(path, method): `method` is a top-level function, "Class.method",
// or a method of the first class that defines it.
PyObject* routes_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> names{"path", "method"};
    auto a = module::bind("routes", names, args, nargs, kwnames);
    std::string path(module::to_str(a[0], names[0]));
    std::string method(module::to_str(a[1], names[1]));
    analysis::SourceFile source = analysis::read_source_file(path);
    if (!source.text) py::raise_format(PyExc_ValueError, "Failed to read file: %s", source.error.c_str());
    py::Ref tree = analysis::parse_source(source.text);
    if (!tree) py::raise();
    py::Ref body = py::attr<"body">(tree);
    py::Ref owner, function;
    // "A.b" looks only inside top-level class A. A plain name prefers a top-level function, then
    // tries each top-level class in statement order.
    if (const std::size_t dot = method.find('.'); dot != std::string::npos) {
      // The split is at the first dot, so for "A.B.c" the method name looked for is "B.c", which
      // no Python def can have.
      owner = def_named(body, method.substr(0, dot), false);
      if (owner) function = def_named(py::attr<"body">(owner), method.substr(dot + 1), true);
    } else if (!(function = def_named(body, method, true))) {
      for (py::Handle stmt : py::items(body)) {
        if (kind_of(stmt) != Kind::ClassDef) continue;
        if ((function = def_named(py::attr<"body">(stmt), method, true))) {
          // `owner` is set only here and in the dotted branch, so a top-level function is passed
          // on with an empty owner.
          owner = py::Ref::borrow(stmt);
          break;
        }
      }
    }
    if (!function) py::raise_format(PyExc_ValueError, "Method '%s' not found in file", method.c_str());
    std::error_code ec;
    // The path is made absolute and canonical so the import root and project root are found from
    // the file's real location; a failure sets `ec` instead of throwing.
    const std::filesystem::path file = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
    const std::filesystem::path import_root = context::locate(file.native()).root;
    // Only the `list` of the routes result goes back to Python.
    return routes::routes_of({file, tree, function, owner}, import_root, context::find_project_root(file, import_root))
        .list;
  });
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

std::vector<PyMethodDef> routes_functions() {
  return {
      {"routes", module::fastcall<routes_hook>(), kFast, "routes(path, method)\n--\n\n"},
  };
}

}  // namespace ovra::native
