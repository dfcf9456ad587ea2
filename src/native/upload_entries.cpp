// Entries of the private companion module: the value conversion the command
// line writes its records with.
#include <algorithm>
#include <vector>

#include "module/binding.hpp"
#include "native/native_functions.hpp"
#include "upload/json_value.hpp"
#include "upload/ordered_json.hpp"

namespace ovra::native {

namespace {

PyObject* to_json_text(PyObject*, PyObject* value) {
  // The value is converted to a JSON value, dumped to text, and returned as a str.
  return py::guarded([&]() -> py::Ref { return py::str(upload::dump(upload::to_json(value))); });
}

// to_ordered_json(value, indent, *, sort_sets=False, as_bytes=False)
PyObject* to_ordered_json_text(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> py::Ref {
    static const char* names[] = {"value", "indent", "sort_sets", "as_bytes", nullptr};
    PyObject *value = nullptr, *indent_arg = nullptr;
    int sort_sets = 0, as_bytes = 0;
    // "$pp" makes sort_sets and as_bytes keyword-only and turns each into 0 or 1 by truthiness.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$pp:to_ordered_json", const_cast<char**>(names), &value,
                                     &indent_arg, &sort_sets, &as_bytes)) {
      py::raise();
    }
    // bool passes this check as an int subclass, so True gives an indent of 1.
    if (!PyLong_Check(indent_arg)) py::raise(PyExc_TypeError, "argument 'indent': expected int");
    const long indent = PyLong_AsLong(indent_arg);
    if (indent == -1 && PyErr_Occurred()) py::raise();
    py::Ref bytes =
        upload::ordered_json_bytes(value, indent < 0 ? -1 : static_cast<int>(std::min(indent, 16L)), sort_sets != 0);
    if (as_bytes) return bytes;
    // The same bytes are decoded into a str when as_bytes is false.
    return py::str({PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))});
  });
}

}  // namespace

std::vector<PyMethodDef> upload_functions() {
  return {
      {"to_json", to_json_text, METH_O,
       "to_json(value)\n--\n\nThe compact JSON text of any value, as job payloads write it."},
      {"to_ordered_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_ordered_json_text)),
       METH_VARARGS | METH_KEYWORDS,
       "to_ordered_json(value, indent, *, sort_sets=False, as_bytes=False)\n--\n\n"
       "The JSON text of any value by the same rules, dicts with str keys in their own key order; "
       "indented by `indent` spaces, compact when it is negative. With sort_sets, the elements of "
       "each set are written in the order of their JSON text, whatever the hash seed; with as_bytes, "
       "the text comes as UTF-8 bytes."},
  };
}

}  // namespace ovra::native
