// The method a name picks: "name" as the file tools pick it (a top-level
// function first, then the first class holding a method of that name), or
// "Class.name"; a name defined twice is its last definition. Where asked,
// "outer.inner" also picks a function defined in a function's body (an
// application factory's view), by the names of the definitions it is in.
#include <algorithm>

#include "analysis/lookup.hpp"
#include "common/naming.hpp"
#include "common/statement_walk.hpp"
#include "context/lookup.hpp"

namespace ovra::context {

namespace {

bool is_function(Kind kind) { return kind == Kind::FunctionDef || kind == Kind::AsyncFunctionDef; }

// A node whose `name` is not a string never matches.
bool named(py::Handle node, std::string_view name) {
  py::Ref n = py::attr<"name">(node);
  return py::is_str(n) && py::utf8(n) == name;
}

// The last function of the statements named `name`.
py::Ref last_function(py::Handle statements, std::string_view name) {
  // Only direct statements are searched, not nested blocks. Each match overwrites the last, so the
  // final def of a name wins, as Python's rebinding does.
  py::Ref found;
  if (!py::is_list(statements)) return found;
  for (py::Handle stmt : py::items(statements)) {
    if (is_function(kind_of(stmt)) && named(stmt, name)) found = py::Ref::borrow(stmt);
  }
  return found;
}

// The top-level classes by name, in order of first appearance, each its last definition.
std::vector<std::pair<std::string, py::Ref>> top_classes(py::Handle body) {
  std::vector<std::pair<std::string, py::Ref>> classes;
  for (py::Handle stmt : py::items(body)) {
    if (kind_of(stmt) != Kind::ClassDef) continue;
    py::Ref n = py::attr<"name">(stmt);
    if (!py::is_str(n)) continue;
    std::string name(py::utf8(n));
    // A linear search keeps first-appearance order. A redefinition replaces the node in its
    // earlier slot, so the slot's position and the node it holds can come from different
    // definitions.
    auto it = std::find_if(classes.begin(), classes.end(), [&](const auto& c) { return c.first == name; });
    if (it == classes.end()) {
      classes.emplace_back(std::move(name), py::Ref::borrow(stmt));
    } else {
      it->second = py::Ref::borrow(stmt);
    }
  }
  return classes;
}

// The last def (function or class) named `name` among the statements and
// the blocks they hold (not inside other defs).
py::Ref last_definition(py::Handle statements, std::string_view name) {
  py::Ref found;
  if (!py::is_list(statements)) return found;
  // The walk reaches defs inside if, try or with blocks, so `if DEBUG: def f()` is found. Later
  // visits overwrite earlier ones.
  common::for_each_statement(statements, [&](py::Handle node, Kind kind, auto) {
    if ((is_function(kind) || kind == Kind::ClassDef) && named(node, name)) found = py::Ref::borrow(node);
  });
  return found;
}

// "a.b.c": each name a def in the body of the one before, the last a
// function; its class when it is defined in one.
bool find_enclosed(py::Handle body, std::string_view path, MethodScope& m) {
  // Walks the path one segment at a time, each lookup inside the body of the def found for the
  // previous segment. `outer` trails one step behind `current`, so at the end it is the direct
  // parent of the target.
  py::Ref outer, current;
  py::Ref statements = py::Ref::borrow(body.get());
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    const std::string_view name = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    // An empty segment, as in "a..b" or a trailing dot, fails the lookup.
    if (name.empty()) return false;
    py::Ref found = last_definition(statements, name);
    if (!found) return false;
    outer = std::move(current);
    current = std::move(found);
    if (dot == std::string_view::npos) break;
    // A class segment also descends into its body, so "create_app.View.get" reaches a method of a
    // class defined inside a function.
    statements = py::attr<"body">(current);
    start = dot + 1;
  }
  // The path must end in a function. The class fields are set only when the direct parent is a
  // class.
  if (!is_function(kind_of(current))) return false;
  m.node = current;
  if (outer && kind_of(outer) == Kind::ClassDef) {
    m.class_node = outer;
    m.class_name = std::string(py::utf8(py::attr<"name">(outer)));
  }
  return true;
}

// Python's qualified name of a def the path names: "f.<locals>.g".
std::string enclosed_qualname(py::Handle body, std::string_view path) {
  // "create_app.View.get" gives "create_app.<locals>.View.get": `.<locals>.` follows a function
  // segment and a plain dot follows a class. find_method calls this only after find_enclosed
  // succeeded, so every segment resolves.
  std::string out;
  py::Ref statements = py::Ref::borrow(body.get());
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    const std::string_view name = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    py::Ref def = last_definition(statements, name);
    out += name;
    if (dot == std::string_view::npos) break;
    out += is_function(kind_of(def)) ? ".<locals>." : ".";
    statements = py::attr<"body">(def);
    start = dot + 1;
  }
  return out;
}

void add_arg_names(py::Handle list, std::vector<std::string>& names) {
  if (!py::is_list(list)) return;
  for (py::Handle a : py::items(list)) names.emplace_back(py::utf8(py::attr<"arg">(a)));
}

// The names a method assigns on its first parameter (`self.NAME = ...`).
void add_instance_attributes(py::Handle function, std::unordered_set<std::string>& into) {
  // The first positional parameter, whatever its name, is taken as the instance. A function
  // without one adds nothing.
  std::vector<std::string> positional;
  py::Ref args = py::attr<"args">(function);
  add_arg_names(py::attr<"posonlyargs">(args), positional);
  add_arg_names(py::attr<"args">(args), positional);
  if (positional.empty()) return;
  const std::string prefix = positional.front() + ".";
  // The lambda passes itself as `self` so it can recurse. Tuple and list targets are unpacked:
  // `self.a, (self.b, x) = ...` records a and b. `self.a.b = ...` is skipped because a dot follows
  // the prefix.
  auto add = [&](auto& self, py::Handle target) -> void {
    const Kind kind = kind_of(target);
    if (kind == Kind::Tuple || kind == Kind::List) {
      py::Ref elts = py::attr<"elts">(target);
      if (py::is_list(elts)) {
        for (py::Handle e : py::items(elts)) self(self, e);
      }
    } else if (kind == Kind::Attribute) {
      const std::string name = common::dotted_name(target);
      if (name.starts_with(prefix) && name.find('.', prefix.size()) == std::string::npos)
        into.insert(name.substr(prefix.size()));
    }
  };
  // Plain, annotated and augmented assignments all count, including ones nested in blocks of the
  // body.
  common::for_each_statement(
      py::attr<"body">(function), [&](py::Handle node, Kind kind, std::span<const common::Enclosing>) {
        if (kind == Kind::Assign) {
          py::Ref targets = py::attr<"targets">(node);
          if (py::is_list(targets)) {
            for (py::Handle t : py::items(targets)) add(add, t);
          }
        } else if (kind == Kind::AnnAssign || kind == Kind::AugAssign) {
          add(add, py::attr<"target">(node));
        }
      });
}

// Needs m.node, and m.class_node when the method is in a class, set before the call. It fills
// params, self_name and the class facts from them.
void fill_method(MethodScope& m) {
  py::Ref args = py::attr<"args">(m.node);
  std::vector<std::string> positional, others;
  add_arg_names(py::attr<"posonlyargs">(args), positional);
  add_arg_names(py::attr<"args">(args), positional);
  add_arg_names(py::attr<"kwonlyargs">(args), others);
  for (py::Ref star : {py::attr<"vararg">(args), py::attr<"kwarg">(args)}) {
    // The `*args` and `**kwargs` names join the parameters; these fields are None when absent.
    if (star && !star.is_none()) others.emplace_back(py::utf8(py::attr<"arg">(star)));
  }
  bool is_static = false;
  py::Ref decorators = common::decorator_names(m.node);
  for (py::Handle d : py::items(decorators)) is_static = is_static || (py::is_str(d) && py::utf8(d) == "staticmethod");
  std::size_t first = 0;
  // Outside a class, in a staticmethod, or in a method with no positional parameter, every
  // parameter stays in params. Otherwise the first becomes self_name and is left out, which treats
  // a classmethod's `cls` the same way.
  if (m.class_node && !is_static && !positional.empty()) {
    m.self_name = positional.front();
    first = 1;
  }
  for (std::size_t i = first; i < positional.size(); ++i) m.params.insert(positional[i]);
  for (std::string& n : others) m.params.insert(std::move(n));

  if (!m.class_node) return;
  py::Ref bases = py::attr<"bases">(m.class_node);
  if (py::is_list(bases)) {
    // Any base whose dotted name is not `object` sets has_bases, so `class A(object)` leaves it
    // false.
    for (py::Handle base : py::items(bases)) m.has_bases = m.has_bases || common::dotted_name(base) != "object";
  }
  py::Ref body = py::attr<"body">(m.class_node);
  if (!py::is_list(body)) return;
  // Only direct statements of the class body are read. Methods give class_methods and, through
  // their `self.x` assignments, self_attrs; assignments to plain names give class_attrs.
  for (py::Handle stmt : py::items(body)) {
    const Kind kind = kind_of(stmt);
    if (is_function(kind)) {
      m.class_methods.insert(std::string(py::utf8(py::attr<"name">(stmt))));
      add_instance_attributes(stmt, m.self_attrs);
    } else if (kind == Kind::Assign) {
      py::Ref targets = py::attr<"targets">(stmt);
      if (!py::is_list(targets)) continue;
      for (py::Handle t : py::items(targets)) {
        if (kind_of(t) == Kind::Name) m.class_attrs.insert(std::string(py::utf8(py::attr<"id">(t))));
      }
    } else if (kind == Kind::AnnAssign) {
      py::Ref t = py::attr<"target">(stmt);
      if (kind_of(t) == Kind::Name) m.class_attrs.insert(std::string(py::utf8(py::attr<"id">(t))));
    }
  }
}

}  // namespace

std::optional<MethodScope> find_method(const ModuleScope& s, py::Handle body, std::string_view name, bool enclosed) {
  if (!py::is_list(body)) return std::nullopt;
  MethodScope m;
  m.module = &s;
  const analysis::MethodName wanted = analysis::split_method_name(name);
  // "Cls.run" looks only in a top-level class named Cls, and top_classes yields each name once. If
  // Cls exists but lacks run, nothing is returned at once, even when `enclosed` would allow a
  // nested path.
  if (wanted.qualified) {
    for (auto& [class_name, node] : top_classes(body)) {
      if (class_name != wanted.owner) continue;
      m.node = last_function(py::attr<"body">(node), wanted.name);
      if (!m.node) return std::nullopt;
      m.class_name = class_name;
      m.class_node = node;
    }
  } else if (py::Ref f = last_function(body, wanted.name)) {
    m.node = f;
  } else {
    // A bare name matched by no top-level function takes the first class, in first-appearance
    // order, that defines it.
    for (auto& [class_name, node] : top_classes(body)) {
      if (py::Ref f = last_function(py::attr<"body">(node), wanted.name)) {
        m.node = f;
        m.class_name = class_name;
        m.class_node = node;
        break;
      }
    }
  }
  // This fallback runs only when the top-level lookup found nothing. The scope is reset first, and
  // import_name is the first path segment, e.g. "create_app".
  if (!m.node && enclosed && wanted.qualified) {
    m = MethodScope();
    m.module = &s;
    if (!find_enclosed(body, name, m)) return std::nullopt;
    m.qualname = enclosed_qualname(body, name);
    m.import_name = std::string(name.substr(0, name.find('.')));
    fill_method(m);
    return m;
  }
  if (!m.node) return std::nullopt;
  // "Cls.run" gives qualname "Cls.run" and import_name "Cls"; a bare function's import_name is its
  // own name.
  m.qualname = m.class_name.empty() ? std::string(wanted.name) : m.class_name + "." + std::string(wanted.name);
  m.import_name = m.class_name.empty() ? m.qualname : m.class_name;
  fill_method(m);
  return m;
}

}  // namespace ovra::context
