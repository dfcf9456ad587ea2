// Reads of a call's arguments and of the constant forms they take, shared by
// the framework rules and the route resolution. Each gives nothing (an empty
// Ref, nullopt) for a form it does not accept.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/py.hpp"

namespace ovra::common {

// The i-th positional argument of a call, empty when there is none or a
// starred argument comes at or before it.
py::Ref positional(py::Handle call, std::size_t i);
// The value of the first keyword of that name, empty when absent.
py::Ref keyword(py::Handle call, std::string_view name);

// The value of a str Constant.
py::Ref str_value(py::Handle e);
// The value of an int Constant that is not a bool.
py::Ref int_value(py::Handle e);
// The texts of a List, Tuple or Set whose elements are all str constants, in
// order (`[]` gives an empty list).
std::optional<std::vector<std::string>> str_list(py::Handle e);
// The dotted name of a Name or Attribute chain (see dotted_name), nothing for
// anything else.
std::optional<std::string> name_chain(py::Handle e);

}  // namespace ovra::common
