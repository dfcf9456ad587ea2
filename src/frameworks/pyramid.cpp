// Placeholder until the section is built.
#include "frameworks/sections.hpp"

namespace ovra::frameworks {

void pyramid_section(const FunctionFacts&, py::Dict& record) { record.set_bool<"is_pyramid">(false); }

}  // namespace ovra::frameworks
