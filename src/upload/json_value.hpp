// Python values to JSON values, and the compact JSON text of a value.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "host/py.hpp"

namespace ovra::upload {

// Objects keep their members in ascending byte order of the keys.
using Json = nlohmann::json;

// Any Python object as a JSON value: what JSON cannot hold becomes a tagged
// object or a text. Ordinary errors raised by the value's own code are
// absorbed; an interrupt (KeyboardInterrupt, SystemExit ...) propagates.
Json to_json(py::Handle value);

// UTF-8 of a str, each lone surrogate written as U+FFFD.
std::string utf8_text(py::Handle str);

// Writes the UTF-8 of the code point `c` (up to 4 bytes) at `out`, a lone
// surrogate as U+FFFD; returns the end.
inline char* encode_utf8(Py_UCS4 c, char* out) {
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Compact text: no whitespace, members in key order, non-ASCII as UTF-8.
std::string dump(const Json& value);

}  // namespace ovra::upload
