/*
 * Reads parts of call and expression nodes: positional and keyword arguments, str and int
 * constants, lists of str constants and dotted name chains. Each returns an empty result for
 * shapes it does not accept.
 */
#include "common/call_arguments.hpp"

#include "common/naming.hpp"
#include "host/kinds.hpp"

namespace ovra::common {

py::Ref positional(py::Handle call, std::size_t i) {
  py::Ref args = py::attr<"args">(call);
  if (!py::is_list(args)) return {};
  std::size_t n = 0;
  for (py::Handle a : py::items(args)) {
    // Gives up at the first starred argument: in f(a, *xs, b), i=0 gives a, while i=1 and i=2 give
    // empty.
    if (kind_of(a) == Kind::Starred) return {};
    if (n++ == i) return py::Ref::borrow(a);
  }
  return {};
}

py::Ref keyword(py::Handle call, std::string_view name) {
  py::Ref keywords = py::attr<"keywords">(call);
  if (!py::is_list(keywords)) return {};
  for (py::Handle k : py::items(keywords)) {
    py::Ref arg = py::attr<"arg">(k);
    // A `**kwargs` entry has no str `arg`, so it never matches a name.
    if (py::is_str(arg) && py::utf8(arg) == name) return py::attr<"value">(k);
  }
  return {};
}

py::Ref str_value(py::Handle e) {
  if (!e || kind_of(e) != Kind::Constant) return {};
  py::Ref value = py::attr<"value">(e);
  return py::is_str(value) ? value : py::Ref();
}

py::Ref int_value(py::Handle e) {
  if (!e || kind_of(e) != Kind::Constant) return {};
  py::Ref value = py::attr<"value">(e);
  // bool is excluded because it is an int subclass in Python.
  return PyLong_Check(value.get()) && !PyBool_Check(value.get()) ? value : py::Ref();
}

std::optional<std::vector<std::string>> str_list(py::Handle e) {
  if (!e) return std::nullopt;
  switch (kind_of(e)) {
    case Kind::List:
    case Kind::Tuple:
    case Kind::Set:
      break;
    default:
      return std::nullopt;
  }
  py::Ref elements = py::attr<"elts">(e);
  if (!py::is_list(elements)) return std::nullopt;
  std::vector<std::string> out;
  for (py::Handle element : py::items(elements)) {
    py::Ref text = str_value(element);
    // One non-str element makes the whole result nullopt instead of a partial list.
    if (!text) return std::nullopt;
    out.push_back(py::source_text(text));
  }
  return out;
}

std::optional<std::string> name_chain(py::Handle e) {
  if (!e) return std::nullopt;
  const Kind kind = kind_of(e);
  if (kind != Kind::Name && kind != Kind::Attribute) return std::nullopt;
  return dotted_name(e);
}

}  // namespace ovra::common
