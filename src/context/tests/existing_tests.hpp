// The project's tests of a module, and where a new test of it goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context/project/project_index.hpp"
#include "context/project/project_tree.hpp"
#include "frameworks/url_paths.hpp"
#include "context/tests/test_naming.hpp"
#include "host/py.hpp"

namespace ovra::context {

// A route that reaches the target, as a test client requests it.
struct RequestRoute {
  std::vector<std::string> methods;  // upper case; empty: any
  std::string full_path;
  frameworks::routes::ParamStyle style = frameworks::routes::ParamStyle::converter_first;
};

// The routes of the target's `routes` records that a request can match: those
// with a `full_path` written in a style whose parameters are read.
std::vector<RequestRoute> request_routes(py::Handle routes);

// What the tests are looked for: the dotted module (from the import root),
// the name a test imports (the function, or a method's class), the name a
// test calls, and the routes a test client requests.
struct TestTarget {
  std::string module;
  std::string symbol;
  std::string method;
  std::vector<RequestRoute> routes;
};

struct ExistingTests {
  py::List records;                  // strongest first
  std::optional<std::string> first;  // the strongest file's path, relative to the root
};

// The project's test files that import the target module or its symbol,
// patch inside the module or name it, or that call the target through an
// import of a package above its module or request one of its routes; those
// whose tests call the target first, then the strongest (ties in path order),
// each with `path`, `style`, `test_count`, `imports`, `patches`,
// `fixtures_used`, `calls_target` and `insert_after_line`. Files that cannot
// be read or parsed are passed over. With an index, each file is read and
// parsed once for all the targets asked about.
ExistingTests existing_tests(const ProjectTree& tree, const TestNaming& naming, const TestTarget& target,
                             ProjectIndex* index = nullptr);

}  // namespace ovra::context
