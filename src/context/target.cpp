// Where the method's module imports from, the method itself, and the lines
// that import it.
#include "context/parts.hpp"
#include "project/module_paths.hpp"
#include "project/paths.hpp"

namespace ovra::context {

// Module names are texts, as os.fsdecode gives a name that is not UTF-8; the
// root stays the path's bytes.
Location locate(std::string_view file_path) {
  Location at = project::module_location(file_path);
  at.module = project::fs_text(at.module);
  at.package = project::fs_text(at.package);
  return at;
}

py::Dict target_record(const MethodScope& m) {
  const std::string& module = m.module->at.module;
  py::Dict target = py::Dict::make();
  target.set_str<"module">(module);
  target.set_str<"qualname">(m.qualname);
  target.set_int<"line">(line_of(m.node));
  target.set_bool<"is_async">(kind_of(m.node) == Kind::AsyncFunctionDef);
  target.set_bool<"is_method">(!m.class_name.empty());
  py::List imports = py::List::make();
  imports.append_str("from " + module + " import " + m.import_name);
  target.set<"imports">(imports);
  return target;
}

}  // namespace ovra::context
