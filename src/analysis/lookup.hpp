// The narrow file tools: method names, test counts, one method's record.
#pragma once

#include <string_view>

#include "host/py.hpp"

namespace ovra::analysis {

// A method name as callers give it: "name", or "Class.name" for a method
// directly in a top-level class. A dotted name never matches a plain one.
struct MethodName {
  bool qualified = false;
  std::string_view owner;  // the class of a qualified name
  std::string_view name;   // the last component
};
MethodName split_method_name(std::string_view text);

py::Ref get_method_names(std::string_view file_path);
// The same names, those of methods qualified with their class ("Class.name").
py::Ref qualified_method_names(std::string_view file_path);
// Those names of a parsed module (`tree`), qualified.
py::List qualified_names_in(py::Handle tree);
py::Ref count_test_methods(std::string_view file_path);
// `method_name` may be "Class.name".
py::Dict analyze_specific_method(const py::FsPath& file_path, std::string_view method_name);

// What analyze_specific_method answers, picked out of the file's ModuleRecord.
// A plain name is looked up among the functions, then among the methods of
// each class in turn; "Class.name" only among the methods of that class.
py::Dict pick_method(const py::Dict& analysis, std::string_view method_name);

}  // namespace ovra::analysis
