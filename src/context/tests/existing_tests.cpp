/*
 * Finds the project's test files that are tied to a target module, symbol or route, and builds one
 * record per kept file. existing_tests filters the project's Python files by the naming rules and
 * by a cheap text check, parses each remaining file, and has a TestFile read its tree. top_level
 * first collects the tests, their fixtures and the file's style; read then scans imports before
 * all other nodes, so that package aliases are known when attributes are checked, and raises the
 * file's Tie. A RouteMatcher is built once from the target's routes and turns each route path into
 * a Python regex for matching test-client requests. Kept files are ordered with those whose tests
 * call the target first, then by tie strength, and the top file's path is returned with the
 * records.
 */
#include "context/tests/existing_tests.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <vector>

#include "analysis/source_file.hpp"
#include "common/rules.hpp"
#include "context/context.hpp"
#include "context/fixtures/node_reads.hpp"
#include "context/parts.hpp"
#include "context/routes/syntax.hpp"
#include "host/kinds.hpp"
#include "project/file_system.hpp"

namespace ovra::context {

namespace {

using namespace rules;

// How strongly a file is tied to the target, weakest first. `package`: it
// imports a package above the target's module, which keeps the file only when
// one of its tests calls the target.
enum class Tie : int { none, package, names, patches, imports_module, imports_symbol };

// Calls on a task that run it: `send_mail.delay(...)`, `send_mail.s(...)`.
constexpr auto kTaskCalls = words<NameWord>(is("delay", "apply_async", "s", "si"));
// Methods of a test client that request a URL.
constexpr auto kRequestMethods = words<NameWord>(is("get", "post", "put", "patch", "delete", "head", "options"));
// Keywords that carry the requested URL.
constexpr std::string_view kRequestPathKeywords[] = {"path", "url"};
// What a path parameter matches, by its converter; any other converter
// matches one path segment.
constexpr auto kConverterPatterns = table<NameWord, std::string_view>({
    {is("int"), "[0-9]+"},
    {is("float", "number"), "-?[0-9]+(?:\\.[0-9]+)?"},
    {is("path"), ".+"},
    {is("slug"), "[-a-zA-Z0-9_]+"},
    {is("alpha"), "[A-Za-z]+"},
    {is("uuid"), "[0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{12}"},
});
// Used when a parameter has no converter or has one that kConverterPatterns lacks. "<id>" then
// matches "42" but not "4/2".
constexpr std::string_view kSegmentPattern = "[^/]+";
// How each framework writes the parameters of `full_path`.
constexpr auto kRouteStyles = table<NameWord, frameworks::routes::ParamStyle>({
    {is("flask", "django"), frameworks::routes::ParamStyle::converter_first},
    {is("sanic"), frameworks::routes::ParamStyle::name_first},
    {is("fastapi", "pyramid"), frameworks::routes::ParamStyle::braces},
});

// The calls whose first argument is a patch target: `patch(...)`,
// `mock.patch(...)`, `mocker.patch(...)`.
constexpr auto kPatchCalls = words<CallWord>(is("patch"), ends(".patch"));
// Base classes that make a class a unittest test case.
constexpr auto kTestCaseBases = words<CallWord>(ends("TestCase"));
// Decorators whose string arguments name fixtures, and those that pass
// mocks or parameters instead of fixtures.
constexpr auto kUseFixtures = words<CallWord>(ends("mark.usefixtures"));
// Names in a parametrize call's argnames are removed from the fixtures a test requests.
constexpr auto kParametrize = words<CallWord>(ends("mark.parametrize"));
// A module-level assignment to this name is read for usefixtures marks that apply to the whole
// file.
constexpr std::string_view kModuleMarks = "pytestmark";
// In a TestCase class, a method is a test only when its name starts with this prefix, whatever the
// naming rules say.
constexpr std::string_view kUnittestMethodPrefix = "test";

// True when name is the module itself or a dotted descendant. "app.models" is inside "app", but
// "apps" is not, because the next character must be '.'.
bool inside(std::string_view name, std::string_view module) {
  return name == module || (name.size() > module.size() && name.starts_with(module) && name[module.size()] == '.');
}

py::Ref import(const char* name) { return py::Ref::checked(PyImport_ImportModule(name)); }

// The nodes of a tree, as `ast.walk` gives them.
std::vector<py::Ref> all_nodes(py::Handle tree) {
  // ast.walk visits breadth-first, so nodes do not come in source order; read sorts what it finds
  // by line and column.
  py::Ref walk = py::Ref::checked(PyObject_CallOneArg(py::attr<"walk">(import("ast")).get(), tree.get()));
  py::Ref list = py::Ref::checked(PySequence_List(walk.get()));
  std::vector<py::Ref> out;
  out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list.get())));
  for (py::Handle n : py::items(list)) out.push_back(py::Ref::borrow(n));
  return out;
}

long long end_line_of(py::Handle node) {
  py::Ref end = py::attr<"end_lineno">(node);
  // When end_lineno is not an int, the start line stands in, so a test's span is one line.
  return PyLong_Check(end.get()) ? PyLong_AsLongLong(end.get()) : line_of(node);
}

long long column_of(py::Handle node) {
  py::Ref col = py::opt_attr<"col_offset">(node);
  // A missing or non-int col_offset becomes 0, which still gives a total order when sorting.
  return col && PyLong_Check(col.get()) ? PyLong_AsLongLong(col.get()) : 0;
}

// Linear lookup that keeps the first-seen order of the texts.
void add_once(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

py::List text_list(const std::vector<std::string>& texts) {
  py::List out = py::List::make();
  for (const std::string& t : texts) out.append_str(t);
  return out;
}

// A request path as a route sees it: without scheme and host, query and
// fragment, with a leading "/".
std::string request_path(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme)) {
      const std::size_t slash = url.find('/', scheme.size());
      url = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
      break;
    }
  }
  // When neither '?' nor '#' is present, both finds are npos and the whole text stays.
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  return url.starts_with('/') ? std::string(url) : "/" + std::string(url);
}

// The routes of the target as compiled patterns over request paths: literal
// text escaped, each parameter as its converter matches.
class RouteMatcher {
 public:
  // With no routes, re is never imported and empty() stays true. Each route keeps its bound
  // fullmatch, so matches only has to call it.
  explicit RouteMatcher(const std::vector<RequestRoute>& routes) {
    if (routes.empty()) return;
    py::Ref re = import("re");
    py::Ref escape = py::attr<"escape">(re);
    py::Ref compile = py::attr<"compile">(re);
    for (const RequestRoute& route : routes) {
      const std::string pattern = pattern_of(route, escape);
      py::Ref compiled = py::Ref::checked(PyObject_CallOneArg(compile.get(), py::str(pattern).get()));
      compiled_.push_back({route.methods, py::attr<"fullmatch">(compiled)});
    }
  }

  bool empty() const { return compiled_.empty(); }

  // Whether a request of `method` ("get") to `url` reaches one of the routes.
  bool matches(std::string_view method, std::string_view url) const {
    // Upper-cases the client method so that "post" compares equal to route methods such as "POST".
    std::string upper(method);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const py::Ref path = py::str(request_path(url));
    for (const Compiled& c : compiled_) {
      // A route with no listed methods accepts any method.
      if (!c.methods.empty() && std::find(c.methods.begin(), c.methods.end(), upper) == c.methods.end()) continue;
      // fullmatch requires the whole request path to match. A non-match returns None, and a regex
      // error surfaces through checked.
      py::Ref found = py::Ref::checked(PyObject_CallOneArg(c.fullmatch.get(), path.get()));
      if (!found.is_none()) return true;
    }
    return false;
  }

  // The longest literal text of a route's path, which a test requesting it
  // holds; "" when a path is all parameters.
  static std::string longest_literal(const RequestRoute& route) {
    std::string longest;
    pieces(route, [&](std::string_view text, bool parameter) {
      if (!parameter && text.size() > longest.size()) longest = text;
    });
    return longest;
  }

 private:
  struct Compiled {
    std::vector<std::string> methods;
    py::Ref fullmatch;
  };

  // Calls `visit(text, parameter)` for each literal run and each parameter
  // (with its delimiters) of the route's path, in order.
  template <class Visit>
  static void pieces(const RequestRoute& route, Visit&& visit) {
    // Braces can nest inside a parameter, as in "{id:[0-9]{3}}", so the scan ends where depth
    // returns to zero. An inner '<' never raises depth above 1, so a single '>' closes an angle
    // parameter.
    const bool braces = route.style == frameworks::routes::ParamStyle::braces;
    const char open = braces ? '{' : '<', close = braces ? '}' : '>';
    std::string_view path = route.full_path;
    std::size_t at = 0;
    while (at < path.size()) {
      const std::size_t start = path.find(open, at);
      if (start == std::string_view::npos) break;
      std::size_t end = start;
      for (int depth = 0; end < path.size(); ++end) {
        if (path[end] == open) ++depth;
        if (path[end] == close && --depth == 0) break;
        if (!braces && depth > 1) depth = 1;  // "<" does not nest
      }
      // For an unclosed parameter, the scan stops and the text from `at` onward, the open sign
      // included, is visited as one literal.
      if (end >= path.size()) break;
      if (start > at) visit(path.substr(at, start - at), false);
      visit(path.substr(start, end - start + 1), true);
      at = end + 1;
    }
    if (at < path.size()) visit(path.substr(at), false);
  }

  static std::string pattern_of(const RequestRoute& route, py::Handle escape) {
    std::string pattern;
    // request_path always starts with '/', so a route path without one gets it here and the two
    // can still fully match.
    if (!route.full_path.starts_with('/')) pattern += '/';
    pieces(route, [&](std::string_view text, bool parameter) {
      if (!parameter) {
        py::Ref escaped = py::Ref::checked(PyObject_CallOneArg(escape.get(), py::str(text).get()));
        pattern += py::source_text(escaped);
        return;
      }
      // Only the first parameter found in the piece decides its pattern. For example, "<int:id>"
      // becomes "(?:[0-9]+)", and an unknown converter falls back to one segment.
      const std::vector<frameworks::routes::PathParam> params = frameworks::routes::path_params(text, route.style);
      const std::string_view* known =
          !params.empty() && params.front().converter ? kConverterPatterns.first(*params.front().converter) : nullptr;
      pattern += "(?:";
      pattern += known ? *known : kSegmentPattern;
      pattern += ')';
    });
    return pattern;
  }

  std::vector<Compiled> compiled_;
};

// One test function or method.
struct Test {
  // Methods carry their class name, so they stay distinct from top-level tests of the same name.
  std::string name;  // "test_x", or "TestX.test_x"
  // The line span, from definition_line to end line, into which target calls and requests are
  // assigned.
  long long first = 0, last = 0;
};

class TestFile {
 public:
  TestFile(const TestTarget& target, const TestNaming& naming, const RouteMatcher& routes, std::string package)
      : target_(target), naming_(naming), routes_(routes), package_(std::move(package)) {}

  Tie tie = Tie::none;
  // Becomes "unittest" only when TestCase classes are present and no pytest-style tests are.
  std::string style = "pytest";
  std::vector<Test> tests;
  std::vector<std::string> fixtures_used;
  std::vector<std::string> calls_target;
  bool requests_route = false;  // a test requests a route of the target
  // The end line of the last top-level test function or test class seen; it stays empty when there
  // is none.
  std::optional<long long> insert_after_line;

  // Whether the file belongs among the target's tests.
  bool kept() const {
    // A names tie or stronger is enough on its own. Otherwise some test must call the target, and
    // the file also needs a package tie or a route request, so a file with no tie is kept only
    // through a request.
    return tie >= Tie::names || (!calls_target.empty() && (tie == Tie::package || requests_route));
  }

  void read(py::Handle tree) {
    // Runs first so that the test spans exist when calls are assigned to tests below.
    top_level(py::attr<"body">(tree));
    struct Found {
      long long line, column;
      std::string text;
      bool is_import;
    };
    std::vector<Found> found;
    std::vector<long long> target_calls, request_calls;
    // Both passes share one walk, and found gathers import texts and patch targets with their
    // positions for ordering.
    const std::vector<py::Ref> nodes = all_nodes(tree);
    // The imports first: the names they bind are read in the rest.
    for (const py::Ref& node : nodes) {
      const Kind kind = kind_of(node);
      if (kind != Kind::Import && kind != Kind::ImportFrom) continue;
      if (const Tie t = import_tie(node, kind); t != Tie::none) {
        raise_tie(t);
        found.push_back({line_of(node), column_of(node), unparse(node), true});
      }
    }
    for (const py::Ref& node : nodes) {
      switch (kind_of(node)) {
        case Kind::Call: {
          py::Ref callee = py::attr<"func">(node);
          const std::string name = routes::dotted(callee).value_or("");
          // Every str patch target is recorded in patches, but it raises the tie only when it lies
          // inside the target module.
          if (kPatchCalls.any(name)) {
            py::Ref first = routes::argument(node, "target", 0);
            if (std::optional<std::string> where = first ? routes::str_constant(first) : std::nullopt) {
              if (inside(*where, target_.module)) raise_tie(Tie::patches);
              found.push_back({line_of(node), column_of(node), *where, false});
            }
          }
          if (calls_target_by_name(callee)) target_calls.push_back(line_of(node));
          if (requests(node, callee)) request_calls.push_back(line_of(node));
          break;
        }
        case Kind::Attribute: {
          const std::string name = routes::dotted(node).value_or("");
          if (inside(name, target_.module)) raise_tie(Tie::names);
          // With `import flask` and target module "flask.config", the attribute
          // "flask.config.Config" expands to a full name inside the module, giving a names tie.
          if (const std::optional<std::string> full = through_package(name)) {
            if (inside(*full, target_.module)) raise_tie(Tie::names);
            if (names_symbol_above_module(*full)) raise_tie(Tie::imports_symbol);
          }
          break;
        }
        case Kind::Constant:
          // A string such as "app.models.send" that names the module or a part of it counts as
          // naming the target.
          if (std::optional<std::string> text = routes::str_constant(node); text && inside(*text, target_.module)) {
            raise_tie(Tie::names);
          }
          break;
        default:
          break;
      }
    }
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return std::pair(a.line, a.column) < std::pair(b.line, b.column); });
    // After sorting by line and column, duplicates are dropped while keeping the first occurrence.
    for (Found& f : found) add_once(f.is_import ? imports : patches, std::move(f.text));
    auto within = [](const Test& t, const std::vector<long long>& lines) {
      return std::any_of(lines.begin(), lines.end(), [&](long long l) { return t.first <= l && l <= t.last; });
    };
    for (const Test& t : tests) {
      // Requesting a target route counts as calling the target. A line that falls in several spans
      // counts for each of them.
      const bool requested = within(t, request_calls);
      requests_route = requests_route || requested;
      if (requested || within(t, target_calls)) calls_target.push_back(t.name);
    }
  }

  std::vector<std::string> imports, patches;

 private:
  // The tie only ever grows, so the strongest evidence found decides it.
  void raise_tie(Tie t) { tie = std::max(tie, t); }

  // `target(...)`, `obj.target(...)`, `pkg.Name.target(...)`, and a task's
  // `target.delay(...)`, `target.s(...)`.
  bool calls_target_by_name(py::Handle callee) const {
    // Without a method name, no call is attributed to the target.
    if (target_.method.empty()) return false;
    // Any callee whose last name equals the method matches, whatever object it is called on.
    if (last_component(callee) == target_.method) return true;
    return kind_of(callee) == Kind::Attribute && kTaskCalls.any(last_component(callee)) &&
           last_component(py::attr<"value">(callee)) == target_.method;
  }

  // A test client's request whose URL reaches a route of the target:
  // `client.post("/1/update", ...)`.
  bool requests(py::Handle call, py::Handle callee) const {
    // Request methods are checked only on attributes, such as client.get, and only when the target
    // has routes.
    if (routes_.empty() || kind_of(callee) != Kind::Attribute) return false;
    const std::string method = last_component(callee);
    if (!kRequestMethods.any(method)) return false;
    py::Ref url = routes::positional(call, 0);
    for (std::string_view keyword : kRequestPathKeywords) {
      // The URL is the first positional argument, else the "path" keyword, else "url"; only str
      // constants are matched.
      if (!url) url = routes::keyword(call, keyword);
    }
    const std::optional<std::string> text = url ? routes::str_constant(url) : std::nullopt;
    return text && routes_.matches(method, *text);
  }

  // A dotted name read through a name bound to a package above the target's
  // module (`import flask` for `flask.config`), as the full dotted name.
  std::optional<std::string> through_package(std::string_view name) const {
    const std::size_t dot = name.find('.');
    auto it = packages_.find(std::string(name.substr(0, dot)));
    if (it == packages_.end()) return std::nullopt;
    // From `import flask as fl`, packages_ maps "fl" to "flask", so "fl.config.X" expands to
    // "flask.config.X". A bare name that is bound maps straight to its package.
    return dot == std::string_view::npos ? it->second : it->second + std::string(name.substr(dot));
  }

  // `pkg.Symbol...` for a package above the target's module: the symbol as
  // that package re-exports it.
  bool names_symbol_above_module(std::string_view full) const {
    // For module "a.b.c" and symbol "S", this checks "a.S" and then "a.b.S".
    if (target_.symbol.empty()) return false;
    for (std::size_t dot = target_.module.find('.'); dot != std::string::npos;
         dot = target_.module.find('.', dot + 1)) {
      const std::string exported = target_.module.substr(0, dot) + "." + target_.symbol;
      if (inside(full, exported)) return true;
    }
    return false;
  }

  // Whether `dotted` is a package above the target's module.
  bool above_module(std::string_view dotted) const {
    // A strict dotted prefix: "a.b" is above "a.b.c", while "a.b.c" itself and "a.bx" are not.
    return !dotted.empty() && target_.module.size() > dotted.size() && target_.module.starts_with(dotted) &&
           target_.module[dotted.size()] == '.';
  }

  static std::string last_component(py::Handle callee) {
    const Kind kind = kind_of(callee);
    if (kind == Kind::Name) return py::source_text(py::attr<"id">(callee));
    if (kind == Kind::Attribute) return py::source_text(py::attr<"attr">(callee));
    return {};
  }

  // A relative import's module made absolute against the file's package.
  std::string absolute_module(py::Handle node) const {
    py::Ref module = py::attr<"module">(node);
    std::string name = py::is_str(module) ? py::source_text(module) : std::string();
    py::Ref level_ref = py::attr<"level">(node);
    const long level = PyLong_Check(level_ref.get()) ? PyLong_AsLong(level_ref.get()) : 0;
    // Absolute imports, which have level 0, keep their module text unchanged.
    if (level <= 0) return name;
    std::string base = package_;
    // Level 1 means the file's own package, and each further level drops one trailing component.
    for (long up = 1; up < level; ++up) {
      const std::size_t dot = base.rfind('.');
      base = dot == std::string::npos ? std::string() : base.substr(0, dot);
    }
    if (base.empty()) return name;
    // With package "tests.unit", `from ..helpers import x` gives "tests.helpers" and `from .
    // import y` gives "tests.unit". Going above the top leaves the name as written.
    return name.empty() ? base : base + "." + name;
  }

  // The tie of an import; a package above the target's module that it binds
  // is remembered under the bound name.
  Tie import_tie(py::Handle node, Kind kind) {
    py::Ref names = py::attr<"names">(node);
    if (!py::is_list(names)) return Tie::none;
    const std::string& module = target_.module;
    Tie best = Tie::none;
    if (kind == Kind::Import) {
      for (py::Handle alias : py::items(names)) {
        const std::string name = py::source_text(py::attr<"name">(alias));
        if (inside(name, module)) {
          best = Tie::imports_module;
        } else if (above_module(name)) {
          py::Ref as = py::attr<"asname">(alias);
          // `import a.b` binds only "a", so the alias is stored as the root. With `as`, the full
          // dotted name is stored under the alias.
          const std::string root = name.substr(0, name.find('.'));
          if (py::is_str(as)) {
            packages_[py::source_text(as)] = name;
          } else {
            packages_[root] = root;
          }
          best = std::max(best, Tie::package);
        }
      }
      return best;
    }
    const std::string from = absolute_module(node);
    for (py::Handle alias : py::items(names)) {
      const std::string name = py::source_text(py::attr<"name">(alias));
      Tie t = Tie::none;
      // For target module "app.models" with symbol "Order", `from app.models import Order` is
      // imports_symbol, and any other name imported from it is imports_module.
      if (from == module) {
        t = name == target_.symbol ? Tie::imports_symbol : Tie::imports_module;
      } else if (inside(from, module) || (!from.empty() && from + "." + name == module)) {
        t = Tie::imports_module;
      } else if (!from.empty() && module.starts_with(from + ".") && name == target_.symbol) {
        t = Tie::imports_symbol;  // re-exported by a package above the module
      } else if (!from.empty() && above_module(from + "." + name)) {
        py::Ref as = py::attr<"asname">(alias);
        // For target "app.services.billing", `from app import services` binds "services" to
        // "app.services", and attributes through it are expanded later.
        packages_[py::is_str(as) ? py::source_text(as) : name] = from + "." + name;
        t = Tie::package;
      }
      best = std::max(best, t);
    }
    return best;
  }

  // The tests, the fixtures they ask for, and the file's style.
  void top_level(py::Handle body) {
    // Only top-level statements are examined; nested functions are never tests.
    if (!py::is_list(body)) return;
    bool unittest_cases = false, pytest_tests = false;
    for (py::Handle stmt : py::items(body)) {
      const Kind kind = kind_of(stmt);
      if (kind == Kind::FunctionDef || kind == Kind::AsyncFunctionDef) {
        const std::string name = py::source_text(py::attr<"name">(stmt));
        if (!naming_.test_function(name)) continue;
        pytest_tests = true;
        add_test(stmt, name, false);
        insert_after_line = end_line_of(stmt);
      } else if (kind == Kind::ClassDef) {
        const std::string name = py::source_text(py::attr<"name">(stmt));
        const bool test_case = is_test_case(stmt);
        // A class that is neither a TestCase nor named like a test class is skipped.
        if (!test_case && !naming_.test_class(name)) continue;
        const std::size_t before = tests.size();
        class_tests(stmt, name, test_case);
        // A pytest-named class with no tests is skipped entirely. A TestCase class still sets the
        // style and the insert line even when it has no test methods.
        if (tests.size() == before && !test_case) continue;
        (test_case ? unittest_cases : pytest_tests) = true;
        used_fixtures_of_marks(stmt);
        insert_after_line = end_line_of(stmt);
      } else if (kind == Kind::Assign) {
        module_marks(stmt);
      }
    }
    // Any pytest-style test keeps the file as "pytest".
    if (unittest_cases && !pytest_tests) style = "unittest";
  }

  static bool is_test_case(py::Handle cls) {
    py::Ref bases = py::attr<"bases">(cls);
    if (!py::is_list(bases)) return false;
    for (py::Handle b : py::items(bases)) {
      // Any base whose dotted name ends in "TestCase" counts, including names that only have it as
      // a suffix.
      if (kTestCaseBases.any(routes::dotted(b).value_or(""))) return true;
    }
    return false;
  }

  void class_tests(py::Handle cls, const std::string& class_name, bool test_case) {
    py::Ref body = py::attr<"body">(cls);
    if (!py::is_list(body)) return;
    for (py::Handle member : py::items(body)) {
      const Kind kind = kind_of(member);
      if (kind != Kind::FunctionDef && kind != Kind::AsyncFunctionDef) continue;
      const std::string name = py::source_text(py::attr<"name">(member));
      if (test_case ? !name.starts_with(kUnittestMethodPrefix) : !naming_.test_function(name)) continue;
      // Only pytest-class methods pass method=true, which makes add_test drop the first parameter.
      add_test(member, class_name + "." + name, !test_case);
    }
  }

  void add_test(py::Handle function, std::string name, bool method) {
    tests.push_back({std::move(name), definition_line(function), end_line_of(function)});
    used_fixtures_of_marks(function);
    // Marks on unittest methods still count, but their parameters are not fixtures.
    if (tests.back().name.find('.') != std::string::npos && !method) return;  // unittest methods take no fixtures
    std::vector<std::string> requested = required_parameters(function);
    // Drops `self` from a pytest class method.
    if (method && !requested.empty()) requested.erase(requested.begin());
    // Mocks of `patch` decorators fill the first parameters; parametrized names are no fixtures.
    std::size_t mocks = 0;
    std::set<std::string> parametrized;
    py::Ref decorators = py::attr<"decorator_list">(function);
    if (py::is_list(decorators)) {
      for (py::Handle d : py::items(decorators)) {
        if (kind_of(d) != Kind::Call) continue;
        const std::string callee = routes::dotted(py::attr<"func">(d)).value_or("");
        if (kPatchCalls.any(callee) || callee.ends_with(".patch.object") || callee == "patch.object") {
          // A patch without a replacement injects a mock. The replacement is the "new" keyword or
          // the next positional argument: position 1 for patch(target, new), position 2 for
          // patch.object(target, attr, new).
          const bool replaced = routes::keyword(d, "new") || routes::positional(d, callee.ends_with("object") ? 2 : 1);
          if (!replaced) ++mocks;
        } else if (kParametrize.any(callee)) {
          py::Ref names = routes::argument(d, "argnames", 0);
          if (std::optional<std::vector<std::string>> list = names ? str_or_strs(names) : std::nullopt) {
            for (const std::string& entry : *list) {
              // argnames may be "x, y" or a list of such strings. Each is split on commas and
              // trimmed, so "x, y" adds "x" and "y"; empty parts are ignored.
              for (std::size_t start = 0; start <= entry.size();) {
                std::size_t end = std::min(entry.find(',', start), entry.size());
                std::string part = entry.substr(start, end - start);
                part.erase(0, part.find_first_not_of(' '));
                part.erase(part.find_last_not_of(' ') + 1);
                if (!part.empty()) parametrized.insert(part);
                start = end + 1;
              }
            }
          }
        }
      }
    }
    // Mocks fill the leading parameters. For `@patch("a.b") def test_x(mock_b, db)`, one mock is
    // counted, leaving "db". The min keeps the erase within range when there are more mocks than
    // parameters.
    requested.erase(requested.begin(),
                    requested.begin() + static_cast<std::ptrdiff_t>(std::min(mocks, requested.size())));
    for (std::string& r : requested) {
      if (!parametrized.contains(r)) add_once(fixtures_used, std::move(r));
    }
  }

  // `@pytest.mark.usefixtures("a", "b")` on a test or class.
  void used_fixtures_of_marks(py::Handle node) {
    py::Ref decorators = py::attr<"decorator_list">(node);
    if (!py::is_list(decorators)) return;
    for (py::Handle d : py::items(decorators)) used_fixtures_of_mark(d);
  }

  void used_fixtures_of_mark(py::Handle mark) {
    // Only a usefixtures call counts, and only its positional str constants name fixtures.
    if (kind_of(mark) != Kind::Call || !kUseFixtures.any(routes::dotted(py::attr<"func">(mark)).value_or(""))) return;
    py::Ref args = py::attr<"args">(mark);
    if (!py::is_list(args)) return;
    for (py::Handle a : py::items(args)) {
      if (std::optional<std::string> name = routes::str_constant(a)) add_once(fixtures_used, *name);
    }
  }

  // `pytestmark = pytest.mark.usefixtures(...)` or a list of marks.
  void module_marks(py::Handle assign) {
    py::Ref targets = py::attr<"targets">(assign);
    // Only a single-target assignment to the exact name counts, so tuple unpacking and chained
    // targets are ignored.
    if (!py::is_list(targets) || PyList_GET_SIZE(targets.get()) != 1) return;
    py::Handle target = PyList_GET_ITEM(targets.get(), 0);
    if (kind_of(target) != Kind::Name || py::source_text(py::attr<"id">(target)) != kModuleMarks) return;
    py::Ref value = py::attr<"value">(assign);
    const Kind kind = kind_of(value);
    if (kind == Kind::List || kind == Kind::Tuple) {
      for (py::Handle e : py::items(py::attr<"elts">(value))) used_fixtures_of_mark(e);
    } else {
      used_fixtures_of_mark(value);
    }
  }

  // Held by reference, so the TestFile must not outlive the target, naming and matcher it was
  // built with.
  const TestTarget& target_;
  const TestNaming& naming_;
  const RouteMatcher& routes_;
  std::string package_;
  // Filled by import_tie during the import pass and read by through_package in the later pass.
  std::unordered_map<std::string, std::string> packages_;  // bound name → package above the module
};

// Whether the text can tie the file to the target at all: it names the
// module or the symbol, or holds a route's literal text.
bool may_mention(std::string_view text, const TestTarget& target, const std::vector<std::string>& route_texts) {
  // A text prefilter run before parsing. For module "app.models", the text must contain "models",
  // the symbol, or a route's literal, and any file with none of these is never parsed.
  const std::size_t dot = target.module.rfind('.');
  const std::string_view last =
      dot == std::string::npos ? std::string_view(target.module) : std::string_view(target.module).substr(dot + 1);
  return (!last.empty() && text.find(last) != std::string_view::npos) ||
         (!target.symbol.empty() && text.find(target.symbol) != std::string_view::npos) ||
         std::any_of(route_texts.begin(), route_texts.end(),
                     [&](const std::string& t) { return text.find(t) != std::string_view::npos; });
}

}  // namespace

std::vector<RequestRoute> request_routes(py::Handle routes) {
  std::vector<RequestRoute> out;
  if (!py::is_list(routes)) return out;
  for (py::Handle route : py::items(routes)) {
    if (!PyDict_Check(route.get())) continue;
    // Each PyDict_GetItemString returns a borrowed reference or null.
    PyObject* framework = PyDict_GetItemString(route.get(), "framework");  // borrowed
    PyObject* full_path = PyDict_GetItemString(route.get(), "full_path");
    PyObject* methods = PyDict_GetItemString(route.get(), "methods");
    if (!framework || !py::is_str(framework) || !full_path || !py::is_str(full_path)) continue;
    const frameworks::routes::ParamStyle* style = kRouteStyles.first(py::source_text(framework));
    // Routes from frameworks without a known parameter style are dropped.
    if (!style) continue;
    RequestRoute r{{}, py::source_text(full_path), *style};
    // Only str methods are kept. A missing or non-list methods value leaves the list empty, which
    // matches any request method.
    if (methods && PyList_Check(methods)) {
      for (py::Handle m : py::items(py::Handle(methods))) {
        if (py::is_str(m)) r.methods.push_back(py::source_text(m));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

ExistingTests existing_tests(const ProjectTree& tree, const TestNaming& naming, const TestTarget& target,
                             ProjectIndex* index) {
  struct Entry {
    bool calls;
    Tie tie;
    py::Dict record;
    std::string path;
  };
  // Built once for all files; TestFile keeps a reference to it.
  const RouteMatcher matcher(target.routes);
  // What a file that requests a route holds: the route's longest literal
  // text, or for a path of parameters only a quoted "/".
  std::vector<std::string> route_texts;
  for (const RequestRoute& route : target.routes) {
    std::string literal = RouteMatcher::longest_literal(route);
    // For "/<id>", the literal is only "/", so a quote followed by "/" is required instead, as in
    // a string literal that starts a path.
    if (literal.size() > 1) {
      route_texts.push_back(std::move(literal));
    } else {
      route_texts.insert(route_texts.end(), {"\"/", "'/"});
    }
  }
  std::vector<Entry> entries;
  for (const std::string& relative : tree.python_files) {
    if (!naming.test_file(tree.root, relative)) continue;
    const fs::path file = tree.root / relative;
    ProjectIndex own;
    // Without an index, a local one reads and parses each file, so nothing is shared across files.
    ParsedFile& source = (index ? *index : own).read_file(file);
    // Files with no text, or that fail the prefilter, are never parsed.
    if (!source.text || !may_mention(source.utf8, target, route_texts)) continue;
    py::Handle parsed = (index ? *index : own).parsed(source);
    if (!parsed) continue;
    // The file's package is what relative imports resolve against.
    TestFile test(target, naming, matcher, locate(file.native()).package);
    test.read(parsed);
    if (!test.kept()) continue;
    py::Dict record = py::Dict::make();
    record.set<"path">(py::fs_str(relative));
    record.set_str<"style">(test.style);
    record.set_int<"test_count">(static_cast<long long>(test.tests.size()));
    record.set<"imports">(text_list(test.imports));
    record.set<"patches">(text_list(test.patches));
    record.set<"fixtures_used">(text_list(test.fixtures_used));
    record.set<"calls_target">(text_list(test.calls_target));
    // None when the file has no top-level test or test class.
    record.set<"insert_after_line">(test.insert_after_line ? py::integer(*test.insert_after_line) : py::none());
    entries.push_back({!test.calls_target.empty(), test.tie, std::move(record), relative});
  }
  // Files whose tests call the target first, then by tie.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return std::pair(a.calls, a.tie) > std::pair(b.calls, b.tie); });
  ExistingTests out{py::List::make(), std::nullopt};
  for (const Entry& e : entries) out.records.append(py::Handle(e.record));
  // first stays empty when no file was kept.
  if (!entries.empty()) out.first = entries.front().path;
  return out;
}

}  // namespace ovra::context
