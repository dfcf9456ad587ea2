/*
 * Derives display names from expression nodes: dotted chains for attribute access and last
 * components for decorators and callees, each with its own fallback text for other node kinds. It
 * also gives name lists for decorators and base classes and the docstring of a body. chain_name
 * and last_component recurse through Attribute and Call nodes; the public functions differ only in
 * the fallback they pass.
 */
#include "common/naming.hpp"

#include "host/kinds.hpp"

namespace ovra::common {

namespace {
// The node's type name in angle brackets, e.g. "<Subscript>" for a subscripted base class.
std::string bracketed(py::Handle node) {
  std::string s = "<";
  s += py::type_name(node);
  s += '>';
  return s;
}
}  // namespace

namespace {
// The attribute chain over a name, dotted; any other part gives
// `fallback(node)`. `ValueFirst`: an attribute's `value` is read before its
// `attr` (which decides only which failed read is reported).
template <bool ValueFirst, class Fallback>
std::string chain_name(py::Handle node, Fallback fallback) {
  // Each recursion level holds its own DepthGuard.
  py::DepthGuard guard;
  switch (kind_of(node)) {
    case Kind::Name:
      return std::string(py::utf8(py::attr<"id">(node)));
    case Kind::Attribute: {
      py::Ref value = ValueFirst ? py::attr<"value">(node) : py::Ref();
      py::Ref attr = py::attr<"attr">(node);
      std::string_view a = py::utf8(attr);
      // The value's chain comes first and the attribute after it: `a.b.c` becomes "a.b" plus ".c",
      // while `f().x` gives "unknown.x" under dotted_name and "<Call>.x" under base_name.
      std::string s = chain_name<ValueFirst>(ValueFirst ? value : py::attr<"value">(node), fallback);
      s += '.';
      s += a;
      return s;
    }
    default:
      return fallback(node);
  }
}
}  // namespace

std::string dotted_name(py::Handle node) {
  return chain_name<false>(node, [](py::Handle) { return std::string("unknown"); });
}

std::string base_name(py::Handle node) { return chain_name<true>(node, bracketed); }

namespace {
// The last component of a name, attribute or call (followed through `func`);
// anything else gives `fallback(node)`.
template <class Fallback>
std::string last_component(py::Handle node, Fallback fallback) {
  py::DepthGuard guard;
  switch (kind_of(node)) {
    case Kind::Name:
      return std::string(py::utf8(py::attr<"id">(node)));
    case Kind::Attribute:
      return std::string(py::utf8(py::attr<"attr">(node)));
    case Kind::Call:
      // A call is followed through its callee, so `@app.route("/")` gives "route".
      return last_component(py::attr<"func">(node), fallback);
    default:
      return fallback(node);
  }
}
}  // namespace

std::string decorator_name(py::Handle node) { return last_component(node, bracketed); }

std::string callee_name(py::Handle node) {
  return last_component(node, [](py::Handle) { return std::string("Unknown"); });
}

py::List decorator_names(py::Handle node) {
  py::List out = py::List::make();
  py::Ref decorators = py::attr<"decorator_list">(node);
  if (!py::is_list(decorators)) return out;
  for (py::Handle d : py::items(decorators)) out.append_str(decorator_name(d));
  return out;
}

py::List base_names(py::Handle bases) {
  py::List out = py::List::make();
  if (!py::is_list(bases)) return out;
  for (py::Handle b : py::items(bases)) out.append_str(base_name(b));
  return out;
}

py::Ref docstring_of(py::Handle node) {
  py::Ref body = py::attr<"body">(node);
  // An empty or non-list body has no docstring.
  if (!py::is_list(body) || PyList_GET_SIZE(body.get()) == 0) return py::none();
  py::Handle first = PyList_GET_ITEM(body.get(), 0);
  if (kind_of(first) != Kind::Expr) return py::none();
  py::Ref value = py::attr<"value">(first);
  switch (kind_of(value)) {
    case Kind::Constant:
      // Any constant counts, so a body whose first statement is `42` gives 42.
      return py::attr<"value">(value);
    // Str nodes keep their text in `s` instead of `value`.
    case Kind::Str:
      return py::attr<"s">(value);
    default:
      return py::none();
  }
}

}  // namespace ovra::common
