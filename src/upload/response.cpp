#include "upload/response.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>

#include "upload/json_value.hpp"

namespace ovra::upload {

namespace {

struct StatusRow {
  long code;
  std::string_view reason;
};

// Registered reason phrases, by code.
constexpr StatusRow kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

struct Bom {
  std::string_view bytes;
  const char* charset;
};

// A leading byte-order mark names the encoding, whatever the header says.
constexpr std::array<Bom, 3> kBoms{{
    {"\xEF\xBB\xBF", "UTF-8"},
    {"\xFF\xFE", "UTF-16LE"},
    {"\xFE\xFF", "UTF-16BE"},
}};

class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (ok()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The lower-cased charset parameter of a Content-Type value, or "".
std::string charset_label(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    content_type.remove_prefix(semicolon + 1);
    semicolon = content_type.find(';');
    std::string_view parameter = trim(content_type.substr(0, semicolon));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name;
    for (char c : trim(parameter.substr(0, equals))) name += lower(c);
    if (name != "charset") continue;
    std::string_view value = trim(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::string label;
    for (char c : value) label += lower(c);
    return label;
  }
  return {};
}

// A server's label as text fit for a message.
std::string printable(std::string_view label) {
  std::string out;
  for (char c : label.substr(0, 40)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

bool convert(std::string_view bytes, const char* charset, std::string_view label, std::string& text,
             std::string& error) {
  IconvHandle cd("UTF-8", charset);
  if (!cd.ok()) {
    error = "unsupported charset '" + printable(label) + "'";
    return false;
  }
  std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::size_t used = 0;
  for (bool flushing = false;;) {
    char* next = out.data() + used;
    std::size_t room = out.size() - used;
    const std::size_t r =
        flushing ? iconv(cd.get(), nullptr, nullptr, &next, &room) : iconv(cd.get(), &in, &in_left, &next, &room);
    used = out.size() - room;
    if (r == static_cast<std::size_t>(-1)) {
      if (errno != E2BIG) {
        error = "the response is not valid " + printable(label);
        return false;
      }
      out.resize(out.size() * 2);
      continue;
    }
    if (flushing) break;
    flushing = true;
  }
  out.resize(used);
  text = std::move(out);
  return true;
}

// Server text in an error: at most kMaxServerText characters, then "…".
constexpr std::size_t kMaxServerText = 1000;

std::string cut_server_text(std::string text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each character starts with a byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++characters > kMaxServerText) {
      text.resize(i);
      return text + "\xE2\x80\xA6";  // U+2026
    }
  }
  return text;
}

std::string quoted_key(std::string_view key) {
  std::string out = "\"";
  for (char c : key) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string status_text(long status) {
  std::string text = std::to_string(status) + ' ';
  for (const StatusRow& row : kReasons) {
    if (row.code == status) return text += row.reason;
  }
  return text += "<unknown status code>";
}

bool decode_body(std::string_view body, std::string_view content_type, std::string& text, std::string& error) {
  for (const Bom& bom : kBoms) {
    if (body.starts_with(bom.bytes))
      return convert(body.substr(bom.bytes.size()), bom.charset, bom.charset, text, error);
  }
  std::string label = charset_label(content_type);
  if (label.empty() || label == "utf-8" || label == "utf8") return convert(body, "UTF-8", "UTF-8", text, error);
  // Without a byte-order mark, "utf-16" means little-endian.
  return convert(body, label == "utf-16" ? "UTF-16LE" : label.c_str(), label, text, error);
}

JobAnswer read_job_id(const std::string& text) {
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::exception& e) {
    std::string_view message = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 1: ..."
    if (message.starts_with('[')) {
      if (std::size_t close = message.find("] "); close != std::string_view::npos) message.remove_prefix(close + 2);
    }
    return {false, "Failed to parse JSON: " + cut_server_text(std::string(message))};
  }
  std::string keys;
  if (value.is_object()) {
    if (auto id = value.find("job_id"); id != value.end()) {
      if (id->is_string()) return {true, id->get<std::string>()};
      if (id->is_number_unsigned()) return {true, std::to_string(id->get<std::uint64_t>())};
      if (id->is_number_integer()) return {true, std::to_string(id->get<std::int64_t>())};
      if (id->is_number_float()) return {true, id->dump()};
    }
    for (const auto& [key, member] : value.items()) {
      if (!keys.empty()) keys += ", ";
      keys += quoted_key(key);
    }
  }
  return {false, "No job_id in response. Available keys: " + cut_server_text("[" + keys + "]")};
}

}  // namespace ovra::upload
