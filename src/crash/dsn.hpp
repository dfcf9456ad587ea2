// Crash-report DSN: the project key and the ingestion endpoint in one URL,
// "SCHEME://PUBLIC_KEY[:SECRET_KEY]@HOST[:PORT][/PATH]/PROJECT_ID".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovra::crash {

struct Dsn {
  std::string text;    // the DSN as given
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret_key;  // empty when the DSN has none
  std::string host;        // IPv6 addresses keep their brackets
  std::string port;        // empty: the scheme's default
  std::string path;        // what stands before the project id: "/" or "/PATH/"
  std::string project_id;

  // The envelope endpoint, "SCHEME://HOST[:PORT]/PATH/api/PROJECT_ID/envelope/".
  std::string envelope_url() const;
  // The value of the X-Sentry-Auth header for a client named `client`.
  std::string auth_header(std::string_view client) const;
};

// The parts of `text`; nothing when it is not a DSN.
std::optional<Dsn> parse_dsn(std::string_view text);

}  // namespace ovra::crash
