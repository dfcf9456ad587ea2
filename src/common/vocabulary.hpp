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

// A word of the type whose texts `Accepts` admits; a refused text does not compile.
template <bool (*Accepts)(std::string_view)>
struct Word {
  static constexpr bool accepts(std::string_view text) { return Accepts(text); }
  std::string_view text;
  consteval Word(const char* s) : text(s) {  // NOLINT: implicit by design
    if (!accepts(text)) detail::refused_vocabulary_entry();
  }
};

constexpr bool name_text(std::string_view t) { return !t.empty() && t.find('.') == std::string_view::npos; }
constexpr bool call_text(std::string_view t) {
  return !t.empty() && t.find_first_of("()=@'\" ") == std::string_view::npos;
}
constexpr bool any_text(std::string_view t) { return !t.empty(); }

using NameWord = Word<name_text>;
using CallWord = Word<call_text>;
using SourceWord = Word<any_text>;

}  // namespace ovra::rules
