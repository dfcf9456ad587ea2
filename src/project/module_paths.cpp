/*
 * Maps a file path to its place among a project's modules in two ways. locate walks up lexically
 * to the nearest directory holding a root marker and keeps the file's components below it.
 * module_location makes the path absolute and climbs while each directory holds __init__.py.
 * module_path and resolve_module turn components or a package into dotted names, using split_dots.
 */
#include "project/module_paths.hpp"

#include <array>

#include "project/file_system.hpp"
#include "project/paths.hpp"

namespace ovra::project {

namespace {

// Any one of these files or directories in a directory makes it the import root.
constexpr std::array<std::string_view, 7> kImportRootMarkers{
    "pyproject.toml", "setup.py", "setup.cfg", "requirements.txt", ".git", "Pipfile", "poetry.lock",
};

}  // namespace

std::string import_root(std::string_view file_path) {
  // Starts from the file's directory, or from the path itself when it has no lexical parent.
  const std::string_view start = lexical_parent(file_path).value_or(file_path);
  for (std::optional<std::string_view> dir = start; dir; dir = lexical_parent(*dir)) {
    for (std::string_view marker : kImportRootMarkers) {
      if (path_exists(join(*dir, marker))) return std::string(*dir);
    }
  }
  // No directory up the chain holds a marker, so the starting directory is the root.
  return std::string(start);
}

Location locate(std::string_view file_path) {
  Location at{import_root(file_path)};
  std::optional<std::vector<std::string_view>> rest = strip_prefix(file_path, at.root);
  // A path not below the root leaves under_root false, parts empty and package empty.
  if (!rest) return at;
  at.under_root = true;
  at.parts = std::move(*rest);
  std::vector<std::string_view> package;
  for (std::string_view part : at.parts) {
    // Every ".py" component is dropped, so parts "pkg", "sub", "mod.py" give package "pkg.sub".
    if (part != "__pycache__" && !part.ends_with(".py")) package.push_back(part);
  }
  at.package = path_text(join_parts(package, "."));
  return at;
}

ModuleLocation module_location(std::string_view file_path) {
  std::error_code ec;
  fs::path file = fs::absolute(fs::path(std::string(file_path)), ec).lexically_normal();
  // If making the path absolute fails, the path as given is normalized instead.
  if (ec) file = fs::path(std::string(file_path)).lexically_normal();
  fs::path dir = file.parent_path();
  std::vector<std::string> parts;
  std::string stem = file.filename().native();
  if (stem.ends_with(".py")) stem.resize(stem.size() - 3);
  const bool init = stem == "__init__";
  if (!init) parts.push_back(stem);
  // has_relative_path stops the climb at the filesystem root. For example, /src/app/views.py with
  // /src/app/__init__.py gives root /src, module "app.views" and package "app".
  while (dir.has_relative_path() && path_exists(dir / "__init__.py")) {
    parts.insert(parts.begin(), dir.filename().native());
    dir = dir.parent_path();
  }
  ModuleLocation at;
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

std::string module_path(const Location& at) {
  std::vector<std::string_view> module;
  for (std::size_t i = 0; i < at.parts.size(); ++i) {
    std::string_view part = at.parts[i];
    // Only the last component loses its ".py", so a directory named "x.py" keeps its name.
    if (i + 1 == at.parts.size() && part.ends_with(".py")) part.remove_suffix(3);
    if (part != "__pycache__" && part != "__init__") module.push_back(part);
  }
  return path_text(join_parts(module, "."));
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    // At the last part dot is npos, and substr takes the rest of the text. Empty text yields one
    // empty part.
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::optional<std::string> resolve_module(const std::optional<std::string>& module, long long level,
                                          const std::string& package) {
  // Absolute imports, and files with no package, return the module unchanged.
  if (level == 0 || package.empty()) return module;
  std::string base;
  if (level == 1) {
    base = package;
  } else {
    std::vector<std::string_view> parts = split_dots(package);
    // Level 2 drops one trailing component: package "a.b.c" with module "x" gives "a.b.x".
    const auto up = static_cast<std::size_t>(level - 1);
    // Beyond the top package the import stays as written.
    if (parts.size() <= up) return module;
    parts.resize(parts.size() - up);
    base = join_parts(parts, ".");
  }
  // "from . import n" in package "a.b" resolves to "a.b" itself.
  return module ? base + "." + *module : base;
}

}  // namespace ovra::project
