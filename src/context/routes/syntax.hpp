// Small reads of call and definition nodes that the route resolution shares:
// a call's positional and keyword arguments, constant texts and lists of
// them and a function's parameters (a node's line: `context::line_of`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/kinds.hpp"
#include "context/parts.hpp"
#include "host/py.hpp"

namespace ovra::context::routes {

// The i-th positional argument of a call, empty when there is none or a
// starred argument comes at or before it.
py::Ref positional(py::Handle call, std::size_t i);
// The value of the first keyword of that name, empty when absent.
py::Ref keyword(py::Handle call, std::string_view name);
// The keyword, else the i-th positional argument.
py::Ref argument(py::Handle call, std::string_view name, std::size_t i);
// Whether the call passes `**mapping` (which may hold any keyword).
bool has_double_star(py::Handle call);

// The text of a str constant.
std::optional<std::string> str_constant(py::Handle expr);
// Whether the expression is the constant None.
bool is_none_constant(py::Handle expr);
// The texts of a list, tuple or set whose elements are all str constants.
std::optional<std::vector<std::string>> str_constants(py::Handle expr);
// The int of an int constant that is not a bool.
std::optional<long long> int_constant(py::Handle expr);
// The dotted name of a Name/Attribute chain, nothing for anything else.
std::optional<std::string> dotted(py::Handle expr);

struct Parameter {
  std::string name;
  long long line = 0;
};
// Every parameter of a function node, in declaration order.
std::vector<Parameter> parameters_of(py::Handle function);

}  // namespace ovra::context::routes
