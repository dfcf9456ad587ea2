// Functions of the private companion module, gathered from each subsystem.
#pragma once

#include <vector>

#include "host/py.hpp"

namespace ovra::native {

// Each subsystem contributes its entries through a function of its own
// (declared here, defined next to the code it exposes).
std::vector<PyMethodDef> upload_functions();
std::vector<PyMethodDef> project_functions();
std::vector<PyMethodDef> context_functions();
std::vector<PyMethodDef> routes_functions();

// All entries, ending with the null sentinel.
std::vector<PyMethodDef> function_table();

}  // namespace ovra::native
