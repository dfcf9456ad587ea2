// The names a method reaches and the patch strings that hit them: patch
// where an object is looked up.
#include <algorithm>
#include <array>
#include <string>

#include "common/naming.hpp"
#include "common/rules.hpp"
#include "context/parts.hpp"
#include "project/file_system.hpp"

namespace ovra::context {

namespace {

using namespace ovra::rules;

// Values that are no class when assigned to a name: literals, displays,
// comprehensions and operations.
constexpr std::array kNoClassValueKinds{Kind::Constant, Kind::JoinedStr, Kind::Tuple,    Kind::List,
                                        Kind::Set,      Kind::Dict,      Kind::ListComp, Kind::SetComp,
                                        Kind::DictComp, Kind::BinOp,     Kind::Lambda};

// Types whose attributes the runtime refuses to set: patch the type where it
// is looked up and configure the attribute on the mock.
constexpr auto kImmutableTypes = words<CallWord>(
    is("datetime.datetime", "datetime.date", "datetime.time", "datetime.timedelta", "datetime.timezone"));

struct Split {
  std::string_view root, rest;
};
Split split_root(std::string_view chain) {
  const std::size_t dot = chain.find('.');
  if (dot == std::string_view::npos) return {chain, {}};
  return {chain.substr(0, dot), chain.substr(dot + 1)};
}

std::string with_rest(std::string base, std::string_view rest) {
  if (!rest.empty()) {
    if (!base.empty()) base += '.';
    base += rest;
  }
  return base;
}

std::string in_module(const ModuleScope& s, std::string_view name) { return with_rest(s.at.module, name); }

std::optional<std::string> return_path(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  return std::string(rest) + ".return_value";
}

// Patched where it is defined: the name itself, or the immutable type on its
// way with the rest configured on the mock.
void patch_at_source(Resolution& r) {
  const std::string& name = *r.resolved;
  for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    const std::string_view head(name.data(), dot);
    if (kImmutableTypes.any(head)) {
      r.patch = std::string(head);
      r.configure = return_path(std::string_view(name).substr(dot + 1));
      return;
    }
  }
  r.patch = name;
}

Resolution through_import(const ModuleScope& s, const Import& imp, std::string_view root, std::string_view rest,
                          bool local) {
  Resolution r;
  r.resolved = with_rest(imp.target, rest);
  if (!imp.from) {
    r.binding = local ? Binding::local_import : Binding::module_import;
    if (!rest.empty()) patch_at_source(r);
    return r;
  }
  r.binding = local ? Binding::local_import : Binding::name_import;
  if (!rest.empty() && imp.project_module) {
    patch_at_source(r);
  } else if (local) {
    r.resolved = imp.target;
    patch_at_source(r);
    r.resolved = with_rest(imp.target, rest);
    if (!r.configure) r.configure = return_path(rest);
  } else {
    r.patch = in_module(s, root);
    r.configure = return_path(rest);
  }
  return r;
}

bool is_builtin(const ModuleScope& s, std::string_view name) {
  if (!s.builtins) return false;
  PyObject* dict = PyModule_GetDict(s.builtins.get());
  py::Ref key = py::str(name);
  PyObject* found = PyDict_GetItemWithError(dict, key.get());
  if (!found && PyErr_Occurred()) py::raise();
  return found != nullptr;
}

// `from` + level dots + module, made absolute against the file's package;
// as written when the dots climb above the top package.
std::string absolute_module(const ModuleScope& s, std::string_view module, long long level) {
  if (level <= 0) return std::string(module);
  std::string_view base = s.at.package;
  bool above = base.empty();
  for (long long up = 1; up < level && !above; ++up) {
    const std::size_t dot = base.rfind('.');
    above = dot == std::string_view::npos;
    if (!above) base = base.substr(0, dot);
  }
  if (above) return std::string(static_cast<std::size_t>(level), '.') + std::string(module);
  return with_rest(std::string(base), module);
}

bool is_project_module(const ModuleScope& s, std::string_view dotted) {
  if (dotted.empty() || dotted.front() == '.') return false;
  std::string path = s.at.root + "/" + std::string(dotted);
  std::replace(path.begin() + static_cast<std::ptrdiff_t>(s.at.root.size()) + 1, path.end(), '.', '/');
  return project::path_exists(path + ".py") || project::path_exists(path + "/__init__.py");
}

void collect_module(py::Handle node, Kind kind, ModuleScope& s) {
  switch (kind) {
    case Kind::Import:
    case Kind::ImportFrom:
      add_imports(node, kind, s, s.imports, &s.star_import, &s.star_modules);
      break;
    case Kind::FunctionDef:
    case Kind::AsyncFunctionDef: {
      std::string name(py::utf8(py::attr<"name">(node)));
      s.no_classes.insert(name);
      s.defs.insert(std::move(name));
      break;
    }
    case Kind::ClassDef: {
      std::string name(py::utf8(py::attr<"name">(node)));
      std::vector<std::string>& bases = s.class_bases[name];
      bases.clear();
      py::Ref list = py::attr<"bases">(node);
      if (py::is_list(list)) {
        for (py::Handle base : py::items(list)) bases.push_back(common::dotted_name(base));
      }
      s.no_classes.erase(name);
      s.defs.insert(std::move(name));
      break;
    }
    case Kind::Assign:
    case Kind::AnnAssign: {
      py::Ref value = py::attr<"value">(node);
      py::Ref targets = kind == Kind::Assign ? py::attr<"targets">(node) : py::Ref();
      const bool no_class = !value.is_none() && std::find(std::begin(kNoClassValueKinds), std::end(kNoClassValueKinds),
                                                         kind_of(value)) != std::end(kNoClassValueKinds);
      auto bind = [&](py::Handle target, bool single) {
        if (kind_of(target) != Kind::Name) return;
        std::string name(py::utf8(py::attr<"id">(target)));
        if (py::Ref c = single && !value.is_none() ? constant_value(value) : py::Ref()) s.constants[name] = c;
        if (no_class) {
          s.no_classes.insert(name);
        } else {
          s.no_classes.erase(name);
        }
        s.defs.insert(std::move(name));
      };
      if (kind == Kind::AnnAssign) {
        bind(py::attr<"target">(node), true);
      } else if (py::is_list(targets)) {
        const bool single = PyList_GET_SIZE(targets.get()) == 1;
        for (py::Handle t : py::items(targets)) bind(t, single);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

void add_imports(py::Handle stmt, Kind kind, const ModuleScope& scope,
                 std::unordered_map<std::string, std::vector<Import>>& into, bool* star,
                 std::vector<std::string>* star_modules) {
  py::Ref names = py::attr<"names">(stmt);
  if (!py::is_list(names)) return;
  std::string module;
  if (kind == Kind::ImportFrom) {
    py::Ref m = py::attr<"module">(stmt);
    py::Ref level = py::attr<"level">(stmt);
    const long long lv = PyLong_Check(level.get()) ? PyLong_AsLongLong(level.get()) : 0;
    if (lv == -1 && PyErr_Occurred()) py::raise();
    module = absolute_module(scope, py::is_str(m) ? std::string_view(py::utf8(m)) : std::string_view(), lv);
  }
  for (py::Handle alias : py::items(names)) {
    py::Ref name = py::attr<"name">(alias);
    py::Ref asname = py::attr<"asname">(alias);
    if (!py::is_str(name)) continue;
    const std::string_view n = py::utf8(name);
    Import imp;
    std::string bound;
    if (kind == Kind::Import) {
      if (py::is_str(asname)) {
        bound = py::utf8(asname);
        imp.target = n;
      } else {
        imp.target = split_root(n).root;
        bound = imp.target;
      }
    } else {
      if (n == "*") {
        if (star) *star = true;
        if (star_modules) star_modules->push_back(module);
        continue;
      }
      imp.from = true;
      imp.target = with_rest(module, n);
      imp.project_module = is_project_module(scope, imp.target);
      bound = py::is_str(asname) ? std::string(py::utf8(asname)) : std::string(n);
    }
    // `import a` and `import a.b` bind the same module: one binding.
    std::vector<Import>& bindings = into[bound];
    const bool again = std::any_of(bindings.begin(), bindings.end(),
                                   [&](const Import& b) { return b.from == imp.from && b.target == imp.target; });
    if (!again) bindings.push_back(std::move(imp));
  }
}

ModuleScope module_scope(py::Handle module_body, Location at) {
  ModuleScope s;
  s.at = std::move(at);
  s.builtins = py::Ref::checked(PyImport_ImportModule("builtins"));
  common::for_each_statement(module_body, [&](py::Handle node, Kind kind, std::span<const common::Enclosing>) {
    collect_module(node, kind, s);
  });
  return s;
}

std::string_view binding_text(Binding b) {
  // In the order of the enumerators.
  constexpr std::string_view kTexts[] = {"module_import", "name_import", "local_import", "module_def", "builtin",
                                         "self_method",   "self_attr",   "conditional",  "unknown"};
  static_assert(std::size(kTexts) == static_cast<std::size_t>(Binding::unknown) + 1);
  return kTexts[static_cast<std::size_t>(b)];
}

bool shadowed(const MethodScope& m, std::string_view chain) {
  const std::string root(split_root(chain).root);
  if (m.local_imports.contains(root)) return false;
  return m.params.contains(root) || m.locals.contains(root);
}

Resolution resolve_in_module(const ModuleScope& s, std::string_view chain) {
  const auto [root, rest] = split_root(chain);
  const std::string key(root);
  Resolution r;
  if (auto it = s.imports.find(key); it != s.imports.end() && !it->second.empty()) {
    if (it->second.size() == 1 && !s.defs.contains(key))
      return through_import(s, it->second.front(), root, rest, false);
    r.binding = Binding::conditional;
    r.resolved = through_import(s, it->second.front(), root, rest, false).resolved;
    r.patch = in_module(s, root);
    r.configure = return_path(rest);
  } else if (s.defs.contains(key) || is_builtin(s, root)) {
    const bool def = s.defs.contains(key);
    r.binding = def ? Binding::module_def : Binding::builtin;
    r.resolved = def ? in_module(s, chain) : std::string(chain);
    r.patch = in_module(s, root);
    r.configure = return_path(rest);
  }
  return r;
}

std::optional<Resolution> resolve(const MethodScope& m, std::string_view chain) {
  const auto [root, rest] = split_root(chain);
  const std::string key(root);
  if (!m.self_name.empty() && root == m.self_name) {
    Resolution r;
    if (rest.empty()) return r;
    if (rest.find('.') == std::string_view::npos && m.class_methods.contains(std::string(rest))) {
      r.binding = Binding::self_method;
      r.resolved = in_module(*m.module, m.class_name + "." + std::string(rest));
      r.patch = r.resolved;
    } else {
      r.binding = Binding::self_attr;
    }
    return r;
  }
  if (auto it = m.local_imports.find(key); it != m.local_imports.end() && !it->second.empty()) {
    return through_import(*m.module, it->second.front(), root, rest, true);
  }
  if (shadowed(m, chain)) return std::nullopt;
  return resolve_in_module(*m.module, chain);
}

std::string exception_name(const MethodScope& m, std::string_view chain) {
  std::optional<Resolution> r = resolve(m, chain);
  if (!r || !r->resolved) return std::string(chain);
  switch (r->binding) {
    case Binding::builtin:
    case Binding::self_method:
    case Binding::self_attr:
    case Binding::unknown:
      return std::string(chain);
    default:
      return *r->resolved;
  }
}

}  // namespace ovra::context
