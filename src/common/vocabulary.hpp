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
// `Words<W, N>` holds up to N words of one type: a cell of a table whose rows
// carry a few words each.
//
// `minimal_*` tell whether a table holds no entry that an earlier or other
// entry already covers for its match sense; tables assert it.
#pragma once

#include <array>
#include <concepts>
#include <initializer_list>
#include <string_view>

#include "common/text_match.hpp"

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

template <class Word>
concept VocabularyWord = requires(const Word& w) {
  { w.text } -> std::convertible_to<std::string_view>;
};

// The match-sense tests take any of these tables (see analysis/text_match.hpp).
using match::contains_any;
using match::ends_with_any;
using match::equals_any;
using match::first_contained;
using match::starts_with_any;

// Whether no entry of a table is covered by another one, `covers(a, b)`
// telling whether every text that `a` matches is matched by `b` already.
template <VocabularyWord W, std::size_t N, class Covers>
consteval bool no_entry_covered(const std::array<W, N>& words, Covers covers) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < N; ++j)
      if (i != j && covers(words[i].text, words[j].text)) return false;
  return true;
}

// An equals table: no entry twice.
template <VocabularyWord W, std::size_t N>
consteval bool minimal_equals(const std::array<W, N>& words) {
  return no_entry_covered(words, [](std::string_view a, std::string_view b) { return a == b; });
}

// A contains-any table: no entry holds another (the longer one adds nothing).
template <VocabularyWord W, std::size_t N>
consteval bool minimal_contains(const std::array<W, N>& words) {
  return no_entry_covered(words, [](std::string_view a, std::string_view b) { return match::contains(a, b); });
}

// A starts-with-any table: no entry starts with another.
template <VocabularyWord W, std::size_t N>
consteval bool minimal_prefixes(const std::array<W, N>& words) {
  return no_entry_covered(words, [](std::string_view a, std::string_view b) { return a.starts_with(b); });
}

// An ends-with-any table: no entry ends with another.
template <VocabularyWord W, std::size_t N>
consteval bool minimal_suffixes(const std::array<W, N>& words) {
  return no_entry_covered(words, [](std::string_view a, std::string_view b) { return a.ends_with(b); });
}

template <VocabularyWord W, std::size_t N>
class Words {
 public:
  constexpr Words() = default;
  consteval Words(std::initializer_list<W> words) {  // NOLINT: implicit by design
    if (words.size() > N) detail::refused_vocabulary_entry();
    for (const W& w : words) texts_[size_++] = w.text;
  }
  constexpr const std::string_view* begin() const { return texts_.data(); }
  constexpr const std::string_view* end() const { return texts_.data() + size_; }

 private:
  std::array<std::string_view, N> texts_{};
  std::size_t size_ = 0;
};

// Whether no entry of `table` holds one of `fragments`: an entry that does
// adds nothing beside a contains-any test of those fragments in the same
// decision, whatever the entry's own sense (equals, starts or ends with,
// contains), and in a first-match table it never decides after them.
template <class Table, class Fragments>
consteval bool none_holds_any(const Table& table, const Fragments& fragments) {
  for (const auto& entry : table)
    for (const auto& fragment : fragments)
      if (match::contains(match::text_of(entry), match::text_of(fragment))) return false;
  return true;
}

}  // namespace ovra::rules
