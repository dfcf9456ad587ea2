// The fillers of each family of keys: each takes the info record a section
// built and sets the keys its rules find, leaving the others as they are.
#pragma once

#include <vector>

#include "frameworks/derived/arguments.hpp"
#include "host/py.hpp"

namespace ovra::frameworks::derived {

// routes.cpp
void fill_flask(Inputs& in, py::Dict& info);
void fill_fastapi(Inputs& in, py::Dict& info);
void fill_sanic(Inputs& in, py::Dict& info);  // either form of `sanic_info`
void fill_pyramid(Inputs& in, py::Dict& info);

// django_views.cpp
void fill_django_function(Inputs& in, py::Dict& info);
void fill_django_class(py::Handle class_node, py::Dict& info);

// job_options.cpp
void fill_job(Inputs& in, py::Dict& info);

// raw_sql.cpp
void fill_database(Inputs& in, py::Dict& info);

// training.cpp
void fill_tensorflow(Inputs& in, py::Dict& info);
void fill_pytorch(Inputs& in, py::Dict& info);
void fill_sklearn(Inputs& in, py::Dict& info);
void fill_transformers(Inputs& in, py::Dict& info);

// ---------------------------------------------------------------- shared by the fillers

// The first decorator that is a call and whose name `names` accepts, or null.
template <class Names>
const Decorator* first_call(const std::vector<Decorator>& decorators, const Names& names) {
  for (const Decorator& d : decorators) {
    if (d.is_call && names.any(d.name)) return &d;
  }
  return nullptr;
}

// The first decorator, call or not, whose name `names` accepts, or null.
template <class Names>
const Decorator* first_named(const std::vector<Decorator>& decorators, const Names& names) {
  for (const Decorator& d : decorators) {
    if (names.any(d.name)) return &d;
  }
  return nullptr;
}

// str(first) of a call, else str(kw(call, keyword)).
py::Ref first_or_keyword_str(py::Handle call, const char* keyword);

// A route decorator's path: its first argument, else its keyword, when that
// is a str constant or a name the module has bound to one.
py::Ref route_path_arg(Inputs& in, py::Handle call, const char* keyword);

// Adds each text of strs(e), upper-cased; false when e is not strs(...).
bool add_upper(DistinctList& out, py::Handle e);

}  // namespace ovra::frameworks::derived
