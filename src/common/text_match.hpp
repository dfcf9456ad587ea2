// Text tests over vocabulary tables, one per match sense: equals, starts with,
// ends with, contains. Byte-wise and case-sensitive. A table is any range of
// texts: string_views, or typed words that carry a `text`. Empty table slots
// (padding in fixed-width rows) never match.
#pragma once

#include <concepts>
#include <string_view>

namespace ovra::match {

constexpr bool contains(std::string_view text, std::string_view fragment) {
  return text.find(fragment) != std::string_view::npos;
}

constexpr std::string_view text_of(std::string_view text) { return text; }
template <class Word>
  requires requires(const Word& w) {
    { w.text } -> std::convertible_to<std::string_view>;
  }
constexpr std::string_view text_of(const Word& word) {
  return word.text;
}

// The first entry of the table for which `test(text, entry)` holds, or empty.
template <class Table, class Test>
constexpr std::string_view first_match(std::string_view text, const Table& table, Test test) {
  for (const auto& entry : table) {
    const std::string_view t = text_of(entry);
    if (!t.empty() && test(text, t)) return t;
  }
  return {};
}

template <class Table>
constexpr bool equals_any(std::string_view text, const Table& names) {
  return !first_match(text, names, [](std::string_view a, std::string_view b) { return a == b; }).empty();
}

template <class Table>
constexpr bool contains_any(std::string_view text, const Table& fragments) {
  return !first_match(text, fragments, contains).empty();
}

template <class Table>
constexpr bool starts_with_any(std::string_view text, const Table& prefixes) {
  return !first_match(text, prefixes, [](std::string_view a, std::string_view b) { return a.starts_with(b); })
              .empty();
}

template <class Table>
constexpr bool ends_with_any(std::string_view text, const Table& suffixes) {
  return !first_match(text, suffixes, [](std::string_view a, std::string_view b) { return a.ends_with(b); })
              .empty();
}

// The first entry that the text contains, or empty.
template <class Table>
constexpr std::string_view first_contained(std::string_view text, const Table& fragments) {
  return first_match(text, fragments, contains);
}

}  // namespace ovra::match
