// The source text of one function or method, cut from its file's text.
#pragma once

#include <string>
#include <string_view>

#include "host/py.hpp"

namespace ovra::upload {

// The lines of the first function or method named `method_name` (depth first,
// in source order, through classes and functions), from its `def` line up to
// the first later line that is indented no deeper and is neither blank nor a
// comment. "Class.name" names the method directly in the top-level class (the
// last definition of each, as the analysis records them). Empty when `tree`
// is empty or holds no such function.
std::string method_source(py::Handle text, py::Handle tree, std::string_view method_name);

}  // namespace ovra::upload
