#include "upload/submit.hpp"

#include "upload/compress.hpp"
#include "upload/http_client.hpp"
#include "upload/response.hpp"

namespace ovra::upload {

namespace {

constexpr int kCompressionLevel = 6;

// Longest wait on the network between two checks for a pending signal.
constexpr int kSignalCheckMs = 100;

// Lets other Python threads run for its lifetime. The upload's only release
// of the interpreter lock: nothing inside touches a Python object.
class UnlockedInterpreter {
 public:
  UnlockedInterpreter() : state_(PyEval_SaveThread()) {}
  ~UnlockedInterpreter() { PyEval_RestoreThread(state_); }
  UnlockedInterpreter(const UnlockedInterpreter&) = delete;
  UnlockedInterpreter& operator=(const UnlockedInterpreter&) = delete;

 private:
  PyThreadState* state_;
};

HttpOutcome& run(Transfer& transfer) {
  for (;;) {
    bool finished = false;
    {
      UnlockedInterpreter unlocked;
      finished = transfer.pump(kSignalCheckMs);
    }
    if (finished) return transfer.outcome();
    if (PyErr_CheckSignals() < 0) py::raise();
  }
}

py::Dict answer(bool success, const std::string& text) {
  py::Dict result = py::Dict::make();
  result.set_bool<"success">(success);
  if (success) {
    result.set_str<"job_id">(text);
  } else {
    result.set_str<"error">(text);
  }
  return result;
}

}  // namespace

py::Dict submit_payload(const std::string& submit_url, std::map<std::string, std::string> headers,
                        const Json& payload) {
  // A Ctrl-C that arrived while the payload was built stops it before anything is sent.
  if (PyErr_CheckSignals() < 0) py::raise();
  const std::string json = dump(payload);
  HttpRuntime runtime;
  if (!runtime.error().empty()) return answer(false, "Failed to create runtime: " + runtime.error());
  const Compressed body = zlib_compress(json, kCompressionLevel);
  if (!body.error.empty()) return answer(false, body.error);
  headers["Content-Encoding"] = "deflate";
  headers["Content-Type"] = "application/gzip";

  Transfer transfer(runtime, submit_url, Headers(headers.begin(), headers.end()), body.data);
  const HttpOutcome& outcome = run(transfer);
  if (outcome.status != 0 && !is_success_status(outcome.status)) return answer(false, "HTTP error: " + status_text(outcome.status));
  if (!outcome.failure.empty()) return answer(false, outcome.failure);
  std::string text, error;
  if (!decode_body(outcome.body, outcome.content_type, text, error)) {
    return answer(false, "Failed to read response: " + error);
  }
  const JobAnswer job = read_job_id(text);
  return answer(job.success, job.text);
}

}  // namespace ovra::upload
