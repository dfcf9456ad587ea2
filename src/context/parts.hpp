// Shared pieces of the test context: the names a method can reach, the facts
// one walk over its body collects, and the analyzers that turn them into the
// record's keys.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/statement_walk.hpp"
#include "context/context.hpp"
#include "host/kinds.hpp"
#include "host/py.hpp"

namespace ovra::context {

// ---------------------------------------------------------------- names

// One import that binds a name. `import a.b` binds "a" to "a"; `import a.b as
// x` binds "x" to "a.b"; `from m import n as x` binds "x" to "m.n".
struct Import {
  bool from = false;
  std::string target;
  bool project_module = false;  // a from-import of a module file of the project
};

// What the module binds at its top level (and in its if/try/with blocks).
class ProjectIndex;

struct ModuleScope {
  Location at;
  std::unordered_map<std::string, std::vector<Import>> imports;
  std::unordered_set<std::string> defs;                                   // functions, classes, assigned names
  std::unordered_map<std::string, py::Ref> constants;                     // NAME = constant
  std::unordered_map<std::string, std::vector<std::string>> class_bases;  // the file's classes
  std::unordered_map<std::string, std::string> made_by;                   // NAME = callee(...): the callee
  bool star_import = false;
  std::vector<std::string> star_modules;  // of each `from m import *`, in order
  // Names last bound to something that is no class: a function, or a value
  // written as a literal, a display or an operation.
  std::unordered_set<std::string> no_classes;
  py::Ref builtins;  // the builtins module
  // Where the files read about the module's names are kept between methods;
  // null when each method reads them afresh.
  ProjectIndex* index = nullptr;
};
ModuleScope module_scope(py::Handle module_body, Location at);

// The import a statement binds, one per alias; relative modules are made
// absolute against the file's package.
void add_imports(py::Handle stmt, Kind kind, const ModuleScope& scope,
                 std::unordered_map<std::string, std::vector<Import>>& into, bool* star = nullptr,
                 std::vector<std::string>* star_modules = nullptr);

enum class Binding {
  module_import,
  name_import,
  local_import,
  module_def,
  builtin,
  self_method,
  self_attr,
  conditional,
  unknown
};
std::string_view binding_text(Binding b);

// A callee chain resolved through the method's and the module's names.
struct Resolution {
  Binding binding = Binding::unknown;
  std::optional<std::string> resolved, patch, configure;
  std::optional<std::string> new_object;  // the `new=` to patch with, when the original must not be inspected
  bool create = false;                    // the patch needs `create=True`
};

// The method: its parameters, its local names and where it sits.
struct MethodScope {
  const ModuleScope* module = nullptr;
  py::Ref node;
  std::string qualname;
  std::string import_name;  // the module's name a test imports: the function, its class or its factory
  std::string class_name;   // empty for a function
  py::Ref class_node;
  std::string self_name;                   // the first parameter of a method ("self", "cls")
  std::unordered_set<std::string> params;  // without self_name
  std::unordered_set<std::string> locals;  // assigned in the body
  std::unordered_map<std::string, std::vector<Import>> local_imports;
  std::unordered_set<std::string> class_methods;  // functions of the class body
  std::unordered_set<std::string> class_attrs;    // names assigned in the class body
  std::unordered_set<std::string> self_attrs;     // `self.NAME = ...` in the class's methods
  bool has_bases = false;                         // the class names a base other than `object`
};

// Whether a chain's root is a parameter or a local variable of the method
// (local imports excepted).
bool shadowed(const MethodScope& m, std::string_view chain);

// The resolution of a dotted callee seen in the method; nothing for a chain
// whose root the method shadows.
std::optional<Resolution> resolve(const MethodScope& m, std::string_view chain);

// The resolution of a dotted name at module level.
Resolution resolve_in_module(const ModuleScope& s, std::string_view chain);

// The resolved name of an exception class: builtins as written, the file's
// classes as "pkg.mod.Name", imports through their binding.
std::string exception_name(const MethodScope& m, std::string_view chain);

// ---------------------------------------------------------------- the walk

// A call in source order, or a local name bound to a call's result.
struct Event {
  enum class Type : unsigned char { call, bind, unbind } type;
  py::Ref node;        // the Call
  std::string callee;  // its dotted callee (may hold "unknown")
  long long line = 0;
  bool sorted_arg = false;  // passed straight to sorted()
  bool iterated = false;    // iterated over or joined
  bool raised = false;      // the exception of a raise statement
  std::string name;         // bind / unbind: the local name
};

struct RaiseSite {
  py::Ref node;
  Kind kind;  // Raise or Assert
  long long line = 0;
  std::vector<std::pair<py::Ref, bool>> guard;  // tests and whether they hold
  bool guard_cut = false;                       // earlier sibling clauses left out
  std::vector<py::Ref> tries;                   // enclosing try statements whose body holds it
  std::vector<py::Ref> handlers;                // enclosing handlers, outermost first
};

struct Facts {
  std::vector<Event> events;
  std::vector<py::Ref> subscripts;
  std::vector<py::Ref> compares;
  std::vector<py::Ref> constants;  // Constant nodes, or a minus on one
  std::vector<RaiseSite> raises;
};

// Walks the method body once: its locals go into `m`, the rest into the facts.
Facts scan_method(MethodScope& m);

// Walks the module's top level and class bodies (not functions), outside an
// `if __name__ == "__main__"` block.
Facts scan_module(py::Handle module_body);

// A constant (a Constant of str, bytes, int, float, bool or None, or a minus
// on a number constant), or empty.
py::Ref constant_value(py::Handle node);

// Source text of a node, as ast.unparse gives it.
std::string unparse(py::Handle node);

long long line_of(py::Handle node);
long long column_of(py::Handle node);

// ---------------------------------------------------------------- the keys

py::Dict target_record(const MethodScope& m);
py::List mock_targets(const MethodScope& m, const Facts& facts);

// The categories of the side effects; calls on locals bound to a call's result
// are named after that call.
enum class Category : unsigned char {
  network,
  filesystem_read,
  filesystem_write,
  subprocess,
  database,
  email,
  sleep,
  none
};
Category category_of(std::string_view resolved, py::Handle call);
std::string_view category_text(Category c);

// `side_effects` of the method; `import_time_effects` of the module.
py::Dict side_effects(const MethodScope& m, const Facts& facts);
py::Dict import_time_effects(const ModuleScope& s, const Facts& facts);

py::List nondeterminism(const MethodScope& m, const Facts& facts);
py::List raises(const MethodScope& m, const Facts& facts);
py::Dict input_values(const MethodScope& m, const Facts& facts);

// The calls of the facts with the names they resolve to, in order. A call on
// a local bound to a call's result is named after that call
// ("smtplib.SMTP.send_message"); other chains go through `resolve_chain`.
struct ResolvedCall {
  const Event* event;
  std::string resolved;
  bool through_local = false;
};
std::vector<ResolvedCall> resolved_calls(
    const Facts& facts, const std::function<std::optional<std::string>(std::string_view)>& resolve_chain);

}  // namespace ovra::context
