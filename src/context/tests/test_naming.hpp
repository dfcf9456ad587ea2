// Which files, classes and functions pytest takes for tests: the
// `python_files`, `python_classes` and `python_functions` settings of the
// project's pytest configuration, or pytest's defaults; and the other
// settings that say where tests go and which plugins load.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::context {

namespace fs = std::filesystem;

struct TestNaming {
  std::vector<std::string> files{"test_*.py", "*_test.py"};
  std::vector<std::string> classes{"Test"};
  std::vector<std::string> functions{"test"};
  // Where pytest looks for tests (`testpaths`), and the options it adds to
  // its command line: the file's `addopts`, then PYTEST_ADDOPTS.
  std::vector<std::string> testpaths;
  std::vector<std::string> addopts;

  // `relative` is a path below `root`.
  bool test_file(const fs::path& root, std::string_view relative) const;
  bool test_class(std::string_view name) const;
  bool test_function(std::string_view name) const;
};

// The settings of the configuration file at `root` that pytest reads first:
// pytest.ini, .pytest.ini, pyproject.toml, tox.ini, setup.cfg. A file that
// cannot be read or parsed gives the defaults.
TestNaming read_test_naming(const fs::path& root);

// The strongest existing test file, else `test_<module>.py` under the first
// `testpaths` directory, else `tests/test_<module>.py` when the root has a
// `tests` directory, else `test_<module>.py` beside `file`; relative to the
// root, in the file system's bytes.
std::string suggested_test_path(const fs::path& root, const fs::path& file, std::string_view module,
                                const TestNaming& naming, const std::optional<std::string>& strongest);

// Shell-style matching as `fnmatch` does it: `*`, `?`, `[seq]`, `[!seq]`.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace ovra::context
