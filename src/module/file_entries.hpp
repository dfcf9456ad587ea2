// The analyses of one file as functions of a module: ovra_python's public
// ones, which the command line's companion module offers too, so that its
// workers analyse without loading the HTTP client.
#pragma once

#include "host/py.hpp"

namespace ovra::module {

// get_method_names, analyze_python_file, analyze_specific_method and
// count_test_methods, in that order, without the sentinel.
inline constexpr int kFileEntryCount = 4;
const PyMethodDef* file_entries();

}  // namespace ovra::module
