// The framework sections of a function record, named in one table. Each
// section's builder reads the function's facts (and, for the keys that
// decorator arguments and body calls fill, the inputs gathered once per
// function) and gives the section's record when the section fires, nothing
// otherwise; the record (when given) and then the flag are stored under the
// entry's keys, in table order.
//
// Every section file starts with the same header: what it detects, its flag
// and record, and one example. Builders are named `<section>_record`, the
// state they fill `<Section>State`, and they declare their record once, key
// by key (record_keys.hpp).
#pragma once

#include <array>
#include <string_view>

#include "common/rules.hpp"
#include "frameworks/derived/arguments.hpp"
#include "frameworks/facts.hpp"
#include "host/py.hpp"

namespace ovra::frameworks {

// Sections speak the rule vocabulary.
using namespace rules;

// A record key: its text and its interned str.
struct Key {
  std::string_view text;
  PyObject* (*interned)();
};

template <py::Name N>
constexpr Key key() {
  return {N.view(), &py::interned<N>};
}

struct Section {
  Key flag;
  Key info;
  // The record, or empty when the section does not fire.
  py::Ref (*run)(const FunctionFacts& facts, derived::Inputs& in);
};

py::Ref flask_record(const FunctionFacts& facts, derived::Inputs& in);          // flask.cpp
py::Ref fastapi_record(const FunctionFacts& facts, derived::Inputs& in);        // fastapi.cpp
py::Ref sanic_route_record(const FunctionFacts& facts, derived::Inputs& in);    // sanic.cpp
py::Ref django_record(const FunctionFacts& facts, derived::Inputs& in);         // django.cpp
py::Ref database_record(const FunctionFacts& facts, derived::Inputs& in);       // database.cpp
py::Ref job_record(const FunctionFacts& facts, derived::Inputs& in);            // jobs.cpp
py::Ref email_record(const FunctionFacts& facts, derived::Inputs& in);          // email.cpp
py::Ref tornado_record(const FunctionFacts& facts, derived::Inputs& in);        // tornado.cpp
py::Ref sanic_handler_record(const FunctionFacts& facts, derived::Inputs& in);  // sanic.cpp
py::Ref pyramid_record(const FunctionFacts& facts, derived::Inputs& in);        // pyramid.cpp
py::Ref tensorflow_record(const FunctionFacts& facts, derived::Inputs& in);     // machine_learning.cpp
py::Ref pytorch_record(const FunctionFacts& facts, derived::Inputs& in);        // machine_learning.cpp
py::Ref sklearn_record(const FunctionFacts& facts, derived::Inputs& in);        // machine_learning.cpp
py::Ref transformers_record(const FunctionFacts& facts, derived::Inputs& in);   // machine_learning.cpp
py::Ref mltracking_record(const FunctionFacts& facts, derived::Inputs& in);     // machine_learning.cpp

// The order in which a function record runs them. The second Sanic section
// stores `is_sanic` again, in place: when only it fires, `sanic_info` lands
// after `is_tornado`; when only the first fires, `is_sanic` ends false.
inline constexpr std::array<Section, 15> kSections{{
    {key<"is_flask">(), key<"flask_info">(), flask_record},
    {key<"is_fastapi">(), key<"fastapi_info">(), fastapi_record},
    {key<"is_sanic">(), key<"sanic_info">(), sanic_route_record},
    {key<"is_django">(), key<"django_info">(), django_record},
    {key<"is_database">(), key<"database_info">(), database_record},
    {key<"is_job">(), key<"job_info">(), job_record},
    {key<"is_email">(), key<"email_info">(), email_record},
    {key<"is_tornado">(), key<"tornado_info">(), tornado_record},
    {key<"is_sanic">(), key<"sanic_info">(), sanic_handler_record},
    {key<"is_pyramid">(), key<"pyramid_info">(), pyramid_record},
    {key<"is_tensorflow">(), key<"tensorflow_info">(), tensorflow_record},
    {key<"is_pytorch">(), key<"pytorch_info">(), pytorch_record},
    {key<"is_sklearn">(), key<"sklearn_info">(), sklearn_record},
    {key<"is_transformers">(), key<"transformers_info">(), transformers_record},
    {key<"is_mltracking">(), key<"mltracking_info">(), mltracking_record},
}};

// Runs every section on the function and stores its record and flag.
void run_sections(const FunctionFacts& facts, py::Dict& record);

}  // namespace ovra::frameworks
