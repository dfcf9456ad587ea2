/*
 * Caches what many test contexts of one project read alike, keyed by path in ordered maps, so each
 * is computed on first request and reused for the index's life. `test_files` builds on `tree` and
 * `naming`; `read_file` and `parsed` split reading from parsing so parsing is tried only once per
 * file.
 */
#include "context/project/project_index.hpp"

#include "analysis/source_file.hpp"
#include "context/fixtures/visible_fixtures.hpp"

namespace ovra::context {

ProjectIndex::ProjectIndex() = default;
ProjectIndex::~ProjectIndex() = default;

const ProjectTree& ProjectIndex::tree(const fs::path& project_root) {
  auto found = trees_.find(project_root);
  if (found == trees_.end()) found = trees_.emplace(project_root, walk_project(project_root)).first;
  return found->second;
}

const TestNaming& ProjectIndex::naming(const fs::path& project_root) {
  auto found = namings_.find(project_root);
  if (found == namings_.end()) found = namings_.emplace(project_root, read_test_naming(project_root)).first;
  return found->second;
}

const ProjectTree& ProjectIndex::test_files(const fs::path& project_root) {
  auto found = test_files_.find(project_root);
  if (found == test_files_.end()) {
    const ProjectTree& all = tree(project_root);
    const TestNaming& names = naming(project_root);
    // Keeps the walk's root and its `complete` flag, so a test list cut short by a walk bound says
    // so.
    ProjectTree tests{all.root, {}, all.complete};
    for (const std::string& file : all.python_files) {
      // Filtering in place keeps the walk's path order.
      if (names.test_file(all.root, file)) tests.python_files.push_back(file);
    }
    found = test_files_.emplace(project_root, std::move(tests)).first;
  }
  return found->second;
}

ParsedFile& ProjectIndex::read_file(const fs::path& file) {
  auto found = files_.find(file);
  if (found == files_.end()) {
    ParsedFile source;
    source.text = analysis::read_source_file(file.native()).text;
    if (source.text) source.utf8 = py::source_text(source.text);
    // Files that fail to read are stored too, with empty text, so they are not read again.
    found = files_.emplace(file, std::move(source)).first;
  }
  return found->second;
}

py::Handle ProjectIndex::parsed(ParsedFile& source) {
  // The `parsed` flag, not the tree, records the attempt, so a file that does not parse is not
  // parsed again.
  if (!source.parsed && source.text) {
    source.tree = analysis::parse_source(source.text);
    if (!source.tree) py::clear_ordinary_error();  // parse_source lets only ordinary errors stay pending
    source.parsed = true;
  }
  return source.tree;
}

py::List ProjectIndex::fixtures(const fs::path& root, const fs::path& import_root, const fs::path& test_file) {
  // A test module that does not exist defines nothing: what it sees is what
  // any test module of its directory sees.
  std::error_code ec;
  const bool exists = fs::exists(test_file, ec);
  // Missing test files of one directory share one entry: `tests/test_a.py` and `tests/test_b.py`
  // both key to `tests/`.
  auto key = std::make_tuple(root, import_root, exists ? test_file : test_file.parent_path() / "");
  auto found = fixtures_.find(key);
  if (found == fixtures_.end()) {
    found = fixtures_.emplace(std::move(key), visible_fixtures(root, import_root, test_file, naming(root), &fixture_reads_)).first;
  }
  return py::List::borrow_list(py::copy_containers(found->second));
}

routes::SharedReads& ProjectIndex::route_reads(const fs::path& import_root, const fs::path& project_root) {
  // `operator[]` adds an empty entry on first request for the caller to fill; map references stay
  // valid as entries are added.
  return reads_[std::make_pair(import_root, project_root)];
}

}  // namespace ovra::context
