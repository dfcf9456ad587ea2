/*
 * Builds the record of one function definition node and stores it in a caller's dict under the
 * function's name. analyze_function fills the record in a fixed order: name, line, docstring and
 * async flag, then the decorator records, the parameters, the return-type keys and the body facts.
 * The two summaries come next because they read those keys back from the record. Last, the
 * framework sections receive the decorator names that decorator_records collected alongside the
 * records.
 */
#include "function/function.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "body/body.hpp"
#include "common/naming.hpp"
#include "common/text_match.hpp"
#include "frameworks/sections.hpp"
#include "function/parameters.hpp"
#include "function/summaries.hpp"
#include "host/kinds.hpp"
#include "types/types.hpp"

namespace ovra::function {

namespace {

// Decorator names that come with Python itself (equals).
constexpr std::array<std::string_view, 9> kBuiltinDecorators{
    "property",  "staticmethod", "classmethod", "cached_property", "abstractmethod",
    "dataclass", "lru_cache",    "wraps",       "singledispatch",
};

// One DecoratorRecord per element of `decorator_list`, in source order; their
// names are kept for the framework sections.
py::List decorator_records(py::Handle node, std::vector<std::string>& names) {
  py::List records = py::List::make();
  py::Ref decorators = py::attr<"decorator_list">(node);
  // A missing or non-list `decorator_list` gives an empty list and leaves `names` untouched.
  if (!py::is_list(decorators)) return records;
  for (py::Handle decorator : py::items(decorators)) {
    py::Dict record = py::Dict::make();
    // The name is appended to `names` first and the record reads it from there, so the record and
    // the framework facts see the same text.
    std::string& name = names.emplace_back(common::decorator_name(decorator));
    record.set_str<"name">(name);
    record.set_bool<"is_builtin">(match::equals_any(name, kBuiltinDecorators));
    // Only a call form counts as having arguments: `@lru_cache(maxsize=2)` gives has_args true,
    // num_args 0 and num_kwargs 1, while `@property` gives has_args false and no count keys.
    const bool call = kind_of(decorator) == Kind::Call;
    record.set_bool<"has_args">(call);
    if (call) {
      // Argument counts are optional facts: an unreadable list leaves the key out.
      if (py::Ref args = py::opt_attr<"args">(decorator); args && py::is_list(args)) {
        record.set_int<"num_args">(PyList_GET_SIZE(args.get()));
      }
      if (py::Ref keywords = py::opt_attr<"keywords">(decorator); keywords && py::is_list(keywords)) {
        record.set_int<"num_kwargs">(PyList_GET_SIZE(keywords.get()));
      }
    }
    records.append(record);
  }
  return records;
}

// Keys of a function record with a return annotation and one framework record.
constexpr Py_ssize_t kFunctionKeys = 55;

}  // namespace

void add_return_type_keys(py::Dict& record, py::Handle returns) {
  // A function without a return annotation gets none of the return keys.
  if (returns.is_none()) return;
  const std::string text = types::annotation_to_text(returns);
  record.set_str<"return_type">(text);
  record.set<"return_type_analysis">(types::analyze_type_text(text));
  const bool optional = types::is_optional(text);
  record.set_bool<"return_is_optional">(optional);
  if (optional) record.set_str<"return_base_type">(types::unwrap_optional(text));
  types::set_type_predicates<"return_is_generic", "return_is_union", "return_is_literal", "return_is_protocol",
                             "return_is_callable">(record, text);
}

void analyze_function(py::Handle node, py::Dict& functions, const frameworks::routes::ModuleBindings* bindings) {
  // The size is only a starting hint; a record with more keys still grows.
  py::Dict record = py::Dict::presized(kFunctionKeys);

  py::Ref name = py::require_str(py::attr<"name">(node), "function name");
  // The view points into the UTF-8 text of `name`, which is held until the record is stored, so
  // the view stays valid for the body and framework steps.
  const std::string_view function_name = py::utf8(name);
  record.set<"name">(name);
  record.set<"line_number">(py::attr<"lineno">(node));
  record.set<"docstring">(common::docstring_of(node));
  const bool is_async = kind_of(node) == Kind::AsyncFunctionDef;
  record.set_bool<"is_async">(is_async);

  std::vector<std::string> decorator_names;
  py::List decorators = decorator_records(node, decorator_names);
  record.set<"decorators">(decorators);
  record.set<"parameters">(analyze_parameters(node));
  add_return_type_keys(record, py::attr<"returns">(node));

  // The body kind follows the node kind read above, so a coroutine's body is judged as async.
  body::add_body_facts(node, function_name, is_async ? body::BodyRecord::async_function : body::BodyRecord::function,
                       record);

  // Both summaries read the parameter, return and body keys, so they must stay after the steps
  // that write those keys.
  record.set<"docstring_parity">(docstring_parity(record));
  record.set<"type_summary">(type_usage_summary(record));

  // The decorator names are moved into the facts and not read again here.
  const frameworks::FunctionFacts facts(node, function_name, is_async, std::move(decorator_names), bindings);
  frameworks::run_sections(facts, record);

  // The function's name is the key, so a later definition with the same name in the same dict
  // replaces the earlier record.
  functions.set(name, record);
}

}  // namespace ovra::function
