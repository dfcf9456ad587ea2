// The test context of one method: how to import it, what to patch, what is
// not deterministic, what it raises and when, which values to try, and what
// runs when its module is imported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/py.hpp"
#include "project/module_paths.hpp"

namespace ovra::context {

// The record for `method_name` ("name", "Class.name", or the dotted path of
// a function defined in a function: "create_app.hello") of the file, or
// {success: False, error} when the file cannot be read or parsed or the
// method is not found.
py::Dict analyze_test_context(std::string_view file_path, std::string_view method_name);

// The same for a file already parsed: `tree` is its module (not empty);
// `enclosed`: whether a dotted path may name a function in a function.
py::Dict test_context_of(py::Handle tree, std::string_view file_path, std::string_view method_name,
                         bool enclosed = false);

// The `raises` key of each named method of the file (None for a name it does
// not define), the module read once and no project around it; None when the
// file cannot be read or parsed.
py::Ref raises_of_methods(std::string_view file_path, const std::vector<std::string>& method_names);

// Where a file imports from: its import root and dotted module.
using Location = project::ModuleLocation;
Location locate(std::string_view file_path);

}  // namespace ovra::context
