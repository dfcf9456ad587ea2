// Plain text tests over lists of texts, byte-wise and case-sensitive, for
// code that keeps a list of words outside the rule vocabulary (rules.hpp).
// A list is any range of string_views; empty entries never match.
#pragma once

#include <string_view>

namespace ovra::match {

constexpr bool contains(std::string_view text, std::string_view fragment) {
  return text.find(fragment) != std::string_view::npos;
}

// Whether the text equals one of the names.
template <class Names>
constexpr bool equals_any(std::string_view text, const Names& names) {
  for (std::string_view name : names) {
    if (!name.empty() && text == name) return true;
  }
  return false;
}

// Whether the text contains one of the fragments.
template <class Fragments>
constexpr bool contains_any(std::string_view text, const Fragments& fragments) {
  for (std::string_view fragment : fragments) {
    if (!fragment.empty() && contains(text, fragment)) return true;
  }
  return false;
}

}  // namespace ovra::match
