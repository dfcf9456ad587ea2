// Placeholder until the section is built.
#include "frameworks/sections.hpp"

namespace ovra::frameworks {

void sanic_first_section(const FunctionFacts&, py::Dict& record) { record.set_bool<"is_sanic">(false); }

void sanic_second_section(const FunctionFacts&, py::Dict& record) { record.set_bool<"is_sanic">(false); }

}  // namespace ovra::frameworks
