// What a module's imports say about it, for the job payload: imports that
// nothing reads, imports under a condition, imports by name at run time, and
// import cycles with the project's other modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/py.hpp"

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

}  // namespace ovra::project
