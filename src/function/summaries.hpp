// Summaries derived from a function record under construction.
#pragma once

#include "host/py.hpp"

namespace ovra::function {

// How well the record's docstring matches its parameters, returns and
// raises (the `docstring_parity` dict), once the body facts are in.
py::Dict docstring_parity(const py::Dict& record);

// Flags, counts and scores of the record's return and parameter types
// (the `type_summary` dict).
py::Dict type_usage_summary(const py::Dict& record);

}  // namespace ovra::function
