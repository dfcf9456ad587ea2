// Django (and Django REST framework) view detection, for function records and
// class records.
//
// Decorator names are the `name` of each decorator record (the last component
// of a decorator); a class passes none. The block is the block walk of the
// analysed node's body (`FunctionFacts::block`, or `block_statements` of a
// class body). The class node is empty for a function.
#pragma once

#include <span>
#include <string>

#include "frameworks/facts.hpp"
#include "host/py.hpp"

namespace ovra::frameworks {

// Whether the decorators, or for a class its bases, mark a Django view.
bool is_django_view(std::span<const std::string> decorator_names, py::Handle class_node);

// The DjangoRecord of a view. `is_function_based`: the analysed node is a
// FunctionDef (not an AsyncFunctionDef, not a class).
py::Dict django_view_record(std::span<const std::string> decorator_names, bool is_function_based, py::Handle class_node,
                            std::span<const BlockStatement> block);

}  // namespace ovra::frameworks
