// Type analysis: annotation texts, their predicates, literal values and
// inferred types of expressions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/py.hpp"

namespace ovra::types {

// Annotation rendering. Failed required reads propagate as py::ErrorAlreadySet.
std::string annotation_to_text(py::Handle node);
std::string slice_to_text(py::Handle slice);

// Predicates on an annotation text.
bool is_generic(std::string_view text);
bool is_union(std::string_view text);
bool is_optional(std::string_view text);
bool is_literal(std::string_view text);
bool is_protocol(std::string_view text);
bool is_callable(std::string_view text);
int nesting_depth(std::string_view text);
int parameter_count(std::string_view text);

std::vector<std::string> split_top_level(std::string_view text);
std::vector<std::string> union_members(std::string_view text);
std::string unwrap_optional(std::string_view text);

// Sets five predicates of a type text, in this order, under the keys given:
// is_generic, is_union, is_literal, is_protocol, is_callable.
template <py::Name Generic, py::Name Union, py::Name Literal, py::Name Protocol, py::Name Callable>
void set_type_predicates(py::Dict& record, std::string_view text) {
  record.set_bool<Generic>(is_generic(text));
  record.set_bool<Union>(is_union(text));
  record.set_bool<Literal>(is_literal(text));
  record.set_bool<Protocol>(is_protocol(text));
  record.set_bool<Callable>(is_callable(text));
}

// The TypeAnalysis dict of a text.
py::Dict analyze_type_text(std::string_view text);

// Adds the keys that describe an annotation text, from `type_analysis` to
// `type_parameter_count` (`base_type` only for an optional).
void add_annotation_keys(py::Dict& entry, std::string_view text);

// Expression inference.
py::Ref literal_value(py::Handle node);
std::string infer_type(py::Handle node);
// What infer_type gives for a call whose callee is a bare name `name`: the
// type a constructor builds, else "unknown".
std::string_view called_name_type(std::string_view name);
std::string python_type_name(std::string_view class_name);
bool types_compatible(std::string_view annotation, std::string_view inferred);

}  // namespace ovra::types
