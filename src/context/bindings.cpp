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

// What stands in the way of patching an attribute of an object on a callee's
// way. `type_at_source`: a type whose attributes cannot be set, patched where
// it is defined with the rest configured on the mock. `name_in_module`: a
// value or a type whose attributes cannot be set and that the interpreter or
// the mock library itself relies on (replacing `sys.modules` or
// `itertools.chain` where they live breaks them): the name the module under
// test looks up is patched instead. `context_local`: a proxy whose every
// attribute read outside a request fails, patched with a mock given as `new`
// so the original is never inspected.
enum class Owner : unsigned char { type_at_source, name_in_module, context_local };

constexpr auto kOwners = table<CallWord, Owner, 16>({
    {is("datetime.datetime", "datetime.date", "datetime.time", "datetime.timedelta", "datetime.timezone"),
     Owner::type_at_source},
    {starts("io.").unless(is("io.IOBase", "io.RawIOBase", "io.BufferedIOBase", "io.TextIOBase")),
     Owner::name_in_module},
    {starts("itertools.", "operator.", "types.", "math.", "decimal.", "zlib.", "array.", "_thread."),
     Owner::name_in_module},
    {is("collections.deque", "collections.defaultdict", "collections.OrderedDict", "functools.partial", "re.Pattern",
        "re.Match", "struct.Struct", "time.struct_time", "os.DirEntry", "os.stat_result", "threading.local",
        "contextvars.ContextVar", "contextvars.Context", "weakref.ref", "asyncio.Future", "asyncio.Task"),
     Owner::name_in_module},
    {starts("sys.").unless(is("sys.implementation", "sys.monitoring")), Owner::name_in_module},
    {is("os.sep", "os.altsep", "os.linesep", "os.pathsep", "os.curdir", "os.pardir", "os.extsep", "os.devnull",
        "os.name", "os.supports_fd", "os.supports_dir_fd", "os.supports_follow_symlinks"),
     Owner::name_in_module},
    {is("os.path.sep", "os.path.altsep", "os.path.pathsep", "os.path.curdir", "os.path.pardir", "os.path.extsep",
        "os.path.devnull"),
     Owner::name_in_module},
    {is("string.ascii_letters", "string.ascii_lowercase", "string.ascii_uppercase", "string.digits",
        "string.hexdigits", "string.octdigits", "string.punctuation", "string.printable", "string.whitespace"),
     Owner::name_in_module},
    {is("http.client.responses", "mimetypes.types_map", "mimetypes.encodings_map", "mimetypes.suffix_map",
        "mimetypes.common_types", "keyword.kwlist", "keyword.softkwlist", "token.tok_name", "errno.errorcode",
        "html.entities.name2codepoint", "html.entities.codepoint2name", "html.entities.html5", "locale.locale_alias"),
     Owner::name_in_module},
    {is("flask.request", "flask.session", "flask.g", "flask.current_app", "flask.globals.request",
        "flask.globals.session", "flask.globals.g", "flask.globals.current_app", "flask.globals.request_ctx",
        "flask.globals.app_ctx", "flask_login.current_user", "flask_login.utils.current_user"),
     Owner::context_local},
});

// Classes whose instances are context-local proxies.
constexpr auto kProxyTypes = words<CallWord>(is("werkzeug.local.LocalProxy", "werkzeug.LocalProxy"));

// The dunder attributes a MagicMock gives as mocks of their own, which a
// configure path can go through; it refuses to make any other dunder, and
// cannot hold some at all.
constexpr auto kMockDunders = words<NameWord>(is(
    "__abs__", "__add__", "__aenter__", "__aexit__", "__aiter__", "__and__", "__anext__", "__bool__", "__ceil__",
    "__complex__", "__contains__", "__delitem__", "__divmod__", "__enter__", "__eq__", "__exit__", "__float__",
    "__floor__", "__floordiv__", "__fspath__", "__ge__", "__getitem__", "__gt__", "__hash__", "__iadd__", "__iand__",
    "__ifloordiv__", "__ilshift__", "__imatmul__", "__imod__", "__imul__", "__index__", "__int__", "__invert__",
    "__ior__", "__ipow__", "__irshift__", "__isub__", "__iter__", "__itruediv__", "__ixor__", "__le__", "__len__",
    "__lshift__", "__lt__", "__matmul__", "__mod__", "__mul__", "__ne__", "__neg__", "__next__", "__or__", "__pos__",
    "__pow__", "__radd__", "__rand__", "__rdivmod__", "__rfloordiv__", "__rlshift__", "__rmatmul__", "__rmod__",
    "__rmul__", "__ror__", "__round__", "__rpow__", "__rrshift__", "__rshift__", "__rsub__", "__rtruediv__",
    "__rxor__", "__setitem__", "__sizeof__", "__str__", "__sub__", "__truediv__", "__trunc__", "__xor__"));
constexpr auto kUnheldDunders = words<NameWord>(is("__init__", "__new__", "__getattr__", "__setattr__", "__del__",
                                                   "__prepare__", "__instancecheck__", "__subclasscheck__",
                                                   "__dict__"));

constexpr std::string_view kPlainMock = "MagicMock()";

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

bool is_context_local(std::string_view name) {
  const Owner* owner = kOwners.first(name);
  return owner && *owner == Owner::context_local;
}

// Patched at the first owner on the way to the resolved name (before its
// last component) that stands in the way, with the rest configured on the
// mock; false when none does. `root_patch` is the chain's root name in the
// module under test and `chain_rest` what follows the root, for an owner that
// must stay where it lives (a local import has no such name: no patch).
bool patch_at_owner(Resolution& r, const std::optional<std::string>& root_patch, std::string_view chain_rest) {
  const std::string& name = *r.resolved;
  for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    const std::string_view head(name.data(), dot);
    const Owner* owner = kOwners.first(head);
    if (!owner) continue;
    if (*owner == Owner::name_in_module) {
      r.patch = root_patch;
      r.configure = root_patch ? return_path(chain_rest) : std::nullopt;
      return true;
    }
    r.patch = std::string(head);
    r.configure = return_path(std::string_view(name).substr(dot + 1));
    if (*owner == Owner::context_local) r.new_object = std::string(kPlainMock);
    return true;
  }
  return false;
}

// Patched where it is defined: the name itself, unless an owner on its way
// stands in the way.
void patch_at_source(Resolution& r, const std::optional<std::string>& root_patch, std::string_view chain_rest) {
  if (patch_at_owner(r, root_patch, chain_rest)) return;
  r.patch = r.resolved;
  if (is_context_local(*r.resolved)) r.new_object = std::string(kPlainMock);
}

Resolution through_import(const ModuleScope& s, const Import& imp, std::string_view root, std::string_view rest,
                          bool local) {
  Resolution r;
  r.resolved = with_rest(imp.target, rest);
  const std::optional<std::string> root_patch = local ? std::nullopt : std::optional(in_module(s, root));
  if (!imp.from) {
    r.binding = local ? Binding::local_import : Binding::module_import;
    if (!rest.empty()) patch_at_source(r, root_patch, rest);
    return r;
  }
  r.binding = local ? Binding::local_import : Binding::name_import;
  if (!rest.empty() && imp.project_module) {
    patch_at_source(r, root_patch, rest);
  } else if (local) {
    if (!patch_at_owner(r, std::nullopt, rest)) {
      r.patch = imp.target;
      r.configure = return_path(rest);
      if (is_context_local(imp.target)) r.new_object = std::string(kPlainMock);
    }
  } else {
    r.patch = root_patch;
    r.configure = return_path(rest);
    if (is_context_local(imp.target)) r.new_object = std::string(kPlainMock);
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
        if (single && !value.is_none() && kind_of(value) == Kind::Call) {
          s.made_by[name] = common::dotted_name(py::attr<"func">(value));
        } else {
          s.made_by.erase(name);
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

bool is_dunder(std::string_view name) {
  return name.size() > 4 && name.starts_with("__") && name.ends_with("__");
}

// A private name (`__x`) as the class `class_name` spells it (`_Class__x`).
std::string mangled(std::string_view name, std::string_view class_name) {
  const std::size_t letters = class_name.find_first_not_of('_');
  if (!name.starts_with("__") || name.ends_with("__") || letters == std::string_view::npos) return std::string(name);
  return "_" + std::string(class_name.substr(letters)) + std::string(name);
}

// The chain with its attributes (not its root) mangled.
std::string mangle_attributes(std::string_view chain, std::string_view class_name) {
  auto [root, rest] = split_root(chain);
  std::string out(root);
  while (!rest.empty()) {
    const auto [part, more] = split_root(rest);
    out += '.';
    out += mangled(part, class_name);
    rest = more;
  }
  return out;
}

// A method the class gets from a base: called on self, neither defined nor
// assigned by the class (nor a dunder, which the runtime looks up itself).
bool inherited_method(const MethodScope& m, std::string_view name) {
  const std::string key(name);
  return m.has_bases && !is_dunder(name) && !m.class_attrs.contains(key) && !m.self_attrs.contains(key);
}

// A configure path through a dunder the mock does not give: a mock made
// with it, passed as `new`.
std::optional<std::string> mock_with_dunders(std::string_view path) {
  for (std::size_t at = 0;;) {
    const std::size_t dot = path.find('.', at);
    const std::string_view part = path.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (is_dunder(part) && !kMockDunders.any(part)) {
      const std::string_view key = path.substr(0, at + part.size());
      const std::string_view after = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
      const std::string inner = mock_with_dunders(after).value_or(std::string(kPlainMock));
      if (at == 0) return "MagicMock(" + std::string(key) + "=" + inner + ")";
      return "MagicMock(**{'" + std::string(key) + "': " + inner + "})";
    }
    if (dot == std::string_view::npos) return std::nullopt;
    at = dot + 1;
  }
}

// A configure path through dunders: a dunder no mock can hold (`__init__`)
// is patched on its owner itself, with what follows configured; on a builtin
// or a type that refuses new attributes there is nothing to patch. Other
// dunders the mock does not give are made on the mock passed as `new`.
void give_dunders(Resolution& r) {
  constexpr std::string_view kCalled = ".return_value";
  if (!r.patch || !r.configure || !r.resolved || !r.configure->ends_with(kCalled)) return;
  const std::string& path = *r.configure;
  // The configured chain ends the resolved name.
  const std::size_t chain_size = path.size() - kCalled.size();
  if (r.resolved->size() <= chain_size) return;
  for (std::size_t at = 0; at < chain_size;) {
    const std::size_t dot = std::min(path.find('.', at), chain_size);
    const std::string_view part(path.data() + at, dot - at);
    if (kUnheldDunders.any(part)) {
      const std::size_t owner_end = r.resolved->size() - chain_size + at - 1;
      const Owner* owner = kOwners.first(std::string_view(*r.resolved).substr(0, owner_end));
      if (r.binding == Binding::builtin || (owner && *owner != Owner::context_local)) {
        r.patch.reset();
        r.configure.reset();
      } else {
        r.patch = *r.patch + "." + path.substr(0, dot);
        r.configure = return_path(std::string_view(path).substr(dot + 1, chain_size - std::min(dot + 1, chain_size)));
      }
      return;
    }
    at = dot + 1;
  }
  if (std::optional<std::string> made = mock_with_dunders(path)) r.new_object = std::move(made);
}

// Whether a module-level name holds a context-local proxy (`x = LocalProxy(...)`).
bool holds_proxy(const ModuleScope& s, const std::string& name) {
  auto it = s.made_by.find(name);
  if (it == s.made_by.end()) return false;
  // The maker's name: an import as it binds, else the module's own.
  const auto [root, rest] = split_root(it->second);
  auto import = s.imports.find(std::string(root));
  const std::string maker = import != s.imports.end() && import->second.size() == 1
                                ? with_rest(import->second.front().target, rest)
                                : in_module(s, it->second);
  return kProxyTypes.any(maker);
}


Resolution resolve_module_name(const ModuleScope& s, std::string_view chain) {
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
    if (is_context_local(it->second.front().target)) r.new_object = std::string(kPlainMock);
  } else if (s.defs.contains(key) || is_builtin(s, root)) {
    const bool def = s.defs.contains(key);
    r.binding = def ? Binding::module_def : Binding::builtin;
    r.resolved = def ? in_module(s, chain) : std::string(chain);
    r.patch = in_module(s, root);
    r.configure = return_path(rest);
    if (def && holds_proxy(s, key)) r.new_object = std::string(kPlainMock);
    // The patch makes only the public builtins missing from a module by itself.
    r.create = !def && root.starts_with('_');
  }
  return r;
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
  Resolution r = resolve_module_name(s, chain);
  give_dunders(r);
  return r;
}

std::optional<Resolution> resolve(const MethodScope& m, std::string_view written) {
  // Private names in a class body are looked up mangled.
  const std::string chain = m.class_name.empty() ? std::string(written) : mangle_attributes(written, m.class_name);
  const auto [root, rest] = split_root(chain);
  const std::string key(root);
  if (!m.self_name.empty() && root == m.self_name) {
    Resolution r;
    if (rest.empty()) return r;
    const std::string_view name = split_root(split_root(written).rest).root;
    if (rest.find('.') == std::string_view::npos &&
        (m.class_methods.contains(std::string(name)) || inherited_method(m, name))) {
      // Set on the class itself and removed again by the patch, also when a base defines it.
      r.binding = Binding::self_method;
      r.resolved = in_module(*m.module, m.class_name + "." + std::string(rest));
      r.patch = r.resolved;
    } else {
      r.binding = Binding::self_attr;
    }
    return r;
  }
  std::optional<Resolution> r;
  if (auto it = m.local_imports.find(key); it != m.local_imports.end() && !it->second.empty()) {
    r = through_import(*m.module, it->second.front(), root, rest, true);
  } else if (shadowed(m, chain)) {
    return std::nullopt;
  } else {
    r = resolve_module_name(*m.module, chain);
  }
  give_dunders(*r);
  return r;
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
