// The test context record of one method.
#include "analysis/driver.hpp"
#include "analysis/lookup.hpp"
#include "analysis/source_file.hpp"
#include "context/fixtures/visible_fixtures.hpp"
#include "context/lookup.hpp"
#include "context/parts.hpp"
#include "context/project/project_index.hpp"
#include "context/project/project_tree.hpp"
#include "context/routes/routes.hpp"
#include "context/tests/existing_tests.hpp"
#include "context/tests/test_naming.hpp"

namespace ovra::context {

namespace {

// Builds the record every failing path returns: `success` set to False and the error text under
// `error`.
py::Dict failure(const std::string& error) {
  py::Dict record = py::Dict::make();
  record.set<"success">(Py_False);
  record.set_str<"error">(error);
  return record;
}

}  // namespace

// Reads and parses the file, then builds the record of one method with `enclosed` set to true and
// no shared index. A read or parse failure comes back as a failure record rather than an
// exception.
py::Dict analyze_test_context(std::string_view file_path, std::string_view method_name) {
  py::GcPause pause;
  analysis::SourceFile file = analysis::read_source_file(file_path);
  if (!file.text) return failure("Failed to read file: " + file.error);
  py::Ref tree = analysis::parse_source(file.text);
  if (!tree) return failure(analysis::parse_error_text());
  return test_context_of(tree, file_path, method_name, true);
}

// Returns a dict from method name to record. With `names` given, a read or parse failure still
// yields one entry per name, each holding a copy of the failure record. Without `names`, there is
// nothing to key by, so the bare failure record is returned.
py::Dict analyze_test_contexts(std::string_view file_path, const std::optional<std::vector<std::string>>& names,
                               ProjectIndex* shared) {
  py::GcPause pause;
  analysis::SourceFile file = analysis::read_source_file(file_path);
  std::optional<py::Dict> failed;
  py::Ref tree;
  if (!file.text) {
    failed = failure("Failed to read file: " + file.error);
  } else if (tree = analysis::parse_source(file.text); !tree) {
    failed = failure(analysis::parse_error_text());
  }
  if (failed && !names) return *failed;
  py::Dict out = py::Dict::make();
  ProjectIndex own;
  // Every method of this call is handed the same index: the caller's when given, else one local to
  // the call.
  ProjectIndex& index = shared ? *shared : own;
  auto add = [&](py::Handle name) {
    // A repeated name keeps its first record and is not analyzed again.
    if (out.find(name)) return;
    out.set(name, failed ? py::copy_containers(*failed)
                         : py::Ref(test_context_of(tree, file_path, py::source_text(name), true, &index)));
  };
  if (names) {
    for (const std::string& name : *names) add(py::str(name));
  } else {
    // Without explicit names, every qualified name found in the parsed tree is analyzed.
    for (py::Handle name : py::items(analysis::qualified_names_in(tree))) add(name);
  }
  return out;
}

// Finds the method, then fills the record section by section. One scan of the method's facts feeds
// the five analyses that follow it. One walk of the project tree feeds both the routes and the
// existing tests. A missing method gives a failure record, while a module body that is not a list
// raises TypeError.
py::Dict test_context_of(py::Handle tree, std::string_view file_path, std::string_view method_name, bool enclosed,
                         ProjectIndex* shared) {
  ProjectIndex own;
  ProjectIndex& index = shared ? *shared : own;
  py::Ref body = py::attr<"body">(tree);
  if (!py::is_list(body)) py::raise(PyExc_TypeError, "module body is not a list");

  ModuleScope scope = module_scope(body, locate(file_path));
  // Only a caller's index reaches the module scope; the local `own` index is never set here.
  scope.index = shared;
  std::optional<MethodScope> method = find_method(scope, body, method_name, enclosed);
  if (!method) return failure("Method '" + std::string(method_name) + "' not found in file");
  const Facts facts = scan_method(*method);

  py::Dict record = py::Dict::make();
  record.set<"success">(Py_True);
  record.set<"target">(target_record(*method));
  record.set<"mock_targets">(mock_targets(*method, facts));
  record.set<"side_effects">(side_effects(*method, facts));
  record.set<"nondeterminism">(nondeterminism(*method, facts));
  record.set<"raises">(raises(*method, facts));
  record.set<"input_values">(input_values(*method, facts));
  record.set<"import_time_effects">(import_time_effects(scope, scan_module(body)));

  std::error_code ec;
  const fs::path path = fs::absolute(fs::path(std::string(file_path)), ec);
  const fs::path import_root(scope.at.root);
  const fs::path project_root = find_project_root(path, import_root);
  // One walk of the project serves the routes and the existing tests.
  const ProjectTree& walked = index.tree(project_root);
  routes::Routes routes = routes::routes_of({path, tree, method->node, method->class_node}, import_root,
                                            project_root, &walked, shared);
  record.set<"routes">(routes.list);
  record.set_bool<"routes_truncated">(routes.truncated);

  // The test target takes the last part of the qualified name. For example, `Cart.total` gives
  // `total`, and `helper` stays `helper`.
  const std::size_t dot = method->qualname.rfind('.');
  const TestTarget target{scope.at.module, method->import_name,
                          dot == std::string::npos ? method->qualname : method->qualname.substr(dot + 1),
                          request_routes(routes.list)};
  // Only the test modules: the one walk of a single call, the kept list of an index.
  ExistingTests tests = shared ? existing_tests(index.test_files(project_root), index.naming(project_root), target, shared)
                               : existing_tests(walked, index.naming(project_root), target);
  // The suggested path depends on `tests.first`, so the existing tests must be found before it.
  // The fixtures are then those visible from that suggested file.
  const std::string suggested = suggested_test_path(project_root, path, scope.at.module, index.naming(project_root), tests.first);
  record.set<"fixtures">(shared ? index.fixtures(project_root, import_root, project_root / suggested)
                                : visible_fixtures(project_root, import_root, project_root / suggested, index.naming(project_root)));
  record.set<"existing_tests">(tests.records);
  record.set<"suggested_test_path">(py::fs_str(suggested));
  return record;
}

// Returns None when the file cannot be read or parsed. Otherwise it returns a list in the order of
// `method_names`, with None for each method not found.
py::Ref raises_of_methods(std::string_view file_path, const std::vector<std::string>& method_names) {
  analysis::SourceFile file = analysis::read_source_file(file_path);
  if (!file.text) return py::none();
  py::Ref tree = analysis::parse_source(file.text);
  if (!tree) {
    PyErr_Clear();  // parse_source lets only ordinary errors stay pending
    return py::none();
  }
  py::Ref body = py::attr<"body">(tree);
  // Unlike a parse error, a body that is not a list still raises here.
  if (!py::is_list(body)) py::raise(PyExc_TypeError, "module body is not a list");
  const ModuleScope scope = module_scope(body, locate(file_path));
  py::List out = py::List::make();
  for (const std::string& name : method_names) {
    std::optional<MethodScope> method = find_method(scope, body, name);
    if (!method) {
      out.append(py::none());
      continue;
    }
    out.append(raises(*method, scan_method(*method)));
  }
  return out;
}

}  // namespace ovra::context
