// Finding the project root a test context walks.
#include "context/project/project_tree.hpp"
#include "project/file_system.hpp"

namespace ovra::context {

namespace {

// pytest's rootdir markers, and a repository's top.
constexpr std::string_view kRootMarkers[] = {
    "pytest.ini", ".pytest.ini", "pyproject.toml", "tox.ini", "setup.cfg", "setup.py", ".git",
};

bool holds_marker(const fs::path& dir) {
  for (std::string_view marker : kRootMarkers) {
    if (project::path_exists(dir / marker)) return true;
  }
  return false;
}

}  // namespace

fs::path find_project_root(const fs::path& file, const fs::path& import_root) {
  for (fs::path dir = file.parent_path();; dir = dir.parent_path()) {
    if (holds_marker(dir)) return dir;
    if (!dir.has_relative_path()) break;
  }
  fs::path parent = import_root.parent_path();
  return parent.empty() ? import_root : parent;
}

}  // namespace ovra::context
