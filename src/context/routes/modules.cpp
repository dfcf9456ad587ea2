/*
 * Reads a project's Python modules lazily and resolves names in them statically, without importing
 * or running anything. Reader walks a module's statements in order and fills per-scope binding
 * multimaps, the star-import list and the configuration calls; only module-level defs get a scope
 * of their own. Project caches each module by dotted name, storing null when no file holds it, and
 * caches existence answers in known_. Resolution follows a Name or Attribute through bindings,
 * aliases, imports and star imports from module to module, giving up past kMaxImportSteps. index
 * builds into a fresh Module and swaps it in only when the walk succeeds.
 */
#include "context/routes/modules.hpp"

#include <algorithm>
#include <iterator>

#include "analysis/source_file.hpp"
#include "common/rules.hpp"
#include "common/statement_walk.hpp"
#include "common/utf8.hpp"
#include "context/project/project_tree.hpp"
#include "context/routes/syntax.hpp"
#include "project/file_system.hpp"

namespace ovra::context::routes {

namespace {

using namespace rules;

// The calls a module's configuration is made of: registering blueprints and
// routers, mounting applications, adding routes to an application or
// blueprint, Pyramid's routes and includes, and building a Pyramid application.
constexpr auto kConfigCalls = words<NameWord>(
    is("register_blueprint", "include_router", "blueprint", "add_route", "include", "make_wsgi_app", "add_url_rule",
       "add_api_route", "add_api_websocket_route", "add_websocket_route", "mount"));

// A name an import statement can spell: letters, digits and "_" (and any
// non-ASCII letter), not starting with a digit; never bytes that are no UTF-8.
bool is_identifier(std::string_view name) {
  // Any byte with the high bit set counts as a letter, so "é" passes once the whole string is
  // valid UTF-8, while "" and "2x" fail.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9') || !common::valid_utf8(name)) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           (static_cast<unsigned char>(c) & 0x80) != 0;
  });
}

class Reader {
 public:
  explicit Reader(Module& m) : m_(m) {}

  // Statements are visited in source order, and each binding records its statement's position,
  // which Module::find later compares against the position of a use.
  void scope(py::Handle statements, int scope) {
    common::for_each_statement(statements, [&](py::Handle node, Kind kind, auto) { statement(node, kind, scope); });
  }

 private:
  // A multimap keeps every binding of a repeated name, so find can pick one by position instead of
  // losing the earlier ones.
  void bind(int scope, std::string name, Binding b) { m_.scopes[scope].emplace(std::move(name), std::move(b)); }

  void statement(py::Handle node, Kind kind, int scope) {
    const long long at = position_of(node);
    switch (kind) {
      case Kind::Import:
        for (py::Handle alias : py::items(py::attr<"names">(node))) {
          std::string name = py::source_text(py::attr<"name">(alias));
          py::Ref as = py::attr<"asname">(alias);
          if (!as.is_none()) {
            bind(scope, py::source_text(as), {BindingKind::module_import, name, {}, {}, at});
          } else {
            std::string head = name.substr(0, name.find('.'));
            bind(scope, head, {BindingKind::module_import, head, {}, {}, at});
          }
        }
        break;
      case Kind::ImportFrom: {
        py::Ref level = py::attr<"level">(node);
        // A missing level counts as 0; PyLong_AsLong signals failure with -1 and a pending error,
        // which is re-raised here.
        const long lv = level.is_none() ? 0 : PyLong_AsLong(level.get());
        if (lv < 0 && PyErr_Occurred()) py::raise();
        py::Ref written = py::attr<"module">(node);
        std::optional<std::string> from = absolute_module(m_, written.is_none() ? "" : py::source_text(written), lv);
        // When the dots climb out of the top package, nothing is bound and no star import is
        // recorded.
        if (!from) break;
        for (py::Handle alias : py::items(py::attr<"names">(node))) {
          std::string name = py::source_text(py::attr<"name">(alias));
          // A star import binds no name; it is recorded so resolve_name_at can search it when a
          // name has no binding.
          if (name == "*") {
            m_.star_imports.push_back(*from);
            continue;
          }
          py::Ref as = py::attr<"asname">(alias);
          bind(scope, as.is_none() ? name : py::source_text(as), {BindingKind::member_import, *from, name, {}, at});
        }
        break;
      }
      case Kind::Assign: {
        py::Ref value = py::attr<"value">(node);
        for (py::Handle target : py::items(py::attr<"targets">(node))) {
          // Only plain-name targets bind: in `a = b = f()` both names get the same value, while
          // tuple, attribute and subscript targets bind nothing.
          if (kind_of(target) == Kind::Name) {
            bind(scope, py::source_text(py::attr<"id">(target)), {BindingKind::value, {}, {}, value, at});
          }
        }
        break;
      }
      case Kind::AnnAssign: {
        py::Ref target = py::attr<"target">(node);
        py::Ref value = py::attr<"value">(node);
        // A bare annotation such as `x: int` has no value and binds nothing.
        if (kind_of(target) == Kind::Name && !value.is_none()) {
          bind(scope, py::source_text(py::attr<"id">(target)), {BindingKind::value, {}, {}, value, at});
        }
        break;
      }
      case Kind::With:
      case Kind::AsyncWith:
        for (py::Handle item : py::items(py::attr<"items">(node))) {
          py::Ref vars = py::attr<"optional_vars">(item);
          if (kind_of(vars) == Kind::Name) {
            bind(scope, py::source_text(py::attr<"id">(vars)),
                 {BindingKind::value, {}, {}, py::attr<"context_expr">(item), at});
          }
        }
        break;
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef: {
        // Decorator calls are checked for a `callbacks=` keyword in the scope that holds the def.
        if (py::Ref decorators = py::attr<"decorator_list">(node); py::is_list(decorators)) {
          for (py::Handle decorator : py::items(decorators)) {
            if (kind_of(decorator) == Kind::Call) callbacks(decorator, scope, at);
          }
        }
        std::string name = py::source_text(py::attr<"name">(node));
        bind(scope, name, {BindingKind::function, {}, {}, py::Ref::borrow(node), at});
        // A def outside the module scope is bound but its body is not walked, so only top-level
        // functions get scopes.
        if (scope == 0) function(node, std::move(name));
        break;
      }
      case Kind::ClassDef:
        bind(scope, py::source_text(py::attr<"name">(node)),
             {BindingKind::class_def, {}, {}, py::Ref::borrow(node), at});
        break;
      default:
        break;
    }
    // After the kind-specific binding, the call that common::statement_call picks from the
    // statement is checked both as a configuration call and for a `callbacks=` keyword.
    if (py::Ref call = common::statement_call(node, kind)) {
      config_call(call, scope, at);
      callbacks(call, scope, at);
    }
  }

  // `callbacks=router.routes`: the router's routes only document callbacks.
  void callbacks(py::Handle call, int scope, long long at) {
    py::Ref value = keyword(call, "callbacks");
    // For `include_router(r, callbacks=cb.routes)` the receiver recorded is `cb`; any other form
    // of the keyword is ignored.
    if (!value || kind_of(value) != Kind::Attribute || py::source_text(py::attr<"attr">(value)) != "routes") return;
    m_.calls.push_back({scope, "callbacks", py::attr<"value">(value), py::Ref::borrow(call.get()), at});
  }

  void function(py::Handle node, std::string name) {
    // The new scope's index is the current count: the first function gets 1, because scope_names
    // starts with the module's "".
    const int scope = static_cast<int>(m_.scope_names.size());
    m_.scope_names.push_back(std::move(name));
    m_.scopes.emplace_back();
    // Parameters are bound at their own positions before the body is walked, so a later assignment
    // in the body takes over from them at uses after it.
    for (const Parameter& p : parameters_of(node)) bind(scope, p.name, {BindingKind::parameter, {}, {}, {}, p.at});
    this->scope(py::attr<"body">(node), scope);
  }

  void config_call(const py::Ref& call, int scope, long long at) {
    py::Ref func = py::attr<"func">(call);
    // Only method-style calls `x.m(...)` qualify; a bare `include(...)` is skipped.
    if (kind_of(func) != Kind::Attribute) return;
    std::string method = py::source_text(py::attr<"attr">(func));
    if (!kConfigCalls.any(method)) return;
    m_.calls.push_back({scope, std::move(method), py::attr<"value">(func), call, at});
  }

  Module& m_;
};

}  // namespace

// Example: in the non-package module "pkg.sub.mod", level 2 with written "models" strips to
// "pkg.sub", then to "pkg", giving "pkg.models"; in a top-level module "mod", level 1 empties the
// base and yields nothing.
std::optional<std::string> absolute_module(const Module& m, std::string_view written, long level) {
  if (level <= 0) return std::string(written);
  std::string base = m.name;
  // A package's own name is already its base, since its __init__.py lies inside it.
  if (!m.is_package) base.resize(base.rfind('.') == std::string::npos ? 0 : base.rfind('.'));
  for (long i = 1; i < level; ++i) {
    if (base.empty()) return std::nullopt;
    base.resize(base.rfind('.') == std::string::npos ? 0 : base.rfind('.'));
  }
  if (base.empty()) return std::nullopt;
  return written.empty() ? base : base + "." + std::string(written);
}

// The search starts at 1 to skip the module scope; with duplicate names the first function wins.
int Module::scope_of_function(std::string_view function) const {
  for (std::size_t i = 1; i < scope_names.size(); ++i) {
    if (scope_names[i] == function) return static_cast<int>(i);
  }
  return 0;
}

// Example: with x bound at 10 and 30, a use at 20 finds the binding at 10, while at 0 finds the
// one at 30; ties on position go to the later entry in the multimap.
const Binding* Module::find(int scope, std::string_view name, long long at, int* found_scope) const {
  for (int s : {scope, 0}) {
    const Binding* found = nullptr;
    auto [first, last] = scopes[s].equal_range(name);
    for (auto it = first; it != last; ++it) {
      // The filter applies only in the requested scope; because it skips bindings at the use's own
      // position, `x = x` resolves the right side to an earlier x rather than to itself.
      if (at > 0 && it->second.at >= at && s == scope) continue;
      if (!found || it->second.at >= found->at) found = &it->second;
    }
    if (found) {
      if (found_scope) *found_scope = s;
      return found;
    }
    // When the requested scope is 0, the first pass has already searched the module scope.
    if (s == 0) break;
  }
  return nullptr;
}

std::optional<fs::path> Project::file_of(std::string_view dotted) const {
  std::optional<fs::path> file = module_below(root_, dotted);
  // A file found outside the project root (when one is set) is treated as absent.
  if (file && !inside_.empty() && !resolves_inside(*file, inside_)) return std::nullopt;
  return file;
}

bool Project::has_module(std::string_view dotted) const {
  // Answers are memoised in known_, which is mutable so this const query can fill it.
  if (auto it = known_.find(dotted); it != known_.end()) return it->second;
  bool found = file_of(dotted).has_value();
  // Without a module file, a directory matching the dotted path still counts: "a.b" is found when
  // root/a/b is a directory inside the project root.
  if (!found && !dotted.empty()) {
    fs::path dir = root_;
    std::size_t start = 0;
    for (std::size_t dot = dotted.find('.');; dot = dotted.find('.', start)) {
      dir /= std::string(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    found = project::is_dir(dir) && (inside_.empty() || resolves_inside(dir, inside_));
  }
  known_.emplace(std::string(dotted), found);
  return found;
}

const Module* Project::load(std::string_view dotted) {
  // Negative results are cached too, so a missing module is never searched for twice.
  if (auto it = modules_.find(dotted); it != modules_.end()) return it->second.get();
  std::optional<fs::path> file = file_of(dotted);
  auto m = std::make_unique<Module>();
  Module* out = nullptr;
  if (file) {
    m->name = std::string(dotted);
    m->path = *file;
    m->is_package = file->filename() == "__init__.py";
    read(*m);
    out = m.get();
  }
  // A null entry records that no file holds the module.
  modules_.emplace(std::string(dotted), file ? std::move(m) : nullptr);
  return out;
}

std::optional<std::string> module_name_below(std::string_view relative) {
  if (!relative.ends_with(".py")) return std::nullopt;
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    // On the last part the ".py" suffix is cut off by taking size minus 3.
    std::string_view name = relative.substr(start, last ? relative.size() - 3 - start : slash - start);
    // "a/b/__init__.py" yields "a.b"; a bare "__init__.py" leaves out empty and yields nothing.
    if (last && name == "__init__") break;
    if (!is_identifier(name)) return std::nullopt;
    if (!out.empty()) out += '.';
    out += name;
    if (last) break;
    start = slash + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> Project::module_name_of(const fs::path& file) const {
  const fs::path relative = file.lexically_relative(root_);
  // Files outside the root (a leading "..") or without a .py extension have no module name.
  if (relative.empty() || *relative.begin() == ".." || relative.extension() != ".py") return std::nullopt;
  return module_name_below(relative.generic_string());
}

const Module* Project::load_file(const fs::path& file) {
  std::optional<std::string> dotted = module_name_of(file);
  return dotted ? load(*dotted) : nullptr;
}

const Module& Project::adopt(const fs::path& file, py::Handle tree) {
  // Outside the import root the file's stem becomes the name; any module cached under that name is
  // replaced.
  std::string name = module_name_of(file).value_or(file.stem().native());
  auto m = std::make_unique<Module>();
  m->name = name;
  m->path = file;
  m->is_package = file.filename() == "__init__.py";
  m->tree = py::Ref::borrow(tree);
  index(*m);
  Module& out = *m;
  modules_.insert_or_assign(std::move(name), std::move(m));
  return out;
}

void Project::read(Module& m) {
  // A module that does not read or parse binds nothing; an interrupt propagates.
  analysis::SourceFile source = analysis::read_source_file(m.path.native());
  // An unreadable file leaves the module cached with its name and path but no tree and no
  // bindings.
  if (!source.text) return;
  m.tree = analysis::parse_source(source.text);
  if (!m.tree) {
    // The parse error is cleared so the caller can go on with other modules.
    py::clear_ordinary_error();
    return;
  }
  index(m);
}

void Project::index(Module& m) {
  Module fresh;
  fresh.name = m.name;
  fresh.path = m.path;
  fresh.is_package = m.is_package;
  fresh.tree = m.tree;
  // The walk builds a fresh Module, so when optional_step reports failure, m keeps what it had
  // before.
  const bool read = py::optional_step([&] {
    Reader(fresh).scope(py::attr<"body">(fresh.tree), 0);
    return true;
  });
  if (read) m = std::move(fresh);
}

Symbol Project::resolve(const Module& module, int scope, py::Handle expr, long long at) {
  return resolve_at(module, scope, expr, at, 0);
}

Symbol Project::resolve_name(const Module& module, int scope, std::string_view name, long long at) {
  return resolve_name_at(module, scope, name, at, 0);
}

Symbol Project::resolve_at(const Module& module, int scope, py::Handle expr, long long at, int steps) {
  // steps counts cross-module hops; the depth guard bounds recursion through long attribute
  // chains.
  if (steps > kMaxImportSteps) return {};
  py::DepthGuard guard;
  switch (kind_of(expr)) {
    case Kind::Name:
      return resolve_name_at(module, scope, py::source_text(py::attr<"id">(expr)), at, steps);
    case Kind::Attribute: {
      std::string attr = py::source_text(py::attr<"attr">(expr));
      Symbol base = resolve_at(module, scope, py::attr<"value">(expr), at, steps);
      // For `pkg.views.index`, `pkg` resolves to a module, then `views` and `index` are looked up
      // as members one step each.
      if (base.kind == Symbol::Kind::module) return resolve_member(base.qualified, attr, steps + 1);
      // An external base only grows its qualified name: `flask` with `.Flask` gives "flask.Flask".
      if (base.kind == Symbol::Kind::external) {
        Symbol s;
        s.kind = Symbol::Kind::external;
        s.qualified = base.qualified + "." + attr;
        return s;
      }
      return {};
    }
    default:
      return {};
  }
}

Symbol Project::resolve_name_at(const Module& module, int scope, std::string_view name, long long at, int steps) {
  int found_scope = 0;
  const Binding* b = module.find(scope, name, at, &found_scope);
  if (!b) {
    // A name a star import may bring in.
    for (const std::string& from : module.star_imports) {
      Symbol s = resolve_member(from, name, steps + 1);
      if (s.kind != Symbol::Kind::unknown && s.kind != Symbol::Kind::external) return s;
    }
    return {};
  }
  return from_binding(module, found_scope, name, *b, steps);
}

Symbol Project::from_binding(const Module& module, int scope, std::string_view name, const Binding& b, int steps) {
  Symbol s;
  switch (b.kind) {
    case BindingKind::module_import:
      s.kind = has_module(b.target) ? Symbol::Kind::module : Symbol::Kind::external;
      s.qualified = b.target;
      return s;
    case BindingKind::member_import:
      // `from . import views` in a package's __init__.py binds its submodule.
      if (b.target == module.name) {
        if (!has_module(b.target + "." + b.member)) return s;
        s.kind = Symbol::Kind::module;
        s.qualified = b.target + "." + b.member;
        return s;
      }
      return resolve_member(b.target, b.member, steps + 1);
    case BindingKind::value: {
      const Kind k = kind_of(b.value);
      // An alias `x = y` is followed by resolving y at x's position, so x's own binding is not
      // found again.
      if (k == Kind::Name || k == Kind::Attribute) return resolve_at(module, scope, b.value, b.at, steps + 1);
      s.kind = Symbol::Kind::value;
      break;
    }
    case BindingKind::function:
      s.kind = Symbol::Kind::function;
      break;
    case BindingKind::class_def:
      s.kind = Symbol::Kind::class_def;
      break;
    case BindingKind::parameter:
      s.kind = Symbol::Kind::parameter;
      break;
  }
  s.module = &module;
  s.scope = scope;
  s.name = std::string(name);
  s.binding = &b;
  return s;
}

Symbol Project::resolve_member(std::string_view module, std::string_view member, int steps) {
  if (steps > kMaxImportSteps) return {};
  std::string qualified = std::string(module) + "." + std::string(member);
  if (!has_module(module)) {
    Symbol s;
    s.kind = Symbol::Kind::external;
    s.qualified = std::move(qualified);
    return s;
  }
  // A member bound in the module's scope takes precedence over a submodule of the same name; at 0
  // ignores positions.
  if (const Module* m = load(module)) {
    if (m->find(0, member)) return resolve_name_at(*m, 0, member, 0, steps);
  }
  if (has_module(qualified)) {
    Symbol s;
    s.kind = Symbol::Kind::module;
    s.qualified = std::move(qualified);
    return s;
  }
  // Without a binding or a submodule, resolve_name_at still searches the module's star imports.
  if (const Module* m = load(module)) return resolve_name_at(*m, 0, member, 0, steps);
  return {};
}

std::optional<std::string> Project::constant_str(const Module& module, int scope, py::Handle expr, bool* is_none) {
  if (is_none) *is_none = false;
  py::Handle value = expr;
  Symbol s;
  // A name must resolve to a value binding whose expression is a literal; `Y = X` with `X = "a"`
  // reaches "a" through the alias.
  if (const Kind k = kind_of(expr); k == Kind::Name || k == Kind::Attribute) {
    s = resolve(module, scope, expr);
    if (s.kind != Symbol::Kind::value) return std::nullopt;
    value = s.binding->value;
  }
  if (kind_of(value) != Kind::Constant) return std::nullopt;
  py::Ref v = py::attr<"value">(value);
  // is_none is set only for a literal None; a non-str constant returns nothing without setting it.
  if (v.is_none()) {
    if (is_none) *is_none = true;
    return std::nullopt;
  }
  if (!py::is_str(v)) return std::nullopt;
  return py::source_text(v);
}

}  // namespace ovra::context::routes
