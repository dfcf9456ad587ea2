// Where a file sits among the modules of its project: the import root, the
// file's package and module, and relative imports made absolute. Lexical:
// paths are used exactly as given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::project {

// The nearest directory at or above the file's own that holds a root
// marker; the file's directory when none does.
std::string import_root(std::string_view file_path);

struct Location {
  std::string root;
  bool under_root = false;
  std::vector<std::string_view> parts;  // the file's root-relative components
  std::string package;                  // dotted package path of its directory
};

// The file's place under its import root. `parts` view `file_path`.
Location locate(std::string_view file_path);

// Where a file is imported from: the highest directory up to which every
// directory holds __init__.py (its import root), and the file's dotted
// module from there. The path is made absolute; links are kept.
struct ModuleLocation {
  std::string root;     // absolute
  std::string module;   // "app.views"; "app" for app/__init__.py
  std::string package;  // the package relative imports start from
};
ModuleLocation module_location(std::string_view file_path);

// The dotted module of the file itself: "pkg.mod" for pkg/mod.py, "pkg" for
// pkg/__init__.py.
std::string module_path(const Location& at);

std::vector<std::string_view> split_dots(std::string_view text);

// The module a from-import names, relative imports made absolute against
// the file's package. Nothing when the import names no module.
std::optional<std::string> resolve_module(const std::optional<std::string>& module, long long level,
                                          const std::string& package);

}  // namespace ovra::project
