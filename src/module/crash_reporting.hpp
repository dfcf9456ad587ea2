// Crash reporting while the module initialises: a client with the built-in
// DSN that reports a fault of the initialisation steps it runs.
#pragma once

#include <memory>
#include <string_view>

#include "host/py.hpp"

namespace ovra::crash {
class Client;
}

namespace ovra::module {

class CrashReporting {
 public:
  // Starts the client for the module `version`; raises ImportError "invalid value for DSN" when the
  // built-in DSN does not parse. A build without a DSN reports nothing.
  explicit CrashReporting(std::string_view version);
  // Closes the client: what is queued is sent within its shutdown time-out.
  ~CrashReporting();
  CrashReporting(const CrashReporting&) = delete;
  CrashReporting& operator=(const CrashReporting&) = delete;

  // Runs `step`; a fault it raises is reported, then propagates unchanged.
  template <class F>
  void run(F&& step) {
    try {
      step();
    } catch (...) {
      report_current_exception();
      throw;
    }
  }

 private:
  // Reports the exception being handled (with the pending Python error, if
  // that is what it stands for), leaving it and the error as they are.
  void report_current_exception() noexcept;

  std::unique_ptr<crash::Client> client_;
};

}  // namespace ovra::module
