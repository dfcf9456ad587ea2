// The description of a project root: its directory tree, important files,
// packages, import paths and test set-up.
#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>

#include "common/text_match.hpp"
#include "common/utf8.hpp"
#include "project/directory_policy.hpp"
#include "project/file_system.hpp"
#include "project/packages.hpp"
#include "project/paths.hpp"
#include "project/project.hpp"

namespace ovra::project {

namespace {

// Looked for at the root and then inside each of kImportantDirectories; the order here is the
// order of the important_files output.
constexpr std::array<std::string_view, 16> kImportantFiles{
    "pyproject.toml", "setup.py",    "setup.cfg",  "requirements.txt", "requirements-dev.txt",
    "Pipfile",        "poetry.lock", "pytest.ini", "tox.ini",          ".flake8",
    "mypy.ini",       "manage.py",   "app.py",     "main.py",          "__init__.py",
    "conftest.py",
};

constexpr std::array<std::string_view, 5> kImportantDirectories{"src", "app", "lib", "tests", "test"};

constexpr std::array<std::string_view, 8> kListedExtensions{"py", "toml", "txt", "cfg", "ini", "yaml", "yml", "json"};

constexpr std::array<std::string_view, 3> kSourceDirectories{"src", "lib", "app"};

constexpr std::array<std::string_view, 3> kTestDirectories{"tests", "test", "testing"};

constexpr std::array<std::string_view, 6> kPackageCandidates{"app", "src", "backend", "api", "main", "lib"};

// Depth 0 is the root, so directories three levels down appear as null: root/a/b/c gives
// structure["a"]["b"]["c"] = null.
constexpr int kStructureDepth = 3;
// Packages at levels 1 to 4 become python_modules; collect_packages descends while a level is
// under kPackageRootLevels, so package_roots reach level 5.
constexpr int kModuleLevels = 4;
constexpr int kPackageRootLevels = 5;

// A directory the scan leaves out, by the walks' one policy.
bool is_skipped(const fs::directory_entry& entry) {
  // A directory is skipped by the shared name and path policy, or when any environment marker
  // exists inside it.
  if (skips_directory(entry_name(entry), entry.path().native())) return true;
  for (std::string_view marker : kEnvironmentMarkers) {
    if (path_exists(entry.path() / marker)) return true;
  }
  return false;
}

// The tree below `dir`: null at the depth limit, nothing when `dir` cannot be
// listed whole.
std::optional<Json> structure_of(const fs::path& dir, int depth, WalkChain& chain) {
  if (depth == kStructureDepth) return Json(nullptr);
  Listing listing = list_directory(dir);
  // An unreadable or partial listing yields nothing, so the caller drops that key, and for the
  // root the whole "structure" key.
  if (!listing.complete) return std::nullopt;
  Json tree = Json::object();
  for (const fs::directory_entry& entry : listing.entries) {
    const std::string raw = entry_name(entry);
    std::string_view name = raw;
    if (name.starts_with('.')) continue;
    // Every name that is not valid UTF-8 shares the key "unknown", so a later such entry
    // overwrites an earlier one.
    const std::string key = common::valid_utf8(name) ? raw : std::string("unknown");
    if (is_dir(entry)) {
      // enter runs only after the skip test, and leave only when enter succeeded, so enters and
      // leaves stay paired.
      if (is_skipped(entry) || !chain.enter(entry.path())) continue;
      std::optional<Json> sub = structure_of(entry.path(), depth + 1, chain);
      chain.leave();
      if (sub) tree[key] = std::move(*sub);
    } else {
      // An error from is_regular_file counts as not a regular file, leaving the entry out.
      std::error_code ec;
      if (entry.is_regular_file(ec) && match::equals_any(extension_of(name), kListedExtensions)) tree[key] = "file";
    }
  }
  return tree;
}

// Packages below the root, depth first in listing order: each directory that
// holds __init__.py, named by its root-relative path with "." separators.
struct Package {
  std::string name;
  int level;
};

void collect_packages(const fs::path& dir, const std::string& prefix, int level, WalkChain& chain,
                      std::vector<Package>& out) {
  // Unlike structure_of, a partial listing is still walked with whatever entries it has.
  for (const fs::directory_entry& entry : list_directory(dir).entries) {
    const std::string raw = entry_name(entry);
    if (!is_dir(entry) || is_skipped(entry) || !chain.enter(entry.path())) continue;
    std::string name = prefix.empty() ? path_text(raw) : prefix + "." + path_text(raw);
    // Names come from path_text, so invalid bytes show as U+FFFD; a backslash in a name reads as a
    // package separator.
    std::replace(name.begin(), name.end(), '\\', '.');
    // A directory without __init__.py is still descended, so root/src/pkg/__init__.py yields
    // "src.pkg" at level 2 even when src holds no __init__.py.
    if (path_exists(entry.path() / "__init__.py")) out.push_back({name, level});
    if (level < kPackageRootLevels) collect_packages(entry.path(), name, level + 1, chain, out);
    chain.leave();
  }
}

Json important_files(const fs::path& root) {
  Json files = Json::array();
  for (std::string_view name : kImportantFiles) {
    if (path_exists(root / name)) files.push_back(name);
  }
  for (std::string_view dir : kImportantDirectories) {
    if (!path_exists(root / dir)) continue;
    for (std::string_view name : kImportantFiles) {
      if (path_exists(root / dir / name)) files.push_back(join(dir, name));
    }
  }
  return files;
}

Json import_paths(const fs::path& root) {
  Json paths = Json::array();
  for (std::string_view dir : kSourceDirectories) {
    if (path_exists(root / dir)) paths.push_back(dir);
  }
  // The root itself is an import path only when no source directory exists and its listing holds a
  // .py file.
  if (paths.empty() && holds_py_file(list_directory(root))) paths.push_back(".");
  return paths;
}

Json test_structure(const fs::path& root) {
  Json dirs = Json::array();
  bool conftest = path_exists(root / "conftest.py");
  for (std::string_view dir : kTestDirectories) {
    if (!is_dir(root / dir)) continue;
    dirs.push_back(dir);
    // has_conftest holds for a conftest.py at the root or in any existing test directory;
    // has_pytest_config only tests that either file exists.
    conftest = conftest || path_exists(root / dir / "conftest.py");
  }
  return {
      {"test_directories", std::move(dirs)},
      {"has_conftest", conftest},
      {"has_pytest_config", path_exists(root / "pytest.ini") || path_exists(root / "pyproject.toml")},
  };
}

}  // namespace

std::optional<std::string> main_package(const fs::path& root) {
  for (std::string_view candidate : kPackageCandidates) {
    if (path_exists(root / candidate / "__init__.py")) return std::string(candidate);
  }
  return std::nullopt;
}

Json describe_project(const std::string& root) {
  const fs::path dir(root);
  Json project = Json::object();
  project["root_path"] = path_text(root);

  // One chain serves both walks; every successful enter in them is matched by a leave before the
  // walk returns.
  WalkChain chain(dir);
  if (std::optional<Json> tree = structure_of(dir, 0, chain)) project["structure"] = std::move(*tree);
  project["important_files"] = important_files(dir);

  std::vector<Package> packages;
  collect_packages(dir, "", 1, chain, packages);
  Json modules = Json::array();
  Json roots = Json::array();
  std::unordered_set<std::string> seen;
  // A name can repeat, e.g. a directory "a.b" beside a/b; seen keeps python_modules unique while
  // package_roots keeps every occurrence in walk order.
  for (const Package& p : packages) {
    if (p.level <= kModuleLevels && seen.insert(p.name).second) modules.push_back(p.name);
    roots.push_back(p.name);
  }
  project["python_modules"] = std::move(modules);
  project["import_paths"] = import_paths(dir);

  Json info = {
      {"package_roots", std::move(roots)},
      {"import_style", "absolute"},
      {"test_structure", test_structure(dir)},
  };
  // main_package is set only when a candidate holds __init__.py; "app" wins over "src" when both
  // do.
  if (std::optional<std::string> package = main_package(dir)) info["main_package"] = *package;
  project["python_import_info"] = std::move(info);
  return project;
}

}  // namespace ovra::project
