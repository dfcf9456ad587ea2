// The HTTP methods a Django view declares, upper case, without repeats; []
// when it declares none (the URL configuration does not restrict methods).
#pragma once

#include <string>
#include <vector>

#include "host/py.hpp"

namespace ovra::context::routes {

// `owner`: the class of a class-based view, whose methods are then read
// from its body; else the function's decorators decide.
std::vector<std::string> django_view_methods(py::Handle function, py::Handle owner);

}  // namespace ovra::context::routes
