// The framework sections of a function record. Each reads the function's
// facts and stores its flag into the record, preceded by its info record
// when it fires. They run once each, in the order of `kSections`.
#pragma once

#include <array>

#include "common/rules.hpp"
#include "frameworks/facts.hpp"
#include "host/py.hpp"

namespace ovra::frameworks {

// Sections speak the rule vocabulary.
using namespace rules;

using Section = void (*)(const FunctionFacts& facts, py::Dict& record);

void flask_section(const FunctionFacts& facts, py::Dict& record);         // flask.cpp
void fastapi_section(const FunctionFacts& facts, py::Dict& record);       // fastapi.cpp
void sanic_first_section(const FunctionFacts& facts, py::Dict& record);   // sanic.cpp
void django_section(const FunctionFacts& facts, py::Dict& record);        // django.cpp
void database_section(const FunctionFacts& facts, py::Dict& record);      // database.cpp
void job_section(const FunctionFacts& facts, py::Dict& record);           // jobs.cpp
void email_section(const FunctionFacts& facts, py::Dict& record);         // email.cpp
void tornado_section(const FunctionFacts& facts, py::Dict& record);       // tornado.cpp
void sanic_second_section(const FunctionFacts& facts, py::Dict& record);  // sanic.cpp
void pyramid_section(const FunctionFacts& facts, py::Dict& record);       // pyramid.cpp
void tensorflow_section(const FunctionFacts& facts, py::Dict& record);    // machine_learning.cpp
void pytorch_section(const FunctionFacts& facts, py::Dict& record);       // machine_learning.cpp
void sklearn_section(const FunctionFacts& facts, py::Dict& record);       // machine_learning.cpp
void transformers_section(const FunctionFacts& facts, py::Dict& record);  // machine_learning.cpp
void mltracking_section(const FunctionFacts& facts, py::Dict& record);    // machine_learning.cpp

// The order in which a function record runs them. The second Sanic section
// rewrites `is_sanic` in place; when only it fires, `sanic_info` lands after
// `is_tornado`.
inline constexpr std::array<Section, 15> kSections{
    flask_section,   fastapi_section,      sanic_first_section, django_section,     database_section,
    job_section,     email_section,        tornado_section,     sanic_second_section, pyramid_section,
    tensorflow_section, pytorch_section,   sklearn_section,     transformers_section, mltracking_section,
};

}  // namespace ovra::frameworks
