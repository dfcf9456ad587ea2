// UTF-8 well-formedness and ASCII-ness of byte strings.
#pragma once

#include <string_view>

namespace ovra::common {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF), i.e. text the interpreter decodes strictly.
bool valid_utf8(std::string_view s);

// True when every byte of `s` is ASCII.
inline bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace ovra::common
