// The crash-report client's settings: fixed ones, the built-in DSN, and what
// the environment adds when the client starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crash/dsn.hpp"

namespace ovra::crash {

// The package tag of releases and of the client's name.
inline constexpr std::string_view kPackage = "ovra-python";

struct Settings {
  Dsn dsn;
  std::string version;  // the module's version
  std::string release;  // "ovra-python@VERSION"
  std::string environment;
  std::string http_proxy;   // empty: none
  std::string https_proxy;  // empty: none
  bool verify_certificates = true;
  double sample_rate = 1.0;
  std::size_t max_breadcrumbs = 100;
  std::chrono::milliseconds shutdown_timeout{2000};

  // "ovra-python/VERSION": the user agent and the client in the auth header.
  std::string client_name() const { return std::string(kPackage) + "/" + version; }
  // The proxy for requests to the DSN's endpoint (empty: a direct connection).
  const std::string& proxy() const { return dsn.scheme == "https" ? https_proxy : http_proxy; }
};

// A built-in DSN that does not parse.
struct InvalidDsn : std::runtime_error {
  InvalidDsn() : std::runtime_error("invalid value for DSN") {}
};

// Reads an environment variable: its value, or null when it is not set.
using EnvLookup = const char* (*)(const char* name);

// The process environment.
const char* process_env(const char* name);

// The settings for `dsn` and the module `version`, with the environment's
// SENTRY_ENVIRONMENT, proxy variables and SSL_VERIFY. Throws InvalidDsn.
Settings read_settings(std::string_view dsn, std::string_view version, EnvLookup env = process_env);

}  // namespace ovra::crash
