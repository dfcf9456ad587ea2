#include "crash/settings.hpp"

#include <cstdlib>
#include <initializer_list>

namespace ovra::crash {

namespace {

// The first of `names` that is set to a non-empty value, else "".
std::string first_set(EnvLookup env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = env(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

const char* process_env(const char* name) { return std::getenv(name); }

Settings read_settings(std::string_view dsn, std::string_view version, EnvLookup env) {
  std::optional<Dsn> parsed = parse_dsn(dsn);
  if (!parsed) throw InvalidDsn();
  Settings s;
  s.dsn = std::move(*parsed);
  s.version = version;
  s.release = std::string(kPackage) + "@" + s.version;
  s.environment = first_set(env, {"SENTRY_ENVIRONMENT"});
  if (s.environment.empty()) s.environment = "production";
  s.http_proxy = first_set(env, {"HTTP_PROXY", "http_proxy"});
  s.https_proxy = first_set(env, {"HTTPS_PROXY", "https_proxy"});
  if (s.https_proxy.empty()) s.https_proxy = s.http_proxy;
  const char* verify = env("SSL_VERIFY");
  s.verify_certificates = verify == nullptr || std::string_view(verify) != "false";
  return s;
}

}  // namespace ovra::crash
