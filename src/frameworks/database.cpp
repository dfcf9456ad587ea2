// Placeholder until the section is built.
#include "frameworks/sections.hpp"

namespace ovra::frameworks {

void database_section(const FunctionFacts&, py::Dict& record) { record.set_bool<"is_database">(false); }

}  // namespace ovra::frameworks
