#include "crash/client.hpp"

#include <pthread.h>

#include <random>

#include "crash/transport.hpp"

namespace ovra::crash {

Client::Client(Settings settings) : settings_(std::move(settings)) {}

Client::~Client() { close(); }

void Client::add_breadcrumb(std::string category, std::string message) {
  std::lock_guard lock(mutex_);
  if (settings_.max_breadcrumbs == 0) return;
  if (breadcrumbs_.size() == settings_.max_breadcrumbs) breadcrumbs_.pop_front();
  breadcrumbs_.push_back({timestamp_now(), std::move(category), std::move(message)});
}

bool Client::sampled() const {
  if (settings_.sample_rate >= 1.0) return true;
  std::random_device device;
  return std::uniform_real_distribution<double>(0.0, 1.0)(device) < settings_.sample_rate;
}

bool Client::capture(const Fault& fault) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (closed_ || !sampled()) return false;
    std::string envelope = event_envelope(settings_, new_event_id(), fault, breadcrumbs_);
    if (!worker_.joinable()) start_worker();
    queue_.push_back(std::move(envelope));
  } catch (...) {
    // A report that cannot be made must not disturb the caller.
    return false;
  }
  changed_.notify_all();
  return true;
}

void Client::start_worker() {
  transport_ = std::make_unique<Transport>(settings_);
  worker_ = std::thread([this] { run(); });
}

std::optional<Client::Clock::time_point> Client::deadline() {
  std::lock_guard lock(mutex_);
  return deadline_;
}

void Client::run() {
  pthread_setname_np(pthread_self(), "ovra-crash");
  const Transport::Deadline deadline = [this] { return this->deadline(); };
  for (;;) {
    std::string envelope;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !queue_.empty() || closed_; });
      if (queue_.empty() || (deadline_ && Clock::now() >= *deadline_)) return;
      envelope = std::move(queue_.front());
      queue_.pop_front();
    }
    transport_->send(envelope, deadline);
  }
}

void Client::close() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    deadline_ = Clock::now() + settings_.shutdown_timeout;
  }
  changed_.notify_all();
  if (!worker_.joinable()) return;
  transport_->wake();
  worker_.join();
  transport_.reset();
  queue_.clear();
}

}  // namespace ovra::crash
