/*
 * Builds one method's record from a function definition node and stores it under the method's name
 * in `methods`. The record holds the name, line, docstring, async flag, decorator names, method
 * kind and property flag, positional parameters with annotation keys, return-type keys and body
 * facts, set in a fixed order into a dict presized for kMethodKeys. For `__init__` it also puts
 * the parameter dict into `constructor_params` and scans the body for `self.x = ...` assignments
 * into `instance_attributes`.
 */
#include <string>
#include <string_view>

#include "body/body.hpp"
#include "classes/class_parts.hpp"
#include "classes/class_record.hpp"
#include "common/naming.hpp"
#include "function/function.hpp"
#include "function/parameters.hpp"
#include "host/kinds.hpp"
#include "types/types.hpp"

namespace ovra::classes {

namespace {

// "staticmethod" / "classmethod" set the method type (the last one wins),
// "property" marks a property; names are compared whole.
void classify_decorators(const py::List& decorators, std::string_view& method_type, bool& is_property) {
  // Both outputs are reset first, so a method with no recognized decorator is an "instance"
  // method; for ["classmethod", "staticmethod"] the loop ends on "static".
  method_type = "instance";
  is_property = false;
  for (py::Handle d : py::items(decorators)) {
    const std::string_view name = py::utf8(d);
    if (name == "staticmethod") {
      method_type = "static";
    } else if (name == "classmethod") {
      method_type = "class";
    } else if (name == "property") {
      is_property = true;
    }
  }
}

// A parameter's entry always has its name and position; type text and the extra annotation keys
// are added only when the annotation is not None.
py::Dict parameter_entry(py::Handle name, Py_ssize_t position, py::Handle annotation) {
  py::Dict entry = py::Dict::make();
  entry.set<"name">(name);
  entry.set_int<"position">(position);
  if (annotation.is_none()) return entry;
  const std::string text = types::annotation_to_text(annotation);
  entry.set_str<"type">(text);
  types::add_annotation_keys(entry, text);
  return entry;
}

// Regular positional parameters only; a leading `self` or `cls` is left out
// but still counts for the positions.
py::Dict method_parameters(py::Handle node) {
  py::Dict parameters = py::Dict::make();
  py::Ref arguments = py::attr<"args">(node);
  // Only the AST's `args.args` list is read, so positional-only, `*args`, keyword-only and
  // `**kwargs` parameters get no entry.
  py::Ref args = py::attr<"args">(arguments);
  if (!py::is_list(args)) return parameters;
  Py_ssize_t index = 0;
  for (py::Handle arg : py::items(args)) {
    // The position is taken before the self/cls skip, so in `def f(self, x)` the parameter x has
    // position 1.
    const Py_ssize_t position = index++;
    py::Ref name = py::require_str(py::attr<"arg">(arg), "parameter name");
    // Only position 0 is checked; a parameter named `self` in a later place is kept.
    if (position == 0) {
      const std::string_view n = py::utf8(name);
      if (n == "self" || n == "cls") continue;
    }
    parameters.set(name, parameter_entry(name, position, py::attr<"annotation">(arg)));
  }
  return parameters;
}

// `self.x = value` statements directly in the body of `__init__`.
void record_instance_attributes(py::Handle node, py::Dict& instance_attributes) {
  py::Ref body = py::attr<"body">(node);
  if (!py::is_list(body)) return;
  for (py::Handle stmt : py::items(body)) {
    // Only plain Assign statements at the top level of the body count; annotated or augmented
    // assignments and assignments inside if/for/with blocks are not seen.
    if (kind_of(stmt) != Kind::Assign) continue;
    py::Ref targets = py::attr<"targets">(stmt);
    py::Ref value_node = py::attr<"value">(stmt);
    if (!py::is_list(targets)) continue;
    // The value is wrapped once per statement and shared by every matching target, as in `self.a =
    // self.b = v`.
    AssignedValue value(value_node);
    py::Ref line_number;
    for (py::Handle target : py::items(targets)) {
      if (kind_of(target) != Kind::Attribute) continue;
      py::Ref owner = py::attr<"value">(target);
      if (kind_of(owner) != Kind::Name) continue;
      py::Ref id = py::attr<"id">(owner);
      if (!py::is_str(id) || py::utf8(id) != "self") continue;
      py::Ref attr = py::attr<"attr">(target);
      // The line number is read only once a `self.` target is found, then reused for further
      // targets of the same statement.
      if (!line_number) line_number = py::attr<"lineno">(stmt);
      // A later assignment to the same attribute replaces the earlier entry, so the last one in
      // the body wins.
      instance_attributes.set(attr, attribute_entry(attr, value, line_number));
    }
  }
}

// Keys of a method record with a return annotation.
constexpr Py_ssize_t kMethodKeys = 38;

}  // namespace

void analyze_method(py::Handle node, py::Dict& methods, py::Dict& constructor_params, py::Dict& instance_attributes) {
  py::Ref name = py::require_str(py::attr<"name">(node), "method name");
  const std::string_view method_name = py::utf8(name);
  py::Dict record = py::Dict::presized(kMethodKeys);
  record.set<"name">(name);
  record.set<"line_number">(py::attr<"lineno">(node));
  record.set<"docstring">(common::docstring_of(node));
  record.set_bool<"is_async">(kind_of(node) == Kind::AsyncFunctionDef);

  py::List decorators = common::decorator_names(node);
  record.set<"decorators">(decorators);
  std::string_view method_type;
  bool is_property = false;
  classify_decorators(decorators, method_type, is_property);
  record.set_str<"method_type">(method_type);
  record.set_bool<"is_property">(is_property);

  py::Dict parameters = method_parameters(node);
  record.set<"parameters">(parameters);

  py::Ref returns = py::attr<"returns">(node);
  function::add_return_type_keys(record, returns);

  if (method_name == "__init__") {
    constructor_params.set<"parameters">(parameters);
    record_instance_attributes(node, instance_attributes);
  }

  body::add_body_facts(node, method_name, body::BodyRecord::method, record);

  // A second method with the same name in a class replaces the earlier record.
  methods.set(name, record);
}

}  // namespace ovra::classes
