/*
 * Sends one HTTP POST through libcurl's multi interface and gathers what comes back. The
 * constructor checks the headers and URL, builds the easy handle with its options and attaches it
 * to a multi handle; any setup failure marks the exchange finished with an error and no transfer.
 * The caller then calls `step` repeatedly: each call runs libcurl, which feeds `on_header` and
 * `on_body` into the shared `Reception`, and when the transfer ends, `finish` moves that reception
 * into the `Outcome`. `wake` can interrupt the poll inside `step`.
 */
#include "http/exchange.hpp"

#include <strings.h>

#include <cerrno>
#include <cstring>

namespace ovra::http {

namespace {

// RFC 9110 token characters besides letters and digits.
constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";

// An empty name fails; otherwise every character must be a letter, a digit or one of the marks, so
// "X-Id" passes while "X Id" fails on the space.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kTokenMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Field values allow visible characters, space, tab and bytes from 0x80 up.
bool is_field_value(std::string_view value) {
  for (char c : value) {
    // Read as unsigned so that bytes from 0x80 up count as allowed rather than as negative chars;
    // an empty value passes.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first so strncasecmp never reads past either view, since neither has to
  // end in a NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 404"), or 0.
long status_of(std::string_view line) {
  const std::size_t space = line.find(' ');
  // Three characters must follow the first space: in "HTTP/2 404" the space is at 6 and the size
  // is 10, so the digits 4, 0, 4 give 404; "HTTP/1.1 20" gives 0. Anything after the three digits
  // is ignored.
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// Response callbacks. They only fill the reception: no exception crosses
// back into libcurl.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  // `user` is the exchange's reception, registered as the header data.
  auto& r = *static_cast<Exchange::Reception*>(user);
  const std::string_view line(data, size * count);
  // Every status line opens a new header block, so an interim 1xx block is replaced by the next
  // one and only the last block's status survives.
  if (line.starts_with("HTTP/")) {
    r.status = status_of(line);
    r.headers_done = false;
  } else if ((line == "\r\n" || line == "\n") && r.status >= 200) {
    r.headers_done = true;
  }
  // Returning the full length tells libcurl the line was taken; any other value aborts the
  // transfer.
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& r = *static_cast<Exchange::Reception*>(user);
  const std::size_t n = size * count;
  if (r.limit == 0) return n;
  // The check is written as a subtraction so it cannot overflow; the body never exceeds the limit.
  // With a limit of 100, 90 bytes kept and 20 arriving, 20 > 10 sets too_large, and returning 0
  // makes libcurl stop with a write error.
  if (n > r.limit - r.body.size()) {
    r.too_large = true;
    return 0;
  }
  // The callback is noexcept, so a bad_alloc from append is caught here and turned into a flag and
  // a short return.
  try {
    r.body.append(data, n);
  } catch (...) {
    r.out_of_memory = true;
    return 0;
  }
  return n;
}

std::string out_of_memory() { return std::strerror(ENOMEM); }

}  // namespace

// The name is checked first; the message names the header but never repeats its value.
std::string header_problem(std::string_view name, std::string_view value) {
  if (!is_token(name)) return "a header name is not a valid HTTP token";
  if (!is_field_value(value)) {
    return "the value of header '" + std::string(name) + "' holds a character HTTP does not allow";
  }
  return {};
}

CURLcode global_init() {
  // The static runs curl_global_init once, even with several threads; later calls return that
  // first result, including a failure.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

Exchange::Exchange(Request request) : request_(std::move(request)) {
  // Copied before any early return so the body callback always sees the request's limit.
  reception_.limit = request_.body_limit;
  // no_client marks failures of libcurl's own setup, as opposed to problems with this request.
  if (const CURLcode global = global_init(); global != CURLE_OK) {
    outcome_.no_client = true;
    fail(curl_easy_strerror(global));
    return;
  }
  multi_.reset(curl_multi_init());
  if (!multi_) {
    outcome_.no_client = true;
    fail(out_of_memory());
    return;
  }
  bool has_expect = false;
  for (const auto& [name, value] : request_.headers) {
    if (std::string problem = header_problem(name, value); !problem.empty()) {
      fail(std::move(problem));
      return;
    }
    has_expect = has_expect || equals_ignoring_case(name, "Expect");
  }
  // The URL is handed over as a C string, so an embedded NUL would silently cut it short.
  if (request_.url.find('\0') != std::string::npos) {
    fail("the URL contains a NUL character");
    return;
  }
  easy_.reset(curl_easy_init());
  if (!easy_) {
    fail(out_of_memory());
    return;
  }
  // "Name;" sends a header with an empty value ("Name:" would remove it).
  auto add = [this](const std::string& line) {
    // On success libcurl returns the list head, which is the same pointer once the list is
    // non-empty; releasing before reset keeps that pointer from being freed. On failure the old
    // list stays owned.
    curl_slist* list = curl_slist_append(header_list_.get(), line.c_str());
    if (list == nullptr) return false;
    header_list_.release();
    header_list_.reset(list);
    return true;
  };
  for (const auto& [name, value] : request_.headers) {
    // For example ("X-Empty", "") becomes "X-Empty;", while ("A", "b") becomes "A: b".
    if (!add(value.empty() ? name + ";" : name + ": " + value)) {
      fail(out_of_memory());
      return;
    }
  }
  // No "Expect: 100-continue" pause before larger bodies.
  if (!has_expect && !add("Expect:")) {
    fail(out_of_memory());
    return;
  }

  CURL* e = easy_.get();
  CURLcode code = CURLE_OK;
  // After the first failing option the rest are skipped, so `code` holds the first error.
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(e, option, value);
  };
  // For host checks, 2 asks libcurl to check that the certificate matches the host name; 0 turns
  // that check off.
  const long verify = request_.verify ? 1L : 0L;
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, verify);
  set(CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (request_.proxy) {
    // Only this proxy: "" turns off libcurl's own reading of the proxy
    // variables, and no host bypasses it.
    set(CURLOPT_PROXY, request_.proxy->c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
  }
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
  set(CURLOPT_POSTFIELDS, request_.body.data());
  set(CURLOPT_HTTPHEADER, header_list_.get());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&reception_));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&reception_));
  // The error buffer is registered first, so libcurl's detailed message is used when it wrote one.
  if (code != CURLE_OK) {
    fail(describe(code));
    return;
  }
  const CURLMcode added = curl_multi_add_handle(multi_.get(), e);
  if (added != CURLM_OK) {
    fail(curl_multi_strerror(added));
    return;
  }
  // Set only once the handle is in the multi handle, so the destructor removes only what was
  // added.
  attached_ = true;
}

Exchange::~Exchange() {
  // The removal runs in the body, before the members are destroyed, which frees the easy handle
  // before the multi handle.
  if (attached_) curl_multi_remove_handle(multi_.get(), easy_.get());
}

void Exchange::wake() {
  // multi_ is null when setup failed before the multi handle was made.
  if (multi_) curl_multi_wakeup(multi_.get());
}

void Exchange::fail(std::string error) {
  outcome_.error = std::move(error);
  finished_ = true;
}

std::string Exchange::describe(CURLcode code) const {
  return error_buffer_[0] != '\0' ? std::string(error_buffer_) : std::string(curl_easy_strerror(code));
}

bool Exchange::step(int wait_ms) {
  // This check comes first because an exchange that failed during setup may have no multi handle
  // to drive.
  if (finished_) return true;
  int running = 0;
  CURLMcode status = curl_multi_perform(multi_.get(), &running);
  if (status == CURLM_OK) {
    int queued = 0;
    // Messages are drained until one reports that this handle is done; other messages are passed
    // over.
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
        finish(message->data.result);
        return true;
      }
    }
    // The poll waits up to wait_ms for network activity; `wake` ends the wait early.
    status = curl_multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr);
  }
  if (status != CURLM_OK) {
    fail(curl_multi_strerror(status));
    return true;
  }
  return false;
}

void Exchange::finish(CURLcode code) {
  finished_ = true;
  // The status is reported only when a final header block ended; otherwise it stays 0.
  if (reception_.headers_done) outcome_.status = reception_.status;
  char* content_type = nullptr;
  // libcurl owns the returned text, so it is copied into the outcome.
  if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
    outcome_.content_type = content_type;
  }
  outcome_.body = std::move(reception_.body);
  outcome_.body_too_large = reception_.too_large;
  if (code == CURLE_OK) {
    outcome_.complete = true;
  } else if (reception_.out_of_memory) {
    outcome_.error = out_of_memory();
  } else {
    outcome_.error = describe(code);
  }
}

}  // namespace ovra::http
