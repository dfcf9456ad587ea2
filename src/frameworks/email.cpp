// Placeholder until the section is built.
#include "frameworks/sections.hpp"

namespace ovra::frameworks {

void email_section(const FunctionFacts&, py::Dict& record) { record.set_bool<"is_email">(false); }

}  // namespace ovra::frameworks
