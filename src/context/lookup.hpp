// Finding the method a name ("name" or "Class.name") picks in a module.
#pragma once

#include <optional>
#include <string_view>

#include "context/parts.hpp"

namespace ovra::context {

// The method's scope (its node, class, parameters), or nothing when the
// module defines no such method. `enclosed`: a dotted name that names no
// method of a top-level class may name a def inside a function's body
// ("create_app.hello", "create_app.View.get").
std::optional<MethodScope> find_method(const ModuleScope& s, py::Handle body, std::string_view name,
                                       bool enclosed = false);

}  // namespace ovra::context
