// Finding a file's project root and telling whether a directory looks like a
// Python project.
#include <array>
#include <span>

#include "common/text_match.hpp"
#include "project/file_system.hpp"
#include "project/paths.hpp"
#include "project/project.hpp"

namespace ovra::project {

namespace {

constexpr std::array<std::string_view, 14> kRootMarkers{
    ".git",      ".hg",        ".svn",        "pyproject.toml",   "setup.py",
    "setup.cfg", "Pipfile",    "poetry.lock", "requirements.txt", "requirements-dev.txt",
    "tox.ini",   "pytest.ini", ".flake8",     "mypy.ini",
};

constexpr std::array<std::string_view, 18> kStopWords{
    "venv",   "env",   ".venv", ".env", "virtualenv", "site-packages", "dist-packages", "__pycache__", "node_modules",
    "target", "build", "dist",  "usr",  "opt",        "var",           "etc",           "home",        "Users",
};

// The first eight stop words.
constexpr std::span<const std::string_view> kEnvironmentWords = std::span(kStopWords).first<8>();

constexpr std::array<std::string_view, 7> kLayoutMarkers{
    "src", "lib", "app", "tests", "test", "pyproject.toml", "setup.py",
};

constexpr int kUpwardSteps = 10;
constexpr std::size_t kPeekedEntries = 10;

bool holds_any(const fs::path& dir, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    if (path_exists(dir / name)) return true;
  }
  return false;
}

// Some subdirectory holds a .py file among the first entries of its listing.
bool subdirectory_holds_py_file(const Listing& listing) {
  for (const fs::directory_entry& entry : listing.entries) {
    if (is_dir(entry) && holds_py_file(list_directory(entry.path(), kPeekedEntries))) return true;
  }
  return false;
}

bool looks_like_python_project(const fs::path& dir) {
  // Components, not substrings: "/home/u/envoy" is no environment.
  for (const fs::path& part : dir) {
    if (match::equals_any(part.native(), kEnvironmentWords)) return false;
  }
  Listing listing = list_directory(dir);
  if (!listing.opened) return false;
  if (holds_py_file(listing)) return true;
  return holds_any(dir, kLayoutMarkers) && subdirectory_holds_py_file(listing);
}

// The working directory, as the root of a file that lies inside it (both
// absolute, links resolved): a file elsewhere is no part of that project.
std::optional<std::string> working_directory_root(const fs::path& file) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  const std::optional<fs::path> resolved_cwd = resolved_path(cwd.native());
  if (!resolved_cwd || !strip_prefix(file.native(), resolved_cwd->native())) return std::nullopt;
  if (!looks_like_python_project(*resolved_cwd)) return std::nullopt;
  return resolved_cwd->native();
}

}  // namespace

std::optional<std::string> find_project_root(std::string_view file_path) {
  const std::optional<fs::path> file = resolved_path(file_path);
  if (!file) return std::nullopt;
  fs::path current = is_dir(*file) ? *file : file->parent_path();

  for (int step = 0; step < kUpwardSteps; ++step) {
    // The directory's own name: a project under /home is still found.
    if (match::equals_any(current.filename().native(), kStopWords)) break;
    if (holds_any(current, kRootMarkers) && looks_like_python_project(current)) return current.native();
    fs::path parent = current.parent_path();
    if (parent.empty()) return std::nullopt;
    if (parent == current) break;
    current = parent;
  }
  return working_directory_root(*file);
}

}  // namespace ovra::project
