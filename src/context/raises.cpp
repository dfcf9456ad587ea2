// What the method raises and asserts: the exception, the tests on the way,
// the message and a pattern that finds it, and whether the method lets it out.
#include <array>

#include "common/naming.hpp"
#include "common/rules.hpp"
#include "context/parts.hpp"

namespace ovra::context {

namespace {

using namespace ovra::rules;

// The test of the entry that stands for the clauses left out of a guard.
constexpr std::string_view kCutGuard = "\u2026";

// Not caught by `except Exception`.
constexpr auto kBaseOnly = words<CallWord>(is("KeyboardInterrupt", "SystemExit", "GeneratorExit", "BaseException"));

// The types a handler names, resolved; "BaseException" for a bare except.
std::vector<std::string> handler_types(const MethodScope& m, py::Handle handler) {
  py::Ref type = py::attr<"type">(handler);
  if (!type || type.is_none()) return {"BaseException"};
  std::vector<std::string> types;
  auto add = [&](py::Handle node) { types.push_back(exception_name(m, common::dotted_name(node))); };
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
// class definitions, or a builtin base of a builtin exception.
bool catches(const MethodScope& m, const std::string& caught, const std::string& raised, int depth = 0) {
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
    if (catches(m, caught, exception_name(m, base), depth + 1)) return true;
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

py::Ref first_argument(py::Handle call) {
  py::Ref args = py::attr<"args">(call);
  if (!py::is_list(args) || PyList_GET_SIZE(args.get()) == 0) return {};
  py::Handle first = PyList_GET_ITEM(args.get(), 0);
  return kind_of(first) == Kind::Starred ? py::Ref() : py::Ref::borrow(first);
}

}  // namespace

py::List raises(const MethodScope& m, const Facts& facts) {
  py::List entries = py::List::make();
  std::unordered_map<PyObject*, std::array<py::Dict, 2>> guards;
  py::Dict cut;  // ends a guard whose earlier sibling clauses were left out
  for (const RaiseSite& site : facts.raises) {
    std::vector<std::string> types;
    py::Ref message;
    if (site.kind == Kind::Assert) {
      types = {"AssertionError"};
      message = py::attr<"msg">(site.node);
    } else {
      py::Ref exc = py::attr<"exc">(site.node);
      if (!exc || exc.is_none()) {
        if (site.handlers.empty()) {
          types = {"RuntimeError"};
        } else {
          types = handler_types(m, site.handlers.back());
        }
      } else {
        py::Ref cls = exc;
        if (kind_of(exc) == Kind::Call) {
          cls = py::attr<"func">(exc);
          message = first_argument(exc);
        }
        const std::string name = common::dotted_name(cls);
        // `raise e` of a handler's `as e` re-raises what that handler caught.
        for (auto h = site.handlers.rbegin(); h != site.handlers.rend() && types.empty(); ++h) {
          py::Ref as = py::attr<"name">(*h);
          if (py::is_str(as) && py::utf8(as) == name) types = handler_types(m, *h);
        }
        if (types.empty()) types = {exception_name(m, name)};
      }
    }
    py::Dict entry = py::Dict::make();
    entry.set<"exception">(types_value(types));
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
    add_message(entry, message && !message.is_none() ? py::Handle(message) : py::Handle());
    bool propagates = true;
    for (const py::Ref& t : site.tries) {
      py::Ref handlers = py::attr<"handlers">(t);
      if (!py::is_list(handlers)) continue;
      for (py::Handle h : py::items(handlers)) {
        const std::vector<std::string> caught = handler_types(m, h);
        bool all = true;
        for (const std::string& raised : types) {
          bool one = false;
          for (const std::string& c : caught) one = one || catches(m, c, raised);
          all = all && one;
        }
        if (all) propagates = false;
      }
    }
    entry.set_bool<"propagates">(propagates);
    entry.set<"in_handler_for">(site.handlers.empty() ? py::List::make()
                                                      : types_list(handler_types(m, site.handlers.back())));
    entries.append(entry);
  }
  return entries;
}

}  // namespace ovra::context
