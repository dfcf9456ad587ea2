// The private companion module `ovra_analyze._native`: the command line's
// access to the shared C++ code (value conversion) and hooks the tests use.
// It is not part of `ovra_python`'s public surface.
#include <vector>

#include "host/py.hpp"
#include "native/native_functions.hpp"

namespace {

PyModuleDef kNativeDef = {
    PyModuleDef_HEAD_INIT,
    "ovra_analyze._native",
    "Private helpers of the ovra-analyze command",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
  static std::vector<PyMethodDef> table = ovra::native::function_table();
  kNativeDef.m_methods = table.data();
  return PyModule_Create2(&kNativeDef, 1013);
}
