// Functions of the private companion module, gathered from each subsystem.
#pragma once

#include <vector>

#include "host/py.hpp"

namespace ovra::native {

// The entries over each subsystem, one file each in this folder.
std::vector<PyMethodDef> analysis_functions();
std::vector<PyMethodDef> upload_functions();
std::vector<PyMethodDef> project_functions();
std::vector<PyMethodDef> section_functions();
std::vector<PyMethodDef> context_functions();
std::vector<PyMethodDef> routes_functions();
std::vector<PyMethodDef> tree_functions();
std::vector<PyMethodDef> codec_functions();
std::vector<PyMethodDef> stamp_functions();
std::vector<PyMethodDef> memory_functions();

// All entries, ending with the null sentinel.
std::vector<PyMethodDef> function_table();

}  // namespace ovra::native
