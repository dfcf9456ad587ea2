// What every test context of one project reads alike: the walk, the pytest
// naming, the test files and their modules, the fixtures a test module sees
// and the modules the route searches read. Each is computed when first asked
// for and kept for the index's life, so the contexts of many methods cost
// one reading of the project.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "context/fixtures/visible_fixtures.hpp"
#include "context/project/project_tree.hpp"
#include "context/tests/test_naming.hpp"
#include "host/py.hpp"

namespace ovra::context {

namespace routes {
class ProjectReads;
struct ProjectReadsDeleter {
  void operator()(ProjectReads* reads) const;
};
using SharedReads = std::unique_ptr<ProjectReads, ProjectReadsDeleter>;
}  // namespace routes

// A file of the project as read for the contexts: the test files, and the
// modules whose classes the raises look up.
struct ParsedFile {
  py::Ref text;         // empty when the file did not read
  std::string utf8;     // the text as UTF-8
  py::Ref tree;         // its module; empty until parsed, or when it did not parse
  bool parsed = false;  // whether parsing was tried
};

class ProjectIndex {
 public:
  ProjectIndex();
  ~ProjectIndex();
  ProjectIndex(const ProjectIndex&) = delete;
  ProjectIndex& operator=(const ProjectIndex&) = delete;

  // The bounded walk of a project root.
  const ProjectTree& tree(const fs::path& project_root);
  // The root's pytest naming settings.
  const TestNaming& naming(const fs::path& project_root);
  // The walk's files that those settings take for test modules.
  const ProjectTree& test_files(const fs::path& project_root);
  // A file's text, read once.
  ParsedFile& read_file(const fs::path& file);
  // Its module, parsed once; empty when it does not parse.
  py::Handle parsed(ParsedFile& file);
  // The fixtures a test module at `test_file` sees: a fresh copy of a list
  // resolved once per (root, import root, test file), or per directory for
  // test files that do not exist.
  py::List fixtures(const fs::path& root, const fs::path& import_root, const fs::path& test_file);
  // The route searches' reads below an import root, in a project.
  routes::SharedReads& route_reads(const fs::path& import_root, const fs::path& project_root);

 private:
  std::map<fs::path, ProjectTree> trees_;
  std::map<fs::path, TestNaming> namings_;
  std::map<fs::path, ProjectTree> test_files_;
  std::map<fs::path, ParsedFile> files_;
  std::map<std::tuple<fs::path, fs::path, fs::path>, py::Ref> fixtures_;
  FixtureReads fixture_reads_;
  std::map<std::pair<fs::path, fs::path>, routes::SharedReads> reads_;
};

}  // namespace ovra::context
