// Package facts of a project root shared by its description and the import
// context of its files.
#pragma once

#include <optional>
#include <string>

#include "project/file_system.hpp"

namespace ovra::project {

// The first package candidate ("app", "src", "backend", "api", "main", "lib")
// that exists at the root and holds __init__.py.
std::optional<std::string> main_package(const fs::path& root);

}  // namespace ovra::project
