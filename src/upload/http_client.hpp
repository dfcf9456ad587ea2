// One HTTP POST driven by libcurl's multi interface. Nothing here touches
// Python: the caller decides where the transfer waits and whether to stop.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::upload {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The exchange as far as it went.
struct HttpOutcome {
  long status = 0;           // the final status once its headers were received, else 0
  std::string content_type;  // the response's Content-Type, when any
  std::string body;
  std::string failure;  // "Request failed: ..." or "Failed to read response: ..."; empty when complete
};

inline bool is_success_status(long status) { return status >= 200 && status <= 299; }

// Largest response body read.
inline constexpr std::size_t kMaxResponseBody = 16 * 1024 * 1024;

struct CurlMultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlEasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct CurlListCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The per-call I/O runtime: a multi handle that drives one transfer.
class HttpRuntime {
 public:
  HttpRuntime();
  // Empty when the runtime works; otherwise why it could not be created.
  const std::string& error() const { return error_; }
  CURLM* handle() const { return multi_.get(); }

 private:
  std::unique_ptr<CURLM, CurlMultiCleanup> multi_;
  std::string error_;
};

// A POST of `body` with `headers`, in the order given. Header names and values
// are checked first: one that HTTP does not allow fails the transfer before
// anything is sent.
class Transfer {
 public:
  Transfer(HttpRuntime& runtime, const std::string& url, const Headers& headers, const std::string& body);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Moves the transfer on, waiting at most `wait_ms` for network activity.
  // True once it has finished (then `outcome` is final).
  bool pump(int wait_ms);
  HttpOutcome& outcome() { return outcome_; }

  // Filled by the response callbacks.
  struct Reception {
    long status = 0;             // status of the header block being read
    bool headers_done = false;   // a final (non-1xx) header block ended
    bool too_large = false;
    bool out_of_memory = false;
    std::string body;
  };

 private:
  void fail(std::string text);
  void finish(CURLcode code);
  std::string describe(CURLcode code) const;

  CURLM* multi_;
  std::unique_ptr<curl_slist, CurlListCleanup> header_list_;  // outlives the handle using it
  std::unique_ptr<CURL, CurlEasyCleanup> easy_;
  bool attached_ = false;
  bool finished_ = false;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Reception reception_;
  HttpOutcome outcome_;
};

// Why HTTP does not allow this header (never quoting its value); empty when it does.
std::string header_problem(std::string_view name, std::string_view value);

}  // namespace ovra::upload
