// One HTTP POST driven by libcurl's multi interface: the request, the handle
// that moves it on, and what came back. No policy lives here (deadlines,
// retries, what a status means, whether to stop): the caller's loop decides,
// calling `step` until it returns true. Nothing here touches Python.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string url;
  Headers headers;  // sent in this order, after checking that HTTP allows them
  std::string body;
  std::optional<std::string> proxy;  // none: from the environment; "": a direct connection
  bool verify = true;                // TLS certificates and host names, also of an HTTPS proxy
  std::size_t body_limit = 0;        // largest response body kept; 0: the body is read and discarded
};

// The exchange as far as it went.
struct Outcome {
  bool complete = false;        // the whole answer was received
  bool no_client = false;       // libcurl could not be set up (global state, multi handle)
  long status = 0;              // the final status once its header block ended, else 0
  std::string content_type;     // the answer's Content-Type, when any
  std::string body;             // kept up to the body limit
  bool body_too_large = false;  // the body passed the limit: the exchange stopped there
  std::string error;            // why it did not complete; empty when complete
};

inline bool is_success_status(long status) { return status >= 200 && status <= 299; }

// Why HTTP does not allow this header (never quoting its value); empty when it does.
std::string header_problem(std::string_view name, std::string_view value);

// libcurl's global set-up, done once per process; CURLE_OK when it worked.
CURLcode global_init();

struct CurlMultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlEasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct CurlListCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The handle of one request. A request that cannot be set up is finished at
// once, its outcome saying why.
class Exchange {
 public:
  explicit Exchange(Request request);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Moves the exchange on, waiting at most `wait_ms` for network activity
  // (or until `wake`). True once it has finished: `outcome` is then final.
  bool step(int wait_ms);
  // Cuts the wait of a `step` short. Safe from any thread while the exchange lives.
  void wake();
  const Outcome& outcome() const { return outcome_; }

  // Filled by the response callbacks.
  struct Reception {
    long status = 0;            // status of the header block being read
    bool headers_done = false;  // a final (non-1xx) header block ended
    std::size_t limit = 0;
    bool too_large = false;
    bool out_of_memory = false;
    std::string body;
  };

 private:
  void fail(std::string error);
  void finish(CURLcode code);
  std::string describe(CURLcode code) const;

  Request request_;  // its texts outlive the handle using them
  std::unique_ptr<CURLM, CurlMultiCleanup> multi_;
  std::unique_ptr<curl_slist, CurlListCleanup> header_list_;
  std::unique_ptr<CURL, CurlEasyCleanup> easy_;
  bool attached_ = false;
  bool finished_ = false;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Reception reception_;
  Outcome outcome_;
};

}  // namespace ovra::http
