// What the method raises and asserts: the exception, the tests on the way,
// the message and a pattern that finds it, and whether the method lets it out.
#include <algorithm>
#include <array>
#include <optional>

#include "analysis/source_file.hpp"
#include "common/naming.hpp"
#include "common/rules.hpp"
#include "context/parts.hpp"
#include "context/project/project_index.hpp"
#include "context/project/project_tree.hpp"

namespace ovra::context {

namespace {

using namespace ovra::rules;

// The test of the entry that stands for the clauses left out of a guard.
constexpr std::string_view kCutGuard = "\u2026";

// The name `dotted_name` gives a node that is no name or attribute.
constexpr std::string_view kPlaceholder = "unknown";

// Not caught by `except Exception`.
constexpr auto kBaseOnly = words<CallWord>(is("KeyboardInterrupt", "SystemExit", "GeneratorExit", "BaseException"));

// The exception names of one method: `exception_name`, and a name bound only
// by a star import qualified with the module that defines it, when that
// module is a file of the project or on the import path (each module read
// at most once). Such sources also tell a factory from a class.
class ExceptionNames {
 public:
  explicit ExceptionNames(const MethodScope& m) : m_(m) {}

  const MethodScope& method() const { return m_; }

  std::string operator()(std::string_view chain) {
    std::string name = exception_name(m_, chain);
    if (name != chain || m_.module->star_modules.empty() || shadowed(m_, chain)) return name;
    const std::string root(chain.substr(0, chain.find('.')));
    if (root == m_.self_name || m_.local_imports.contains(root)) return name;
    if (resolve_in_module(*m_.module, chain).resolved) return name;
    const std::vector<std::string>& stars = m_.module->star_modules;
    for (auto module = stars.rbegin(); module != stars.rend(); ++module) {
      if (std::optional<std::string> at = defining_module(*module, root, 0)) return *at + "." + name;
    }
    return name;
  }

  // Whether the source that defines a resolved dotted name binds it to no
  // class: a function, a method of a class (`Error.from_response`), or a
  // value written as a literal or an operation. Unknown names may be classes.
  bool defined_as_no_class(const std::string& resolved, int depth = 0) {
    for (std::size_t end = resolved.rfind('.'); end != std::string::npos && end > 0;
         end = resolved.rfind('.', end - 1)) {
      const Source* source = read(resolved.substr(0, end));
      if (!source) continue;
      const std::string rest = resolved.substr(end + 1);
      const std::size_t dot = rest.find('.');
      const std::string name = rest.substr(0, dot);
      const ModuleScope& scope = source->scope;
      if (scope.no_classes.contains(name)) return true;
      if (scope.class_bases.contains(name)) {
        return dot != std::string::npos && rest.find('.', dot + 1) == std::string::npos &&
               defines_function(source->body, name, rest.substr(dot + 1));
      }
      auto imported = scope.imports.find(name);
      if (imported != scope.imports.end() && imported->second.size() == 1 && imported->second.front().from &&
          depth < kStarDepth) {
        const std::string target = imported->second.front().target;
        return defined_as_no_class(dot == std::string::npos ? target : target + rest.substr(dot), depth + 1);
      }
      return false;
    }
    return false;
  }

 private:
  struct Source {
    ModuleScope scope;
    py::Ref body;
  };

  // Whether the module body's class `cls` defines a function `name`.
  static bool defines_function(py::Handle body, const std::string& cls, std::string_view name) {
    bool found = false;
    for (py::Handle stmt : py::items(body)) {
      if (kind_of(stmt) != Kind::ClassDef || py::utf8(py::attr<"name">(stmt)) != cls) continue;
      found = false;  // the last definition of the class counts
      py::Ref members = py::attr<"body">(stmt);
      if (!py::is_list(members)) continue;
      for (py::Handle member : py::items(members)) {
        const Kind kind = kind_of(member);
        if ((kind == Kind::FunctionDef || kind == Kind::AsyncFunctionDef) &&
            py::utf8(py::attr<"name">(member)) == name) {
          found = true;
        }
      }
    }
    return found;
  }

  // The module that binds `name` at its top level: `module` itself, or one
  // its own star imports read from.
  std::optional<std::string> defining_module(const std::string& module, const std::string& name, int depth) {
    const Source* source = read(module);
    if (!source) return std::nullopt;
    const ModuleScope* scope = &source->scope;
    if (scope->defs.contains(name) || scope->imports.contains(name)) return module;
    if (depth >= kStarDepth) return std::nullopt;
    for (auto inner = scope->star_modules.rbegin(); inner != scope->star_modules.rend(); ++inner) {
      if (std::optional<std::string> at = defining_module(*inner, name, depth + 1)) return at;
    }
    return std::nullopt;
  }

  const Source* read(const std::string& module) {
    auto [it, inserted] = modules_.try_emplace(module);
    if (!inserted) return it->second ? &*it->second : nullptr;
    std::optional<fs::path> file = module_below(fs::path(m_.module->at.root), module);
    PyObject* path = PySys_GetObject("path");  // borrowed
    if (!file && path && PyList_Check(path)) {
      for (py::Handle entry : py::items(py::Handle(path))) {
        if (!py::is_str(entry) || PyUnicode_GET_LENGTH(entry.get()) == 0) continue;
        file = module_below(fs::path(py::source_text(entry)), module);
        if (file) break;
      }
    }
    if (!file) return nullptr;
    py::Ref tree;
    if (ProjectIndex* index = m_.module->index) {
      tree = py::Ref::borrow(index->parsed(index->read_file(*file)));
    } else if (analysis::SourceFile source = analysis::read_source_file(file->native()); source.text) {
      tree = analysis::parse_source(source.text);
      if (!tree) PyErr_Clear();  // parse_source lets only ordinary errors stay pending
    }
    if (!tree) return nullptr;
    py::Ref body = py::attr<"body">(tree);
    if (!py::is_list(body)) return nullptr;
    it->second = Source{module_scope(body, locate(file->native())), body};
    return &*it->second;
  }

  // How many star imports are followed from module to module.
  static constexpr int kStarDepth = 3;

  const MethodScope& m_;
  std::unordered_map<std::string, std::optional<Source>> modules_;
};

// The types a handler names, resolved; "BaseException" for a bare except.
std::vector<std::string> handler_types(ExceptionNames& names, py::Handle handler) {
  py::Ref type = py::attr<"type">(handler);
  if (!type || type.is_none()) return {"BaseException"};
  std::vector<std::string> types;
  auto add = [&](py::Handle node) { types.push_back(names(common::dotted_name(node))); };
  if (kind_of(type) == Kind::Tuple) {
    py::Ref elts = py::attr<"elts">(type);
    if (py::is_list(elts)) {
      for (py::Handle e : py::items(elts)) add(e);
    }
  } else {
    add(type);
  }
  return types;
}

// The builtin exception class of that name, or null.
PyObject* builtin_exception(const ModuleScope& s, std::string_view name) {
  if (!s.builtins || name.find('.') != std::string_view::npos) return nullptr;
  py::Ref key = py::str(name);
  PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(s.builtins.get()), key.get());
  if (!found) {
    if (PyErr_Occurred()) py::raise();
    return nullptr;
  }
  return PyType_Check(found) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(found),
                                                 reinterpret_cast<PyTypeObject*>(PyExc_BaseException))
             ? found
             : nullptr;
}

// Whether `except caught` takes `raised`: the same name, BaseException,
// Exception for all but the interpreter's exits, a base among the file's own
// class definitions, or a builtin base of a builtin exception. An empty
// `raised` (no class is known) is taken by BaseException and Exception only.
bool catches(ExceptionNames& names, const std::string& caught, const std::string& raised, int depth = 0) {
  const MethodScope& m = names.method();
  if (caught == raised || caught == "BaseException") return true;
  if (caught == "Exception" && !kBaseOnly.any(raised)) return true;
  if (depth > 50) return false;
  PyObject* a = builtin_exception(*m.module, raised);
  PyObject* b = builtin_exception(*m.module, caught);
  if (a && b) return PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(a), reinterpret_cast<PyTypeObject*>(b));
  const std::string& module = m.module->at.module;
  std::string own = raised;
  if (!module.empty() && own.starts_with(module + ".")) own = own.substr(module.size() + 1);
  auto it = m.module->class_bases.find(own);
  if (it == m.module->class_bases.end()) return false;
  for (const std::string& base : it->second) {
    if (base.find("unknown") != std::string::npos) continue;
    if (catches(names, caught, names(base), depth + 1)) return true;
  }
  return false;
}

py::Ref types_value(const std::vector<std::string>& types) {
  if (types.size() == 1) return py::str(types.front());
  py::List list = py::List::make();
  for (const std::string& t : types) list.append_str(t);
  return list;
}

py::List types_list(const std::vector<std::string>& types) {
  py::List list = py::List::make();
  for (const std::string& t : types) list.append_str(t);
  return list;
}

// The message and its pattern: a str constant escaped, or an f-string's
// constant parts escaped with ".*?" for each replacement field.
void add_message(py::Dict& entry, py::Handle message) {
  py::Ref re = py::Ref::checked(PyImport_ImportModule("re"));
  py::Ref escape = py::attr<"escape">(re);
  auto escaped = [&](py::Handle text) {
    py::Ref e = py::Ref::checked(PyObject_CallOneArg(escape.get(), text.get()));
    return py::source_text(e);
  };
  if (message) {
    py::Ref value = kind_of(message) == Kind::Constant ? py::attr<"value">(message) : py::Ref();
    if (py::is_str(value)) {
      entry.set<"message">(value);
      entry.set_str<"match">(escaped(value));
      return;
    }
    if (kind_of(message) == Kind::JoinedStr) {
      std::string pattern;
      py::Ref values = py::attr<"values">(message);
      if (py::is_list(values)) {
        for (py::Handle part : py::items(values)) {
          if (kind_of(part) == Kind::Constant && py::is_str(py::attr<"value">(part))) {
            pattern += escaped(py::attr<"value">(part));
          } else {
            pattern += ".*?";
          }
        }
      }
      entry.set_str<"message">(unparse(message));
      entry.set_str<"match">(pattern);
      return;
    }
  }
  entry.set<"message">(py::none());
  entry.set<"match">(py::none());
}

// The exception a raise constructs: a call chain on a call,
// `E(msg).with_traceback(tb)`, is read as the innermost call.
py::Ref constructed(py::Handle exc) {
  py::Ref node = py::Ref::borrow(exc);
  while (kind_of(node) == Kind::Call) {
    py::Ref func = py::attr<"func">(node);
    if (kind_of(func) != Kind::Attribute) break;
    py::Ref inner = py::attr<"value">(func);
    if (kind_of(inner) != Kind::Call) break;
    node = std::move(inner);
  }
  return node;
}

// Whether a raised name can be a class: not an expression of the method
// (`self.x`, a parameter or local), not a placeholder for a node that is no
// name, and not a name the module or the builtins bind to something else.
bool may_be_class(const MethodScope& m, std::string_view chain) {
  for (std::size_t start = 0; start <= chain.size();) {
    const std::size_t end = std::min(chain.find('.', start), chain.size());
    if (chain.substr(start, end - start) == kPlaceholder) return false;
    start = end + 1;
  }
  const std::size_t dot = chain.find('.');
  const std::string root(chain.substr(0, dot));
  if (root == m.self_name || shadowed(m, chain)) return false;
  if (dot != std::string_view::npos || m.local_imports.contains(root)) return true;
  if (m.module->imports.contains(root)) return true;
  if (m.module->defs.contains(root)) return !m.module->no_classes.contains(root);
  const Resolution r = resolve_in_module(*m.module, chain);
  return r.binding != Binding::builtin || builtin_exception(*m.module, chain) != nullptr;
}

// Whether a raised call `name(...)` calls a factory: a name imported, or a
// method of the file's own class, that the defining source binds to no class.
bool factory_call(const MethodScope& m, ExceptionNames& names, std::string_view name) {
  const std::optional<Resolution> r = resolve(m, name);
  if (!r || !r->resolved) return false;
  switch (r->binding) {
    case Binding::module_import:
    case Binding::name_import:
    case Binding::local_import:
      return names.defined_as_no_class(*r->resolved);
    case Binding::module_def:
      return name.find('.') != std::string_view::npos && names.defined_as_no_class(*r->resolved);
    default:
      return false;
  }
}

py::Ref first_argument(py::Handle call) {
  py::Ref args = py::attr<"args">(call);
  if (!py::is_list(args) || PyList_GET_SIZE(args.get()) == 0) return {};
  py::Handle first = PyList_GET_ITEM(args.get(), 0);
  return kind_of(first) == Kind::Starred ? py::Ref() : py::Ref::borrow(first);
}

}  // namespace

py::List raises(const MethodScope& m, const Facts& facts) {
  py::List entries = py::List::make();
  ExceptionNames names(m);
  std::unordered_map<PyObject*, std::array<py::Dict, 2>> guards;
  py::Dict cut;  // ends a guard whose earlier sibling clauses were left out
  for (const RaiseSite& site : facts.raises) {
    std::vector<std::string> types;
    py::Ref message;
    py::Ref expression;  // what is raised, when it names no class
    if (site.kind == Kind::Assert) {
      types = {"AssertionError"};
      message = py::attr<"msg">(site.node);
    } else {
      py::Ref exc = py::attr<"exc">(site.node);
      // A re-raise in a handler raises what it caught: its types, or, for a
      // handler of an expression that names no class, that expression.
      auto reraise = [&](py::Handle handler) {
        py::Ref type = py::attr<"type">(handler);
        if (type && !type.is_none() && kind_of(type) != Kind::Tuple &&
            !may_be_class(m, common::dotted_name(type))) {
          expression = type;
          types = {std::string()};
        } else {
          types = handler_types(names, handler);
        }
      };
      if (!exc || exc.is_none()) {
        if (site.handlers.empty()) {
          types = {"RuntimeError"};
        } else {
          reraise(site.handlers.back());
        }
      } else {
        py::Ref made = constructed(exc);
        py::Ref cls = made;
        if (kind_of(made) == Kind::Call) {
          cls = py::attr<"func">(made);
          message = first_argument(made);
        }
        const std::string name = common::dotted_name(cls);
        // `raise e` of a handler's `as e` re-raises what that handler caught.
        for (auto h = site.handlers.rbegin(); h != site.handlers.rend() && types.empty(); ++h) {
          py::Ref as = py::attr<"name">(*h);
          if (py::is_str(as) && py::utf8(as) == name) reraise(*h);
        }
        if (types.empty()) {
          if (may_be_class(m, name) && !(kind_of(made) == Kind::Call && factory_call(m, names, name))) {
            types = {names(name)};
          } else {
            expression = exc;
            types = {std::string()};
          }
        }
      }
    }
    py::Dict entry = py::Dict::make();
    entry.set<"exception">(expression ? py::none() : types_value(types));
    entry.set_int<"line">(site.line);
    py::List guard = py::List::make();
    for (const auto& [test, holds] : site.guard) {
      // Guard clauses repeat from raise to raise: each test is written once
      // and its entries are shared.
      std::array<py::Dict, 2>& made = guards[test.get()];
      py::Dict& g = made[holds ? 1 : 0];
      if (!g) {
        g = py::Dict::make();
        g.set_str<"test">(unparse(test));
        g.set_bool<"holds">(holds);
      }
      guard.append(py::Handle(g));
    }
    if (site.guard_cut) {
      if (!cut) {
        cut = py::Dict::make();
        cut.set_str<"test">(kCutGuard);
        cut.set<"holds">(py::none());
      }
      guard.append(py::Handle(cut));
    }
    entry.set<"guard">(guard);
    if (expression) {
      entry.set_str<"message">(unparse(expression));
      entry.set<"match">(py::none());
    } else {
      add_message(entry, message && !message.is_none() ? py::Handle(message) : py::Handle());
    }
    bool propagates = true;
    for (const py::Ref& t : site.tries) {
      py::Ref handlers = py::attr<"handlers">(t);
      if (!py::is_list(handlers)) continue;
      for (py::Handle h : py::items(handlers)) {
        const std::vector<std::string> caught = handler_types(names, h);
        bool all = true;
        for (const std::string& raised : types) {
          bool one = false;
          for (const std::string& c : caught) one = one || catches(names, c, raised);
          all = all && one;
        }
        if (all) propagates = false;
      }
    }
    entry.set_bool<"propagates">(propagates);
    entry.set<"in_handler_for">(site.handlers.empty() ? py::List::make()
                                                      : types_list(handler_types(names, site.handlers.back())));
    entries.append(entry);
  }
  return entries;
}

}  // namespace ovra::context
