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

TestSource& ProjectIndex::test_source(const fs::path& file) {
  auto found = tests_.find(file);
  if (found == tests_.end()) {
    TestSource source;
    source.text = analysis::read_source_file(file.native()).text;
    if (source.text) source.utf8 = py::source_text(source.text);
    found = tests_.emplace(file, std::move(source)).first;
  }
  return found->second;
}

py::Handle ProjectIndex::test_tree(TestSource& source) {
  if (!source.parsed && source.text) {
    source.tree = analysis::parse_source(source.text);
    if (!source.tree) py::clear_ordinary_error();  // parse_source lets only ordinary errors stay pending
    source.parsed = true;
  }
  return source.tree;
}

py::List ProjectIndex::fixtures(const fs::path& root, const fs::path& import_root, const fs::path& test_file) {
  auto key = std::make_tuple(root, import_root, test_file);
  auto found = fixtures_.find(key);
  if (found == fixtures_.end()) {
    found = fixtures_.emplace(std::move(key), visible_fixtures(root, import_root, test_file)).first;
  }
  return py::List::borrow_list(py::copy_containers(found->second));
}

routes::SharedReads& ProjectIndex::route_reads(const fs::path& import_root, const fs::path& project_root) {
  return reads_[std::make_pair(import_root, project_root)];
}

}  // namespace ovra::context
