// Where the method's module imports from, the method itself, and the lines
// that import it.
#include <filesystem>

#include "context/parts.hpp"
#include "project/file_system.hpp"
#include "project/paths.hpp"

namespace ovra::context {

Location locate(std::string_view file_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path file = fs::absolute(fs::path(std::string(file_path)), ec).lexically_normal();
  if (ec) file = fs::path(std::string(file_path)).lexically_normal();
  fs::path dir = file.parent_path();
  std::vector<std::string> parts;
  std::string stem = file.filename().native();
  if (stem.ends_with(".py")) stem.resize(stem.size() - 3);
  const bool init = stem == "__init__";
  // Module names are texts, as os.fsdecode gives a name that is not UTF-8.
  if (!init) parts.push_back(project::fs_text(stem));
  while (dir.has_relative_path() && project::path_exists(dir / "__init__.py")) {
    parts.insert(parts.begin(), project::fs_text(dir.filename().native()));
    dir = dir.parent_path();
  }
  Location at;
  at.root = dir.native();
  for (const std::string& p : parts) {
    if (!at.module.empty()) at.module += '.';
    at.module += p;
  }
  at.package = at.module;
  if (!init) {
    const std::size_t dot = at.package.rfind('.');
    at.package = dot == std::string::npos ? std::string() : at.package.substr(0, dot);
  }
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
  const std::string& name = m.class_name.empty() ? m.qualname : m.class_name;
  imports.append_str("from " + module + " import " + name);
  target.set<"imports">(imports);
  return target;
}

}  // namespace ovra::context
