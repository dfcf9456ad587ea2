// Stand-in until the test context's own import root and bounded project
// walk land: the handler's import root and module name, the project root,
// and the project's Python files. Everything here is lexical or read-only.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/file_system.hpp"

namespace ovra::context::routes {

namespace fs = std::filesystem;

// The highest directory up to which every directory holds `__init__.py`.
inline fs::path import_root_of(const fs::path& file) {
  std::error_code ec;
  fs::path dir = fs::absolute(file, ec).parent_path();
  while (project::path_exists(dir / "__init__.py") && dir.has_parent_path() && dir.parent_path() != dir) {
    dir = dir.parent_path();
  }
  return dir;
}

// The dotted module of a file below `root` ("pkg.mod", "pkg" for
// pkg/__init__.py); nothing when it is not below the root or a part is no
// identifier.
inline std::optional<std::string> module_of(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  fs::path rel = fs::absolute(file, ec).lexically_relative(root);
  if (ec || rel.empty() || *rel.begin() == "..") return std::nullopt;
  if (rel.extension() != ".py") return std::nullopt;
  rel.replace_extension();
  std::string out;
  for (const fs::path& part : rel) {
    const std::string& p = part.native();
    const bool identifier = !p.empty() && !std::isdigit(static_cast<unsigned char>(p[0])) &&
                            std::all_of(p.begin(), p.end(), [](char c) {
                              return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80);
                            });
    if (!identifier) return std::nullopt;
    if (p == "__init__" && &part != &*std::prev(rel.end())) return std::nullopt;
    if (p == "__init__") break;
    if (!out.empty()) out += '.';
    out += p;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The nearest directory at or above `start` that holds a root marker, else `fallback`.
inline fs::path project_root_of(const fs::path& start, const fs::path& fallback) {
  static constexpr std::string_view kMarkers[] = {"pytest.ini", ".pytest.ini", "pyproject.toml", "tox.ini",
                                                  "setup.cfg",  "setup.py",    ".git"};
  for (fs::path dir = start;; dir = dir.parent_path()) {
    for (std::string_view m : kMarkers) {
      if (project::path_exists(dir / m)) return dir;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) return fallback;
  }
}

// The `.py` files below `root` in path order: at most 20,000 files and 30
// levels; hidden directories, `__pycache__`, virtual environments and
// `node_modules` are not entered, nor links back into the walk.
inline std::vector<fs::path> python_files(const fs::path& root) {
  constexpr std::size_t kMaxFiles = 20000;
  constexpr int kMaxDepth = 30;
  std::vector<fs::path> out;
  project::WalkChain chain(root);
  auto walk = [&](auto& self, const fs::path& dir, int depth) -> void {
    project::Listing listing = project::list_directory(dir);
    std::vector<fs::directory_entry> entries = std::move(listing.entries);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const fs::directory_entry& e : entries) {
      if (out.size() >= kMaxFiles) return;
      const std::string name = project::entry_name(e);
      if (project::is_dir(e)) {
        if (depth >= kMaxDepth || name.starts_with('.') || name == "__pycache__" || name == "node_modules" ||
            project::path_exists(e.path() / "pyvenv.cfg")) {
          continue;
        }
        if (!chain.enter(e.path())) continue;
        self(self, e.path(), depth + 1);
        chain.leave();
      } else if (project::extension_of(name) == "py") {
        out.push_back(e.path());
      }
    }
  };
  walk(walk, root, 0);
  return out;
}

}  // namespace ovra::context::routes
