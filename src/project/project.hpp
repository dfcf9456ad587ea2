// Where a file sits in its project, and how its imports resolve. All values
// are JSON documents whose objects keep their members in byte order of keys;
// path text in them is UTF-8, invalid sequences replaced by U+FFFD. Called
// with the interpreter lock held.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/py.hpp"

namespace ovra::project {

using Json = nlohmann::json;

// The project root of a file path, or nothing when none is found. The path as
// the system names it (bytes, not necessarily UTF-8): pass it to
// `describe_project`, which renders it as text.
std::optional<std::string> find_project_root(std::string_view file_path);

// The project description of a root (`project_directory`, without `dependencies`).
Json describe_project(const std::string& root);

// The import context of a file path, exactly as the caller gave it, given its
// project root (find_project_root of the same path).
Json import_context(std::string_view file_path, const std::optional<std::string>& root);
// The same, finding the root.
inline Json import_context(std::string_view file_path) {
  return import_context(file_path, find_project_root(file_path));
}

// The import resolution of a file and method. `tree` is the module parsed from
// the file's text (the text of a file that cannot be read is empty), or empty
// when the parse failed; the file is not read again.
Json resolve_imports(std::string_view file_path, std::string_view method_name, py::Handle tree);

// The import lines the annotations of the method's parameters and return
// need, sorted, each once: for each name an annotation starts from, the file's
// own import that binds it, with relative imports made absolute from the
// file's import root (module_location) rather than from the root of
// `resolve_imports`; else, for a name the module defines at top level, the
// line that imports it from the module; else the known symbols' lines. Empty
// when `tree` is.
std::vector<std::string> annotation_imports(std::string_view file_path, std::string_view method_name,
                                            py::Handle tree);

}  // namespace ovra::project
