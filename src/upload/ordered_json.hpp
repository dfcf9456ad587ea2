// Records as JSON text in their own key order, for the command line: the
// job payload's value rules (json_value.hpp) without sorting object keys.
#pragma once

#include <string>

#include "host/py.hpp"

namespace ovra::upload {

// The JSON text of `value`, indented by `indent` spaces (compact when < 0).
// Fails only as to_json does: with an interrupt.
std::string ordered_json_text(py::Handle value, int indent);

}  // namespace ovra::upload
