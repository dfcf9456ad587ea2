// Delivery of envelopes over HTTP(S): one POST at a time, which another
// thread can cut short.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "crash/settings.hpp"

namespace ovra::crash {

class Transport {
 public:
  using Clock = std::chrono::steady_clock;
  // Nothing: no time limit (yet). A time: give up once it has passed.
  using Deadline = std::function<std::optional<Clock::time_point>()>;

  // Initialises libcurl's global state when needed; throws std::runtime_error
  // when the transfer machinery cannot be set up.
  explicit Transport(const Settings& settings);
  ~Transport();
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
  void* multi_;  // CURLM*
};

}  // namespace ovra::crash
