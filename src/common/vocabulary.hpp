// Vocabulary entries typed by the text they are tested against, so that a
// word that could never match is refused when the table is compiled:
//
// - `NameWord`: tested against a name that never holds a ".": a decorator
//   record's `name` (the last component of a decorator), a function or a
//   parameter name.
// - `CallWord`: tested against a dotted call name (identifiers joined by
//   "."), which never holds "(", ")", "=", "@", quotes or spaces.
// - `SourceWord`: tested against source text (an annotation as written),
//   which may hold anything.
//
// Tables of these words are built with the rule vocabulary (rules.hpp).
#pragma once

#include <string_view>

namespace ovra::rules {

namespace detail {
// Called only where a table entry is refused: not a constant expression.
inline void refused_vocabulary_entry() {}
}  // namespace detail

// Each word type says which texts it accepts; a refused text does not compile.
struct NameWord {
  static constexpr bool accepts(std::string_view text) {
    return !text.empty() && text.find('.') == std::string_view::npos;
  }
  std::string_view text;
  consteval NameWord(const char* s) : text(s) {  // NOLINT: implicit by design
    if (!accepts(text)) detail::refused_vocabulary_entry();
  }
};

struct CallWord {
  static constexpr bool accepts(std::string_view text) {
    return !text.empty() && text.find_first_of("()=@'\" ") == std::string_view::npos;
  }
  std::string_view text;
  consteval CallWord(const char* s) : text(s) {  // NOLINT: implicit by design
    if (!accepts(text)) detail::refused_vocabulary_entry();
  }
};

struct SourceWord {
  static constexpr bool accepts(std::string_view text) { return !text.empty(); }
  std::string_view text;
  consteval SourceWord(const char* s) : text(s) {  // NOLINT: implicit by design
    if (!accepts(text)) detail::refused_vocabulary_entry();
  }
};

}  // namespace ovra::rules
