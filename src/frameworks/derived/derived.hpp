// Keys of the framework records that the sections leave at their start
// values and that decorator arguments and body calls fill: routes and HTTP
// methods, blueprints, error codes, templates, DRF classes, task options,
// raw SQL, training facts. They fill only records a section already built
// (they never make a section fire), overwrite only the keys their rules
// find (a key set again keeps its place), and leave the others as they are.
#pragma once

#include "frameworks/facts.hpp"
#include "host/py.hpp"

namespace ovra::frameworks {

// Fills the info records present in a function record.
void fill_derived_keys(const FunctionFacts& facts, py::Dict& record);

// Fills the `django_info` of a class record.
void fill_derived_class_keys(py::Handle class_node, py::Dict& django_info);

}  // namespace ovra::frameworks
