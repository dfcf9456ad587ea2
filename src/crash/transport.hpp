// Delivery of envelopes over HTTP(S): one POST at a time, which another
// thread can cut short.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "crash/settings.hpp"

namespace ovra::http {
class Exchange;
}

namespace ovra::crash {

class Transport {
 public:
  using Clock = std::chrono::steady_clock;
  // Nothing: no time limit (yet). A time: give up once it has passed.
  using Deadline = std::function<std::optional<Clock::time_point>()>;

  // Throws std::runtime_error when libcurl cannot be set up.
  explicit Transport(const Settings& settings);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Posts one envelope to the DSN's endpoint. True when the server answered
  // with a 2xx status; false when the request failed, was refused or ran past
  // `deadline`, which is asked again each time the transfer wakes up.
  bool send(const std::string& envelope, const Deadline& deadline);

  // Wakes a `send` waiting for the network, so it sees a new deadline.
  // Safe to call from any thread while the transport lives.
  void wake();

 private:
  const Settings& settings_;
  std::mutex mutex_;
  http::Exchange* current_ = nullptr;  // the exchange `send` is driving, guarded by mutex_
};

}  // namespace ovra::crash
