// What a module's imports say about it, for the job payload: imports that
// nothing reads, imports under a condition, imports by name at run time, and
// import cycles with the project's other modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/py.hpp"
#include "project/module_paths.hpp"

namespace ovra::project {

struct ImportFacts {
  std::vector<std::string> unused;       // bound names, source order
  std::vector<std::string> conditional;  // modules as written
  std::vector<std::string> dynamic;      // names given to import_module / __import__
  std::vector<std::string> circular;     // "A -> B -> A"

  long long problematic() const { return static_cast<long long>(circular.size() + unused.size()); }
  long long quality_score() const;
};

// The facts of the module `tree` parsed from the file at `file_path` (as the
// caller gave it). Project files it imports are read and parsed to find
// cycles; one that cannot be read or parsed imports nothing.
ImportFacts import_facts(std::string_view file_path, py::Handle tree);

// The packages above the module at `at` (nearest first) whose __init__.py
// binds `name` to the module's own object, so that `from <package> import
// name` gives it: an import of the name from the module, or from a package
// below that binds it; a star import of either that lets the name through
// (its __all__, else any public name); or an assignment of a name or
// attribute of that name (`f = mod.f`). `tree` is the module's parsed text;
// each package's __init__.py is read and parsed, one that cannot be binds
// nothing.
std::vector<std::string> packages_exporting(const ModuleLocation& at, std::string_view name, py::Handle tree);

}  // namespace ovra::project
