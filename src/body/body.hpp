// Body analysis: one walk over a function or method body.
#pragma once

#include <string_view>

#include "host/py.hpp"

namespace ovra::body {

// The record the body facts go into: a function record also takes
// `is_async_generator`, right after `has_yield`.
enum class BodyRecord { method, function, async_function };

// Walks the body of a function or method definition node and stores the
// BodyAnalysis keys in `record`, in their order.
void add_body_facts(py::Handle node, std::string_view function_name, BodyRecord kind, py::Dict& record);

}  // namespace ovra::body
