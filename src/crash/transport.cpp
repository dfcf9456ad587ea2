#include "crash/transport.hpp"

#include <algorithm>
#include <stdexcept>

#include "http/exchange.hpp"

namespace ovra::crash {

namespace {

// The longest wait for network activity before the deadline is asked again.
constexpr std::chrono::milliseconds kPollInterval{500};

}  // namespace

Transport::Transport(const Settings& settings) : settings_(settings) {
  if (http::global_init() != CURLE_OK) throw std::runtime_error("libcurl initialisation failed");
}

void Transport::wake() {
  std::lock_guard lock(mutex_);
  if (current_ != nullptr) current_->wake();
}

bool Transport::send(const std::string& envelope, const Deadline& deadline) {
  http::Request request;
  request.url = settings_.dsn.envelope_url();
  request.headers = {
      {"Content-Type", "application/x-sentry-envelope"},
      {"X-Sentry-Auth", settings_.dsn.auth_header(settings_.client_name())},
      {"User-Agent", settings_.client_name()},
  };
  request.body = envelope;
  // Only the proxy the settings name ("": a direct connection).
  request.proxy = settings_.proxy();
  request.verify = settings_.verify_certificates;
  request.body_limit = 0;  // the answer's body is not needed
  http::Exchange exchange(std::move(request));
  {
    std::lock_guard lock(mutex_);
    current_ = &exchange;
  }
  bool finished = false;
  while (!finished) {
    auto wait = kPollInterval;
    if (std::optional<Clock::time_point> until = deadline()) {
      const auto now = Clock::now();
      if (now >= *until) break;
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*until - now));
    }
    finished = exchange.step(static_cast<int>(wait.count()));
  }
  {
    std::lock_guard lock(mutex_);
    current_ = nullptr;
  }
  const http::Outcome& outcome = exchange.outcome();
  return finished && outcome.complete && http::is_success_status(outcome.status);
}

}  // namespace ovra::crash
