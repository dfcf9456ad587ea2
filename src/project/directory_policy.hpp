// The directories no walk of a project enters: one policy for the command
// line's walk, the test context's project walk and the job payload's project
// scan.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/rules.hpp"
#include "project/file_system.hpp"

namespace ovra::project {

// Hidden directories, caches, installed packages, virtual environments by
// their usual names, and packaging metadata.
inline constexpr auto kSkippedDirectories = rules::words<rules::SourceWord>(
    rules::starts("."),
    rules::is("__pycache__", "__pypackages__", "node_modules", "site-packages", "dist-packages", "venv", "virtualenv",
              "_build", "buck-out"),
    rules::ends(".egg-info"));

// Build output, left out unless it holds `__init__.py`: `build` and `dist`
// are ordinary package names too (pip's `_internal/operations/build`).
inline constexpr auto kOutputDirectories = rules::words<rules::SourceWord>(rules::is("build", "dist", "target"));

// A directory holding one of these is a virtual or conda environment,
// whatever its name.
inline constexpr std::string_view kEnvironmentMarkers[] = {"pyvenv.cfg", "conda-meta"};

// Whether a walk leaves out the directory `name` at `path` by its name
// (build output is looked into for `__init__.py`); an environment is known
// by its markers, which a walk finds in the directory's listing.
inline bool skips_directory(std::string_view name, const std::string& path) {
  if (kSkippedDirectories.any(name)) return true;
  if (!kOutputDirectories.any(name)) return false;
  const std::string init = joined(path, "__init__.py");
  struct stat info{};
  int status = 0;
  do status = ::stat(init.c_str(), &info);
  while (status != 0 && errno == EINTR);
  return !(status == 0 && S_ISREG(info.st_mode));
}

}  // namespace ovra::project
