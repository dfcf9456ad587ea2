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

namespace ovra::upload {

namespace {

// Flags for the entries wrapped by module::fastcall: the arguments arrive as a C array plus a
// tuple of keyword names, and module::bind or the Signature's bind turns them into one slot per
// parameter, in signature order.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Every entry returns its result as a Python str of dump's text, never as a Json.
py::Ref json_text(const Json& value) { return py::str(dump(value)); }

// A METH_O entry, so the one argument arrives directly as `value`, with no binding step; the
// conversion runs inside py::guarded like the other entries.
PyObject* to_json_text(PyObject*, PyObject* value) {
  return py::guarded([&]() -> py::Ref { return json_text(to_json(value)); });
}

// Five parameters, positional or keyword, then one keyword-only parameter whose default is
// Py_False; the text "False" is what the signature shows. bind yields six slots, the keyword-only
// one last.
const module::Signature<5, 1> kJobPayloadSignature{
    "job_payload",
    {"file_path", "method", "user_config", "dependency_content", "dependency_filename"},
    {{
        {"include_test_context", Py_False, "False"},
    }},
};

// `names` covers only the five leading parameters and gives each conversion its name for error
// messages. A None user_config leaves job.user_config unset, so user_config() later starts from an
// empty object.
JobRequest job_request(const std::array<PyObject*, 6>& a, const std::array<const char*, 5>& names) {
  JobRequest job;
  job.file = module::to_path(a[0], names[0]);
  job.method = module::to_str(a[1], names[1]);
  if (a[2] != Py_None) job.user_config = a[2];
  job.dependency_content = module::to_optional_str(a[3], names[3]);
  job.dependency_filename = module::to_optional_str(a[4], names[4]);
  // The keyword-only name comes from the signature itself, because `names` stops at five.
  job.include_test_context = module::to_bool(a[5], kJobPayloadSignature.keyword_only[0].name);
  return job;
}

// `indent` must pass PyLong_Check, so a bool is accepted too (True counts as 1).
PyObject* to_ordered_json_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> names{"value", "indent"};
    auto a = module::bind("to_ordered_json", names, args, nargs, kwnames);
    if (!PyLong_Check(a[1])) py::raise(PyExc_TypeError, "argument 'indent': expected int");
    const long indent = PyLong_AsLong(a[1]);
    // -1 alone is a valid indent; only -1 with an error set, such as an OverflowError for an int
    // beyond a C long, is a failure.
    if (indent == -1 && PyErr_Occurred()) py::raise();
    // Every negative indent becomes -1 (compact), and large indents are capped at 16: indent=-5
    // gives -1, indent=4 stays 4, indent=100 gives 16.
    std::string text = ordered_json_text(a[0], indent < 0 ? -1 : static_cast<int>(std::min(indent, 16L)));
    return py::str(text);
  });
}

// An analysis failure is not raised. It comes back as the JSON text of an object holding `error`
// and `success` false, so callers get text in both cases.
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
    // The record must pass PyDict_Check before it is borrowed as a py::Dict; the resolution may be
    // any value that to_json converts.
    if (!PyDict_Check(a[2])) py::raise(PyExc_TypeError, "argument 'record': expected dict");
    return json_text(import_instructions(to_json(a[0]), method, py::Dict::borrow_dict(a[2])));
  });
}

}  // namespace

}  // namespace ovra::upload

namespace ovra::native {

// Each docstring starts with "name(signature)\n--\n\n", the form CPython reads as the function's
// text signature.
std::vector<PyMethodDef> upload_functions() {
  using namespace ovra::upload;
  return {
      {"to_json", to_json_text, METH_O,
       "to_json(value)\n--\n\nThe compact JSON text of any value, as job payloads write it."},
      {"to_ordered_json", module::fastcall<to_ordered_json_text>(), kFast,
       "to_ordered_json(value, indent)\n--\n\n"
       "The JSON text of any value by the same rules, dicts with str keys in their own key order; "
       "indented by `indent` spaces, compact when it is negative."},
      {"job_payload", module::fastcall<job_payload>(), kFast,
       "job_payload(file_path, method, user_config, dependency_content, dependency_filename, *, "
       "include_test_context=False)\n--\n\n"
       "The JSON text of the job payload that send_async_job_request would upload, or of the failure it "
       "would return instead."},
      {"import_instructions", module::fastcall<import_instructions_text>(), kFast,
       "import_instructions(resolution, method, record)\n--\n\n"
       "The JSON text of the import instructions built from an import resolution and a ModuleRecord."},
  };
}

}  // namespace ovra::native
