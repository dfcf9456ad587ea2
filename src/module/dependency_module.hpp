// The dependency module `ovra_python.cli`: what the project around the
// current job (else the working directory) declares it depends on.
#pragma once

#include "host/py.hpp"

namespace ovra::module {

// Creates the submodule, registers it in sys.modules as "ovra_python.cli"
// and sets it as `package.cli`.
void add_dependency_module(PyObject* package);

}  // namespace ovra::module
