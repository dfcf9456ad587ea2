#include "crash/dsn.hpp"

#include <algorithm>
#include <charconv>

namespace ovra::crash {

namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Keys and path segments: letters, digits, '-', '_', '.' (nothing that
// would end a header field or change the URL).
bool is_token(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_alnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool is_host_name(std::string_view s) {
  return !s.empty() && s.front() != '.' && s.front() != '-' &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_alnum(c) || c == '-' || c == '.'; });
}

bool is_ipv6_literal(std::string_view s) {
  return s.size() > 2 && s.front() == '[' && s.back() == ']' && std::all_of(s.begin() + 1, s.end() - 1, [](char c) {
           return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
         });
}

bool is_port(std::string_view s) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  return !s.empty() && error == std::errc() && end == s.data() + s.size() && value >= 1 && value <= 65535 &&
         is_digit(s.front());
}

}  // namespace

std::optional<Dsn> parse_dsn(std::string_view text) {
  Dsn dsn;
  dsn.text = text;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  dsn.scheme = text.substr(0, scheme_end);
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);

  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;  // no project id
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);

  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view keys = authority.substr(0, at);
  std::string_view host_port = authority.substr(at + 1);

  const std::size_t colon = keys.find(':');
  dsn.public_key = keys.substr(0, colon);
  if (!is_token(dsn.public_key)) return std::nullopt;
  if (colon != std::string_view::npos) {
    dsn.secret_key = keys.substr(colon + 1);
    if (!is_token(dsn.secret_key)) return std::nullopt;
  }

  // The port follows the last ':' that is not inside an IPv6 literal.
  const std::size_t port_colon = host_port.rfind(':');
  const bool bracketed = !host_port.empty() && host_port.front() == '[';
  const std::size_t bracket_end = host_port.rfind(']');
  std::string_view host = host_port;
  if (port_colon != std::string_view::npos &&
      (!bracketed || (bracket_end != std::string_view::npos && port_colon > bracket_end))) {
    host = host_port.substr(0, port_colon);
    dsn.port = host_port.substr(port_colon + 1);
    if (!is_port(dsn.port)) return std::nullopt;
  }
  if (!(bracketed ? is_ipv6_literal(host) : is_host_name(host))) return std::nullopt;
  dsn.host = host;

  // "/PATH/.../PROJECT_ID": every segment a token, the last one digits.
  const std::size_t last = path.rfind('/');
  dsn.path = path.substr(0, last + 1);
  dsn.project_id = path.substr(last + 1);
  if (dsn.project_id.empty() || !std::all_of(dsn.project_id.begin(), dsn.project_id.end(), is_digit)) {
    return std::nullopt;
  }
  std::string_view segments = std::string_view(dsn.path).substr(1);
  while (!segments.empty()) {
    const std::size_t end = segments.find('/');
    if (!is_token(segments.substr(0, end))) return std::nullopt;
    segments.remove_prefix(end + 1);
  }
  return dsn;
}

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  return url + path + "api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client) const {
  std::string value = "Sentry sentry_version=7, sentry_client=";
  value += client;
  value += ", sentry_key=" + public_key;
  if (!secret_key.empty()) value += ", sentry_secret=" + secret_key;
  return value;
}

}  // namespace ovra::crash
