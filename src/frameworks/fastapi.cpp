// Placeholder until the section is built.
#include "frameworks/sections.hpp"

namespace ovra::frameworks {

void fastapi_section(const FunctionFacts&, py::Dict& record) { record.set_bool<"is_fastapi">(false); }

}  // namespace ovra::frameworks
