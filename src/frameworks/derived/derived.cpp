/*
 * Fills the derived keys of a function record by running each framework's filler on its info
 * record. All fillers share one Inputs, so decorators and deep calls are gathered at most once per
 * function. A record that lacks an info key, or whose value is no dict, is skipped. Class records
 * get only the Django filling.
 */
#include "frameworks/derived/derived.hpp"

#include "frameworks/derived/fillers.hpp"

namespace ovra::frameworks {

namespace {

using Filler = void (*)(derived::Inputs& in, py::Dict& info);

// Fills the info record K when the record holds one.
template <py::Name K>
void fill_present(py::Dict& record, derived::Inputs& in, Filler filler) {
  py::Handle info = record.find<K>();
  if (!py::is_dict(info)) return;
  // Borrowed, so the filler writes into the record's own dict.
  py::Dict dict = py::Dict::borrow_dict(info);
  filler(in, dict);
}

}  // namespace

void fill_derived_keys(const FunctionFacts& facts, py::Dict& record) {
  derived::Inputs in(facts);
  fill_present<"flask_info">(record, in, derived::fill_flask);
  fill_present<"fastapi_info">(record, in, derived::fill_fastapi);
  fill_present<"sanic_info">(record, in, derived::fill_sanic);
  fill_present<"pyramid_info">(record, in, derived::fill_pyramid);
  fill_present<"django_info">(record, in, derived::fill_django_function);
  fill_present<"job_info">(record, in, derived::fill_job);
  fill_present<"database_info">(record, in, derived::fill_database);
  fill_present<"tensorflow_info">(record, in, derived::fill_tensorflow);
  fill_present<"pytorch_info">(record, in, derived::fill_pytorch);
  fill_present<"sklearn_info">(record, in, derived::fill_sklearn);
  fill_present<"transformers_info">(record, in, derived::fill_transformers);
}

void fill_derived_class_keys(py::Handle class_node, py::Dict& django_info) {
  derived::fill_django_class(class_node, django_info);
}

}  // namespace ovra::frameworks
