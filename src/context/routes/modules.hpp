// The project's modules as the route resolution reads them: each parsed once,
// on demand, with the names it binds per scope (the module and each top-level
// function) and the configuration calls it makes; and the resolution of a
// name to what it denotes, following imports from module to module. No
// project code is imported or run.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/kinds.hpp"
#include "host/py.hpp"

namespace ovra::context::routes {

namespace fs = std::filesystem;

// Cross-module steps a resolution may take before it gives up.
inline constexpr int kMaxImportSteps = 10;

// What a binding of a name is.
enum class BindingKind : unsigned char {
  module_import,  // `import a.b` binds "a" to the module "a"; `import a.b as x` binds "x" to "a.b"
  member_import,  // `from m import n`: `target` is "m", `member` is "n"
  value,          // an assignment (or `with ... as name`): `value` is the expression
  function,       // a def
  class_def,      // a class
  parameter,      // a parameter of the scope's function
};

struct Binding {
  BindingKind kind;
  std::string target;  // module_import / member_import: the module (absolute)
  std::string member;  // member_import: the imported name
  py::Ref value;       // value: the assigned expression; function / class_def: the node
  long long at = 0;    // position_of the binding statement
};

// A call statement of interest made in a scope: `receiver.method(...)`; or
// a call passing `callbacks=receiver.routes` (`method` "callbacks").
struct ConfigCall {
  int scope = 0;
  std::string method;  // the attribute called
  py::Ref receiver;    // the expression before it
  py::Ref call;
  long long at = 0;  // position_of the statement
};

class Module {
 public:
  std::string name;  // dotted, "pkg" for pkg/__init__.py
  fs::path path;
  bool is_package = false;
  py::Ref tree;  // empty when the file did not read or parse
  // Scope 0 is the module; 1.. are its top-level functions.
  std::vector<std::string> scope_names{""};
  std::vector<std::multimap<std::string, Binding, std::less<>>> scopes{1};
  std::vector<ConfigCall> calls;
  std::vector<std::string> star_imports;  // the modules of `from m import *`

  // The scope of a top-level function, 0 when there is none of that name.
  int scope_of_function(std::string_view function) const;
  // The binding of a name in a scope (falling back to the module scope): in
  // the scope itself the last one made before position `at` when given, else the
  // last one. `found_scope` receives the scope that holds it.
  const Binding* find(int scope, std::string_view name, long long at = 0, int* found_scope = nullptr) const;
};

// The absolute module a name written in `m` with `level` leading dots
// names (`from ..models import X`: "..models" is "models" at level 2);
// nothing when the dots climb out of the top package.
std::optional<std::string> absolute_module(const Module& m, std::string_view written, long level);

// The dotted module of a file named by its "/"-separated path below the
// import root ("a/b.py" is "a.b", "a/__init__.py" is "a"), or nothing.
std::optional<std::string> module_name_below(std::string_view relative);

// What an expression denotes.
struct Symbol {
  enum class Kind : unsigned char { unknown, external, module, value, function, class_def, parameter };
  Kind kind = Kind::unknown;
  std::string qualified;           // external: "flask.Flask"; module: its dotted name
  const Module* module = nullptr;  // value / function / class_def / parameter: where it is bound
  int scope = 0;
  std::string name;  // the bound name
  const Binding* binding = nullptr;

  bool same_binding(const Symbol& other) const {
    return module != nullptr && module == other.module && scope == other.scope && name == other.name;
  }
};

// The modules below one import root, read on demand and kept for the call.
class Project {
 public:
  // Modules are read only where they lie, links resolved, inside
  // `project_root` (itself resolved; empty: anywhere below the import root).
  explicit Project(fs::path import_root, fs::path project_root = {})
      : root_(std::move(import_root)), inside_(std::move(project_root)) {}

  const fs::path& import_root() const { return root_; }
  // The dotted module of a file below the import root, or nothing.
  std::optional<std::string> module_name_of(const fs::path& file) const;

  // The module of that dotted name, read and parsed once; null when no file
  // of the project holds it.
  const Module* load(std::string_view dotted);
  // The module of a file below the import root, or null.
  const Module* load_file(const fs::path& file);
  // The module of a file already parsed (`tree`), named from its place
  // below the import root (else from its file name).
  const Module& adopt(const fs::path& file, py::Handle tree);
  // Whether the dotted name is a module or package directory of the project.
  bool has_module(std::string_view dotted) const;

  // What `expr` denotes in a scope of a module, following imports and
  // aliases (`at`: the use's position_of, 0 when not known).
  Symbol resolve(const Module& module, int scope, py::Handle expr, long long at = 0);
  Symbol resolve_name(const Module& module, int scope, std::string_view name, long long at = 0);
  // The fully qualified name a module-qualified member denotes ("m.n").
  Symbol resolve_member(std::string_view module, std::string_view member, int steps = 0);

  // The text a str expression holds: a constant, or a name bound to one.
  // `is_none` is set for a None constant. Nothing when it is neither.
  std::optional<std::string> constant_str(const Module& module, int scope, py::Handle expr, bool* is_none = nullptr);

 private:
  Symbol resolve_at(const Module& module, int scope, py::Handle expr, long long at, int steps);
  Symbol resolve_name_at(const Module& module, int scope, std::string_view name, long long at, int steps);
  Symbol from_binding(const Module& module, int scope, std::string_view name, const Binding& b, int steps);
  std::optional<fs::path> file_of(std::string_view dotted) const;
  void read(Module& m);
  void index(Module& m);

  fs::path root_;
  fs::path inside_;
  std::map<std::string, std::unique_ptr<Module>, std::less<>> modules_;
  mutable std::map<std::string, bool, std::less<>> known_;
};

}  // namespace ovra::context::routes
