// Entries of the private companion module: the value conversion the command
// line writes its records with, and the payload steps for tests and benches.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "module/binding.hpp"
#include "native/native_functions.hpp"
#include "upload/json_value.hpp"
#include "upload/ordered_json.hpp"
#include "upload/payload.hpp"

namespace ovra::native {

namespace {

using upload::build_payload;
using upload::dump;
using upload::import_instructions;
using upload::JobPayload;
using upload::JobRequest;
using upload::Json;
using upload::ordered_json_bytes;
using upload::to_json;

py::Ref json_text(const Json& value) { return py::str(dump(value)); }

PyObject* to_json_text(PyObject*, PyObject* value) {
  return py::guarded([&]() -> py::Ref { return json_text(to_json(value)); });
}

const module::Signature<5, 1> kJobPayloadSignature{
    "job_payload",
    {"file_path", "method", "user_config", "dependency_content", "dependency_filename"},
    {{
        {"include_test_context", Py_False, "False"},
    }},
};

JobRequest job_request(const std::array<PyObject*, 6>& a, const std::array<const char*, 5>& names) {
  JobRequest job;
  job.file = module::to_path(a[0], names[0]);
  job.method = module::to_str(a[1], names[1]);
  if (a[2] != Py_None) job.user_config = a[2];
  job.dependency_content = module::to_optional_str(a[3], names[3]);
  job.dependency_filename = module::to_optional_str(a[4], names[4]);
  job.include_test_context = module::to_bool(a[5], kJobPayloadSignature.keyword_only[0].name);
  return job;
}

// to_ordered_json(value, indent, *, sort_sets=False, as_bytes=False)
PyObject* to_ordered_json_text(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> py::Ref {
    static const char* names[] = {"value", "indent", "sort_sets", "as_bytes", nullptr};
    PyObject *value = nullptr, *indent_arg = nullptr;
    int sort_sets = 0, as_bytes = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$pp:to_ordered_json", const_cast<char**>(names), &value,
                                     &indent_arg, &sort_sets, &as_bytes)) {
      py::raise();
    }
    if (!PyLong_Check(indent_arg)) py::raise(PyExc_TypeError, "argument 'indent': expected int");
    const long indent = PyLong_AsLong(indent_arg);
    if (indent == -1 && PyErr_Occurred()) py::raise();
    py::Ref bytes =
        ordered_json_bytes(value, indent < 0 ? -1 : static_cast<int>(std::min(indent, 16L)), sort_sets != 0);
    if (as_bytes) return bytes;
    return py::str({PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))});
  });
}

PyObject* job_payload(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    const auto& names = kJobPayloadSignature.names;
    JobPayload built = build_payload(job_request(kJobPayloadSignature.bind(args, nargs, kwnames), names));
    if (!built.error.empty()) return json_text({{"error", built.error}, {"success", false}});
    return json_text(built.payload);
  });
}

PyObject* import_instructions_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 3> names{"resolution", "method", "record"};
    auto a = module::bind("import_instructions", names, args, nargs, kwnames);
    std::string_view method = module::to_str(a[1], names[1]);
    if (!PyDict_Check(a[2])) py::raise(PyExc_TypeError, "argument 'record': expected dict");
    return json_text(import_instructions(to_json(a[0]), method, py::Dict::borrow_dict(a[2])));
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
      {"job_payload", module::fastcall<job_payload>(), module::kFast,
       "job_payload(file_path, method, user_config, dependency_content, dependency_filename, *, "
       "include_test_context=False)\n--\n\n"
       "The JSON text of the job payload that send_async_job_request would upload, or of the failure it "
       "would return instead."},
      {"import_instructions", module::fastcall<import_instructions_text>(), module::kFast,
       "import_instructions(resolution, method, record)\n--\n\n"
       "The JSON text of the import instructions built from an import resolution and a ModuleRecord."},
  };
}

}  // namespace ovra::native
