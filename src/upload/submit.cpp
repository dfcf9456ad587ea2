#include "upload/submit.hpp"

#include <strings.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "host/gil.hpp"
#include "http/exchange.hpp"
#include "upload/compress.hpp"
#include "upload/response.hpp"

namespace ovra::upload {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCompressionLevel = 6;

// Largest response body read.
constexpr std::size_t kMaxResponseBody = 16 * 1024 * 1024;

// Longest wait on the network between two checks for a pending signal.
constexpr int kSignalCheckMs = 100;

// A time-out beyond this many seconds (about 30 years) sets no deadline.
constexpr double kLongestTimeout = 1e9;

constexpr std::array<std::string_view, 2> kSchemes{"http://", "https://"};

// Headers the client writes itself: a caller's value would misframe the request.
constexpr std::array<std::string_view, 4> kFramingHeaders{"Content-Length", "Transfer-Encoding", "Host", "Connection"};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ignoring_case(a, b);
}

// Why the request is refused before anything is sent; empty when it is not.
std::string request_problem(const std::string& url, const std::map<std::string, std::string>& headers) {
  bool known_scheme = false;
  for (std::string_view scheme : kSchemes) known_scheme = known_scheme || starts_with_ignoring_case(url, scheme);
  if (!known_scheme) return "Request failed: the URL must start with http:// or https://";
  for (const auto& [name, value] : headers) {
    for (std::string_view framing : kFramingHeaders) {
      if (equals_ignoring_case(name, framing)) {
        return "Request failed: the header '" + std::string(framing) + "' is set by the client and cannot be given";
      }
    }
  }
  return {};
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Drives the exchange to its end; false when `deadline` passed first (the
// exchange is then abandoned).
bool run(http::Exchange& exchange, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int wait_ms = kSignalCheckMs;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
    }
    bool finished = false;
    {
      py::WithoutGil unlocked;  // the upload's only release of the interpreter lock
      finished = exchange.step(wait_ms);
    }
    if (finished) return true;
    if (PyErr_CheckSignals() < 0) py::raise();
  }
}

// Why an exchange that ended without an error status failed; empty when it completed.
std::string failure_of(const http::Outcome& outcome) {
  if (outcome.complete) return {};
  if (outcome.no_client) return "Failed to create runtime: " + outcome.error;
  if (outcome.status == 0) return "Request failed: " + outcome.error;
  if (outcome.body_too_large) return "Failed to read response: the response body is larger than 16 MiB";
  return "Failed to read response: " + outcome.error;
}

py::Dict answer(bool success, const std::string& text) {
  // Server text may end in a cut UTF-8 sequence (a parser's "last read"):
  // such bytes become U+FFFD instead of failing the call.
  py::Ref value = py::Ref::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  py::Dict result = py::Dict::make();
  result.set_bool<"success">(success);
  if (success) {
    result.set<"job_id">(value);
  } else {
    result.set<"error">(value);
  }
  return result;
}

// Posts the payload and reads the job id from the answer.
py::Dict post(const std::string& submit_url, std::map<std::string, std::string> headers, const Json& payload,
              std::optional<double> timeout) {
  // A Ctrl-C that arrived while the payload was built stops it before anything is sent.
  if (PyErr_CheckSignals() < 0) py::raise();
  std::optional<Clock::time_point> deadline;
  if (timeout && *timeout < kLongestTimeout) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout));
  }
  const std::string json = dump(payload);
  Compressed body = zlib_compress(json, kCompressionLevel);
  if (!body.error.empty()) return answer(false, body.error);
  headers["Content-Encoding"] = "deflate";
  headers["Content-Type"] = "application/gzip";

  http::Request request;
  request.url = submit_url;
  request.headers.assign(headers.begin(), headers.end());
  request.body = std::move(body.data);
  request.body_limit = kMaxResponseBody;
  http::Exchange exchange(std::move(request));
  if (!run(exchange, deadline)) {
    return answer(false, "Request failed: timed out after " + seconds_text(*timeout) + " seconds");
  }
  const http::Outcome& outcome = exchange.outcome();
  if (outcome.status != 0 && !http::is_success_status(outcome.status)) {
    return answer(false, "HTTP error: " + status_text(outcome.status));
  }
  if (std::string failure = failure_of(outcome); !failure.empty()) return answer(false, failure);
  std::string text, error;
  if (!decode_body(outcome.body, outcome.content_type, text, error)) {
    return answer(false, "Failed to read response: " + error);
  }
  const JobAnswer job = read_job_id(text);
  return answer(job.success, job.text);
}

}  // namespace

py::Dict submit_job(const std::string& submit_url, std::map<std::string, std::string> headers, const JobRequest& job,
                    std::optional<double> timeout) {
  if (std::string problem = request_problem(submit_url, headers); !problem.empty()) return answer(false, problem);
  JobPayload built = build_payload(job);
  if (!built.error.empty()) return answer(false, built.error);
  return post(submit_url, std::move(headers), built.payload, timeout);
}

}  // namespace ovra::upload
