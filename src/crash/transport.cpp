#include "crash/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace ovra::crash {

namespace {

// The longest wait for network activity before the deadline is asked again.
constexpr std::chrono::milliseconds kPollInterval{500};

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

CURLM* multi(void* handle) { return static_cast<CURLM*>(handle); }

}  // namespace

Transport::Transport(const Settings& settings) : settings_(settings) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl initialisation failed");
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::runtime_error("libcurl initialisation failed");
}

Transport::~Transport() { curl_multi_cleanup(multi(multi_)); }

void Transport::wake() { curl_multi_wakeup(multi(multi_)); }

bool Transport::send(const std::string& envelope, const Deadline& deadline) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return false;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  const std::string auth = "X-Sentry-Auth: " + settings_.dsn.auth_header(settings_.client_name());
  for (const char* line : {"Content-Type: application/x-sentry-envelope", auth.c_str(), "Expect:"}) {
    curl_slist* extended = curl_slist_append(headers.get(), line);
    if (extended == nullptr) return false;
    headers.release();
    headers.reset(extended);
  }
  const std::string url = settings_.dsn.envelope_url();
  const std::string user_agent = settings_.client_name();
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
  // Only the proxy the settings name: "" turns off libcurl's own reading of
  // the proxy variables, and no host bypasses the proxy.
  curl_easy_setopt(e, CURLOPT_PROXY, settings_.proxy().c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  const long verify = settings_.verify_certificates ? 1L : 0L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);

  if (curl_multi_add_handle(multi(multi_), e) != CURLM_OK) return false;
  bool delivered = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi(multi_), &running) != CURLM_OK) break;
    if (running == 0) {
      int queued = 0;
      CURLMsg* message = curl_multi_info_read(multi(multi_), &queued);
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      delivered = message != nullptr && message->data.result == CURLE_OK && status >= 200 && status < 300;
      break;
    }
    auto wait = kPollInterval;
    if (std::optional<Clock::time_point> until = deadline()) {
      const auto now = Clock::now();
      if (now >= *until) break;
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*until - now));
    }
    if (curl_multi_poll(multi(multi_), nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi(multi_), e);
  return delivered;
}

}  // namespace ovra::crash
