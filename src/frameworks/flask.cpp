// Placeholder until the section is built.
#include "frameworks/sections.hpp"

namespace ovra::frameworks {

void flask_section(const FunctionFacts&, py::Dict& record) { record.set_bool<"is_flask">(false); }

}  // namespace ovra::frameworks
