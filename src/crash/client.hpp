// The crash-report client. Until the first event it only holds its settings:
// no thread, no network. The first event starts a worker thread that sends
// the queued events; closing waits for them at most the shutdown time-out,
// stops the worker, and turns the client off for good.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "crash/event.hpp"
#include "crash/settings.hpp"

namespace ovra::crash {

class Transport;

class Client {
 public:
  explicit Client(Settings settings);
  ~Client();  // closes
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Records a breadcrumb for later events; the oldest go past the limit.
  void add_breadcrumb(std::string category, std::string message);

  // Queues an event reporting `fault`. False when nothing will be sent: the
  // client is closed, the event was not sampled, or the worker could not start.
  bool capture(const Fault& fault) noexcept;

  // Sends what is queued within the shutdown time-out, drops the rest and
  // stops the worker. Events captured afterwards are not reported.
  void close() noexcept;

 private:
  using Clock = std::chrono::steady_clock;

  bool sampled() const;
  void start_worker();
  void run();
  std::optional<Clock::time_point> deadline();

  Settings settings_;
  std::deque<Breadcrumb> breadcrumbs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;  // envelopes not yet sent
  bool closed_ = false;
  std::optional<Clock::time_point> deadline_;  // set when closing
  std::unique_ptr<Transport> transport_;
  std::thread worker_;
};

}  // namespace ovra::crash
