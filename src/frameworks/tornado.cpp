// Placeholder until the section is built.
#include "frameworks/sections.hpp"

namespace ovra::frameworks {

void tornado_section(const FunctionFacts&, py::Dict& record) { record.set_bool<"is_tornado">(false); }

}  // namespace ovra::frameworks
