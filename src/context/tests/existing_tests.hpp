// The project's tests of a module, and where a new test of it goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "context/project/project_tree.hpp"
#include "context/tests/test_naming.hpp"
#include "host/py.hpp"

namespace ovra::context {

// What the tests are looked for: the dotted module (from the import root),
// the name a test imports (the function, or a method's class) and the name
// a test calls.
struct TestTarget {
  std::string module;
  std::string symbol;
  std::string method;
};

struct ExistingTests {
  py::List records;                  // strongest first
  std::optional<std::string> first;  // the strongest file's path, relative to the root
};

// The project's test files that import the target module or its symbol,
// patch inside the module or name it, strongest first (ties in path order),
// each with `path`, `style`, `test_count`, `imports`, `patches`,
// `fixtures_used`, `calls_target` and `insert_after_line`. Files that cannot
// be read or parsed are passed over.
ExistingTests existing_tests(const ProjectTree& tree, const TestNaming& naming, const TestTarget& target);

// The strongest existing test file, else `tests/test_<module>.py` when the
// root has a `tests` directory, else `test_<module>.py` beside `file`;
// relative to the root, in the file system's bytes.
std::string suggested_test_path(const fs::path& root, const fs::path& file, std::string_view module,
                                const std::optional<std::string>& strongest);

}  // namespace ovra::context
