// Temporary stand-ins for the project scan and import resolution, so job
// submission links before they land. Deleted when they do.
#include <filesystem>

#include "project/project.hpp"

namespace ovra::project {

std::optional<std::string> find_project_root(std::string_view) { return std::nullopt; }

Json describe_project(const std::string& root) { return {{"root_path", root}}; }

Json import_context(std::string_view) { return {{"is_test_file", false}}; }

Json resolve_imports(std::string_view file_path, std::string_view, py::Handle) {
  const std::filesystem::path parent = std::filesystem::path(std::string(file_path)).parent_path();
  return {
      {"project_root", parent.string()},
      {"file_package_path", ""},
      {"method_required_imports", Json::array()},
      {"local_modules", Json::array()},
      {"stdlib_modules", Json::array()},
      {"external_modules", Json::array()},
      {"file_imports", Json::object()},
  };
}

}  // namespace ovra::project
