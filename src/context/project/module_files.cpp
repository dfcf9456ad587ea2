// Finding a dotted module's file.
#include <sys/stat.h>

#include <algorithm>

#include "context/project/project_tree.hpp"
#include "project/file_system.hpp"

namespace ovra::context {

std::optional<fs::path> module_below(const fs::path& base, std::string_view module) {
  fs::path path = base;
  std::size_t start = 0;
  while (start <= module.size()) {
    const std::size_t end = std::min(module.find('.', start), module.size());
    if (end == start) return std::nullopt;
    path /= std::string(module.substr(start, end - start));
    start = end + 1;
  }
  fs::path file = path;
  file += ".py";
  // One look at the file: it exists (links followed) and is no directory.
  struct stat info{};
  if (file.native().find('\0') == std::string::npos && ::stat(file.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    return file;
  }
  if (project::path_exists(path / "__init__.py")) return path / "__init__.py";
  return std::nullopt;
}

}  // namespace ovra::context
