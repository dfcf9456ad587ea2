// Small reads of call and definition nodes that the route resolution shares:
// a call's positional and keyword arguments, constant texts and lists of
// them, a node's position and a function's parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_arguments.hpp"
#include "host/kinds.hpp"
#include "host/py.hpp"

namespace ovra::context::routes {

using common::keyword;
using common::positional;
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

// Where a node starts, comparable across one module: its line, then its
// column (0 when it has no position).
long long position_of(py::Handle node);

struct Parameter {
  std::string name;
  long long at = 0;  // position_of the parameter
};
// Every parameter of a function node, in declaration order.
std::vector<Parameter> parameters_of(py::Handle function);

}  // namespace ovra::context::routes
