// The payload steps of job submission, without the upload, for tests and
// benches: the module `ovra_analyze._hooks`. Kept out of the command's
// companion module, which then loads without the machine fingerprint's
// libcrypto.
#include <array>
#include <string_view>

#include "analysis/driver.hpp"
#include "module/binding.hpp"
#include "upload/json_value.hpp"
#include "upload/payload.hpp"

namespace {

using namespace ovra;

// Serializes a Json value with upload::dump and returns the text as a Python str.
py::Ref json_text(const upload::Json& value) { return py::str(upload::dump(value)); }

// Five positional-or-keyword arguments plus the keyword-only `include_test_context`, whose default
// object is False. The bound array therefore has six slots, with the keyword-only one last.
const module::Signature<5, 1> kJobPayloadSignature{
    "job_payload",
    {"file_path", "method", "user_config", "dependency_content", "dependency_filename"},
    {{
        {"include_test_context", Py_False, "False"},
    }},
};

PyObject* job_payload(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    const auto& names = kJobPayloadSignature.names;
    const auto a = kJobPayloadSignature.bind(args, nargs, kwnames);
    upload::JobRequest job;
    job.file = module::to_path(a[0], names[0]);
    job.method = module::to_str(a[1], names[1]);
    // None leaves `user_config` at the JobRequest's default.
    if (a[2] != Py_None) job.user_config = a[2];
    job.dependency_content = module::to_optional_str(a[3], names[3]);
    job.dependency_filename = module::to_optional_str(a[4], names[4]);
    // `names` holds only the five positional names, so this error label comes from the
    // keyword-only table.
    job.include_test_context = module::to_bool(a[5], kJobPayloadSignature.keyword_only[0].name);
    upload::JobPayload built = upload::build_payload(job);
    // A build failure is returned, not raised: a non-empty error string gives `{"error": ...,
    // "success": false}` in place of the payload.
    if (!built.error.empty()) return json_text({{"error", built.error}, {"success", false}});
    return json_text(built.payload);
  });
}

PyObject* import_instructions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 4> names{"resolution", "method", "record", "file_path"};
    auto a = module::bind("import_instructions", names, args, nargs, kwnames);
    std::string_view method = module::to_str(a[1], names[1]);
    // The record's type is checked before the path is converted and the file is read and parsed.
    if (!PyDict_Check(a[2])) py::raise(PyExc_TypeError, "argument 'record': expected dict");
    const py::FsPath file = module::to_path(a[3], names[3]);
    // The file's own text, parsed; its record is the one given.
    const analysis::ParsedFile parsed = analysis::analyze_file_once(file);
    // The resolution is converted to Json, the record is passed as a borrowed dict, and the file's
    // bytes and parsed tree go with it.
    return json_text(upload::import_instructions(upload::to_json(a[0]), method, py::Dict::borrow_dict(a[2]),
                                                 file.bytes, parsed.tree));
  });
}

// Each docstring starts with a "name(args)\n--\n\n" line, the form CPython reads as the text
// signature. The null entry ends the table.
PyMethodDef kFunctions[] = {
    {"job_payload", module::fastcall<job_payload>(), module::kFast,
     "job_payload(file_path, method, user_config, dependency_content, dependency_filename, *, "
     "include_test_context=False)\n--\n\n"
     "The JSON text of the job payload that send_async_job_request would upload, or of the failure it "
     "would return instead."},
    {"import_instructions", module::fastcall<import_instructions>(), module::kFast,
     "import_instructions(resolution, method, record, file_path)\n--\n\n"
     "The JSON text of the import instructions built from an import resolution and a ModuleRecord for the "
     "file at file_path, whose text is parsed."},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares no per-module state.
PyModuleDef kHooksDef = {
    PyModuleDef_HEAD_INIT,
    "ovra_analyze._hooks",
    "Payload steps of job submission, for tests and benches",
    -1,
    kFunctions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The exported name must match the module's last name component, `_hooks`, for the import system
// to find it.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__hooks() {
  return PyModule_Create2(&kHooksDef, 1013);
}
