// The test context of one method: how to import it, what to patch, what is
// not deterministic, what it raises and when, which values to try, and what
// runs when its module is imported.
#pragma once

#include <optional>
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

// The records of several methods of the file, each as analyze_test_context
// gives it, keyed by the names in the order given (each once); all the
// file's functions and methods ("Class.name") when `names` is empty. The
// project around the file is read once for all of them. A file that cannot
// be read or parsed gives its failure record for each name, or alone when
// no names are given. With an index, it is the one read (and kept for the
// next file); else one is made for the call.
class ProjectIndex;
py::Dict analyze_test_contexts(std::string_view file_path, const std::optional<std::vector<std::string>>& names,
                               ProjectIndex* index = nullptr);

// The same for a file already parsed: `tree` is its module (not empty);
// `enclosed`: whether a dotted path may name a function in a function. With
// an index, what the project gives every method is read once there.
py::Dict test_context_of(py::Handle tree, std::string_view file_path, std::string_view method_name,
                         bool enclosed = false, ProjectIndex* index = nullptr);

// The `raises` key of each named method of the file (None for a name it does
// not define), the module read once and no project around it; None when the
// file cannot be read or parsed.
py::Ref raises_of_methods(std::string_view file_path, const std::vector<std::string>& method_names);

// Where a file imports from: its import root and dotted module.
using Location = project::ModuleLocation;
Location locate(std::string_view file_path);

}  // namespace ovra::context
