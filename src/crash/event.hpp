// Crash events and the envelope that carries one to the ingestion endpoint.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "crash/settings.hpp"
#include "crash/stack_trace.hpp"

namespace ovra::crash {

struct Breadcrumb {
  std::string timestamp;
  std::string category;
  std::string message;
};

// An internal fault: the exception's type and message, and the stack where
// it was caught, innermost frame first.
struct Fault {
  std::string type;
  std::string message;
  std::vector<Frame> frames;
};

// A fresh event id: a random UUID as 32 lower-case hex digits.
std::string new_event_id();

// The current time, RFC 3339 in UTC with microseconds.
std::string timestamp_now();

// The envelope (header line, item header line, event) reporting `fault`.
std::string event_envelope(const Settings& settings, std::string_view event_id, const Fault& fault,
                           const std::deque<Breadcrumb>& breadcrumbs);

}  // namespace ovra::crash
