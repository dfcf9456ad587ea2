#include "context/routes/syntax.hpp"

#include <algorithm>

#include "common/naming.hpp"
#include "common/text_match.hpp"
#include "context/parts.hpp"

namespace ovra::context::routes {

long long position_of(py::Handle node) {
  // Columns stay below a million in any source a person writes.
  constexpr long long kColumns = 1'000'000;
  const long long line = context::line_of(node);
  py::Ref column = py::opt_attr<"col_offset">(node);
  long long col = column && PyLong_Check(column.get()) ? PyLong_AsLongLong(column.get()) : 0;
  if (col == -1 && PyErr_Occurred()) py::raise();
  return line * kColumns + std::clamp(col, 0LL, kColumns - 1);
}

py::Ref positional(py::Handle call, std::size_t i) {
  py::Ref args = py::attr<"args">(call);
  if (!py::is_list(args)) return {};
  std::size_t n = 0;
  for (py::Handle a : py::items(args)) {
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
    if (py::is_str(arg) && py::source_text(arg) == name) return py::attr<"value">(k);
  }
  return {};
}

py::Ref argument(py::Handle call, std::string_view name, std::size_t i) {
  if (py::Ref k = keyword(call, name)) return k;
  return positional(call, i);
}

bool has_double_star(py::Handle call) {
  py::Ref keywords = py::attr<"keywords">(call);
  if (!py::is_list(keywords)) return false;
  for (py::Handle k : py::items(keywords)) {
    if (py::attr<"arg">(k).is_none()) return true;
  }
  return false;
}

std::optional<std::string> str_constant(py::Handle expr) {
  if (!expr || kind_of(expr) != Kind::Constant) return std::nullopt;
  py::Ref v = py::attr<"value">(expr);
  if (!py::is_str(v)) return std::nullopt;
  return py::source_text(v);
}

bool is_none_constant(py::Handle expr) {
  return expr && kind_of(expr) == Kind::Constant && py::attr<"value">(expr).is_none();
}

std::optional<std::vector<std::string>> str_constants(py::Handle expr) {
  if (!expr) return std::nullopt;
  switch (kind_of(expr)) {
    case Kind::List:
    case Kind::Tuple:
    case Kind::Set:
      break;
    default:
      return std::nullopt;
  }
  py::Ref elts = py::attr<"elts">(expr);
  if (!py::is_list(elts)) return std::nullopt;
  std::vector<std::string> out;
  for (py::Handle e : py::items(elts)) {
    std::optional<std::string> s = str_constant(e);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<long long> int_constant(py::Handle expr) {
  if (!expr || kind_of(expr) != Kind::Constant) return std::nullopt;
  py::Ref v = py::attr<"value">(expr);
  if (!PyLong_Check(v.get()) || PyBool_Check(v.get())) return std::nullopt;
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
  if (overflow != 0) return std::nullopt;
  return n;
}

std::optional<std::string> dotted(py::Handle expr) {
  if (!expr) return std::nullopt;
  const Kind k = kind_of(expr);
  if (k != Kind::Name && k != Kind::Attribute) return std::nullopt;
  std::string name = common::dotted_name(expr);
  if (name == "unknown" || name.starts_with("unknown.")) return std::nullopt;
  return name;
}

std::vector<Parameter> parameters_of(py::Handle function) {
  std::vector<Parameter> out;
  py::Ref args = py::attr<"args">(function);
  auto add = [&](py::Handle arg) {
    if (!arg || arg.is_none()) return;
    out.push_back({py::source_text(py::attr<"arg">(arg)), position_of(arg)});
  };
  auto add_all = [&](py::Ref list) {
    if (!py::is_list(list)) return;
    for (py::Handle a : py::items(list)) add(a);
  };
  add_all(py::opt_attr<"posonlyargs">(args));
  add_all(py::attr<"args">(args));
  add(py::attr<"vararg">(args));
  add_all(py::attr<"kwonlyargs">(args));
  add(py::attr<"kwarg">(args));
  return out;
}

}  // namespace ovra::context::routes
