// The project a test context reads: its root and the Python files a bounded
// walk finds below it. Nothing outside the root is read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::context {

namespace fs = std::filesystem;

// The nearest ancestor directory of `file` that holds one of pytest's rootdir
// markers or ".git"; else the parent of `import_root`. `file` is absolute,
// with links resolved.
fs::path find_project_root(const fs::path& file, const fs::path& import_root);

// Bounds of the walk.
inline constexpr std::size_t kMaxWalkedFiles = 20000;
inline constexpr int kMaxWalkDepth = 30;

struct ProjectTree {
  fs::path root;                          // absolute, links resolved
  std::vector<std::string> python_files;  // relative to `root`, "/"-separated, in path order
  bool complete = true;                   // false when a bound cut the walk short
};

// Walks `root` breadth first, in name order, at most kMaxWalkedFiles files
// (of any kind) and kMaxWalkDepth levels below it. Hidden directories,
// `__pycache__`, `node_modules`, installed-package directories and virtual
// environments are not entered; unreadable directories are skipped; a link
// is followed only to a target inside the root, and a directory reached a
// second time (a link loop) is not entered again.
ProjectTree walk_project(const fs::path& root);

// The file of a dotted module below a directory on the import path
// (`a/b.py`, else `a/b/__init__.py`); nothing for an empty or malformed name.
std::optional<fs::path> module_below(const fs::path& base, std::string_view module);

// `path` relative to `root` ("/"-separated), or empty when it is not below it.
std::string relative_to(const fs::path& path, const fs::path& root);

// `path` with links resolved; as given when it cannot be resolved.
fs::path resolved(const fs::path& path);

// Whether `path` exists and, links resolved, lies below `resolved_root`
// (itself resolved): what a project read may open.
bool resolves_inside(const fs::path& path, const fs::path& resolved_root);

}  // namespace ovra::context
