/*
 * Builds attribute entries for class-level assignments. AssignedValue works out an assignment's
 * literal value and inferred type once, on first use, and attribute_entry adds to that type the
 * text analysis and the generic, union, literal, protocol and callable flags.
 */
#include <string>

#include "classes/class_parts.hpp"
#include "types/types.hpp"

namespace ovra::classes {

void AssignedValue::compute() {
  // A non-empty literal_ marks the work as done, so later targets of the same statement reuse both
  // results.
  if (literal_) return;
  literal_ = types::literal_value(node_);
  type_ = types::infer_type(node_);
}

const py::Ref& AssignedValue::literal() {
  compute();
  return literal_;
}

const std::string& AssignedValue::type() {
  compute();
  return type_;
}

py::Dict attribute_entry(py::Handle name, AssignedValue& value, py::Handle line_number) {
  py::Dict entry = py::Dict::presized(10);
  entry.set<"name">(name);
  entry.set<"value">(value.literal());
  const std::string& type = value.type();
  entry.set_str<"type">(type);
  entry.set<"type_analysis">(types::analyze_type_text(type));
  entry.set_bool<"is_generic">(types::is_generic(type));
  entry.set_bool<"is_union">(types::is_union(type));
  entry.set_bool<"is_literal">(types::is_literal(type));
  entry.set_bool<"is_protocol">(types::is_protocol(type));
  entry.set_bool<"is_callable">(types::is_callable(type));
  entry.set<"line_number">(line_number);
  return entry;
}

}  // namespace ovra::classes
