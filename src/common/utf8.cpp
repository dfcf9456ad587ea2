/*
 * Checks strict UTF-8 in one pass. A fast path skips ASCII eight bytes at a time, and the lead
 * byte of each multibyte sequence sets both the number of continuation bytes and the allowed range
 * of the second byte.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace ovra::common {

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // ASCII eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      // A set high bit anywhere in the word drops to the byte-wise checks below.
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      // Stray continuation bytes 80–BF, overlong leads C0/C1 and leads F5–FF all fail here.
      return false;
    }
    // This catches truncation: a lead E2 with only two bytes left gives end - p = 2, which is <=
    // 2, so the check fails.
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace ovra::common
