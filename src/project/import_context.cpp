// Where a file sits in its project: the import context of a file path.
#include <array>

#include "common/text_match.hpp"
#include "project/file_system.hpp"
#include "project/module_paths.hpp"
#include "project/packages.hpp"
#include "project/paths.hpp"
#include "project/project.hpp"

namespace ovra::project {

namespace {

constexpr std::array<std::string_view, 5> kTestPathFragments{"/tests/", "\\tests\\", "/test/", "\\test\\", "_test.py"};

constexpr std::array<std::string_view, 8> kNonPackageDirectories{
    "tests", "test", "docs", "scripts", "tools", "venv", ".venv", "__pycache__",
};

bool is_test_path(std::string_view path) {
  return match::contains_any(path, kTestPathFragments) || path.starts_with("test_");
}

// The package a test file imports from: the main package, else the first
// package directory in the root's listing that is not a test or tool folder.
std::string test_import_prefix(const fs::path& root) {
  if (std::optional<std::string> package = main_package(root)) return *package;
  for (const fs::directory_entry& entry : list_directory(root).entries) {
    const std::string name = entry_name(entry);
    if (is_dir(entry) && !match::equals_any(name, kNonPackageDirectories) &&
        path_exists(entry.path() / "__init__.py")) {
      return path_text(name);
    }
  }
  return {};
}

}  // namespace

Json import_context(std::string_view file_path, const std::optional<std::string>& root) {
  const bool test_file = is_test_path(file_path);
  Json context = {{"is_test_file", test_file}};
  if (!root) return context;
  context["project_root"] = path_text(*root);

  // The root is stripped from the path in the root's own form (absolute, links
  // resolved); the other members keep the path as given.
  const std::optional<fs::path> resolved = resolved_path(file_path);
  if (!resolved || !strip_prefix(resolved->native(), *root)) return context;
  // The package path counts from where the file is imported from.
  std::optional<std::vector<std::string_view>> rest =
      strip_prefix(resolved->native(), module_location(resolved->native()).root);
  if (!rest) return context;
  if (!rest->empty()) rest->pop_back();
  Json package_path = Json::array();
  for (std::string_view part : *rest) package_path.push_back(path_text(part));
  context["file_package_path"] = std::move(package_path);
  context["suggested_import_prefix"] = test_file ? test_import_prefix(*root) : path_text(join_parts(*rest, "."));
  return context;
}

}  // namespace ovra::project
