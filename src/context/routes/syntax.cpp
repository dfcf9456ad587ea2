/*
 * Turns call, constant, name and definition nodes of the Python AST into plain C++ values through
 * the host bindings, yielding nothing for any node of another shape. The finders use these to read
 * route arguments, and position_of gives them one integer to order nodes within a module.
 */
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
  // A conversion error is raised again rather than turned into a column.
  if (col == -1 && PyErr_Occurred()) py::raise();
  return line * kColumns + std::clamp(col, 0LL, kColumns - 1);
}

py::Ref argument(py::Handle call, std::string_view name, std::size_t i) {
  // A keyword argument wins over the positional one at index i.
  if (py::Ref k = keyword(call, name)) return k;
  return positional(call, i);
}

bool has_double_star(py::Handle call) {
  py::Ref keywords = py::attr<"keywords">(call);
  if (!py::is_list(keywords)) return false;
  for (py::Handle k : py::items(keywords)) {
    // In the AST, only a `**mapping` entry has a keyword name of None.
    if (py::attr<"arg">(k).is_none()) return true;
  }
  return false;
}

std::optional<std::string> str_constant(py::Handle expr) {
  py::Ref v = common::str_value(expr);
  if (!v) return std::nullopt;
  return py::source_text(v);
}

bool is_none_constant(py::Handle expr) {
  return expr && kind_of(expr) == Kind::Constant && py::attr<"value">(expr).is_none();
}

std::optional<std::vector<std::string>> str_constants(py::Handle expr) { return common::str_list(expr); }

std::optional<long long> int_constant(py::Handle expr) {
  py::Ref v = common::int_value(expr);
  if (!v) return std::nullopt;
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
  // An int too large for long long is treated as no constant.
  if (overflow != 0) return std::nullopt;
  return n;
}

std::optional<std::string> dotted(py::Handle expr) {
  std::optional<std::string> name = common::name_chain(expr);
  // Chains that common::name_chain roots in "unknown" are rejected rather than returned as names.
  if (name && (*name == "unknown" || name->starts_with("unknown."))) return std::nullopt;
  return name;
}

// Parameters are collected in the order positional-only, regular, *args, keyword-only, **kwargs;
// an absent *args or **kwargs is None and is skipped.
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
  // `posonlyargs` is read as optional, so a node without that field adds nothing.
  add_all(py::opt_attr<"posonlyargs">(args));
  add_all(py::attr<"args">(args));
  add(py::attr<"vararg">(args));
  add_all(py::attr<"kwonlyargs">(args));
  add(py::attr<"kwarg">(args));
  return out;
}

}  // namespace ovra::context::routes
