// Stand-in for the target facts of the test context record (its import root
// and dotted module name), until that record is built here.
#pragma once

#include <filesystem>
#include <string>

#include "project/file_system.hpp"

namespace ovra::context {

// The highest directory up to which every directory holds `__init__.py`.
inline std::filesystem::path import_root_of(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  while (dir.has_relative_path() && project::path_exists(dir / "__init__.py")) dir = dir.parent_path();
  return dir;
}

// The dotted module name of `file` below `import_root`.
inline std::string module_of(const std::filesystem::path& file, const std::filesystem::path& import_root) {
  std::string module;
  for (const auto& part : file.lexically_relative(import_root)) {
    std::string name = part.native();
    if (part == file.filename()) {
      if (name.ends_with(".py")) name.resize(name.size() - 3);
      if (name == "__init__") break;
    }
    if (!module.empty()) module += '.';
    module += name;
  }
  return module;
}

}  // namespace ovra::context
