// Records as JSON text in their own key order, for the command line: the
// job payload's value rules (json_value.hpp) without sorting object keys.
#pragma once

#include "host/py.hpp"

namespace ovra::upload {

// The JSON text of `value` as UTF-8 bytes, indented by `indent` spaces
// (compact when < 0). With `sort_sets`, the elements of every set are
// written in the byte order of their JSON text, so the text is the same for
// any hash seed. Fails only with an interrupt, or for lack of memory.
py::Ref ordered_json_bytes(py::Handle value, int indent, bool sort_sets = false);

}  // namespace ovra::upload
