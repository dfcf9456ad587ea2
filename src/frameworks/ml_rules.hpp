// The rules the machine-learning sections are built from: what fires a
// section, first-match tables over callees and names, and the storing of a
// section's state as its info record. Word sets and tables are checked when
// compiled: a word shadowed within its set, or a row that an earlier row
// always takes first, is refused.
#pragma once

#include <array>
#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/vocabulary.hpp"
#include "frameworks/facts.hpp"
#include "host/py.hpp"

namespace ovra::frameworks::ml {

using namespace rules;

// Up to four words tested together. No word of a set holds another, so none
// is shadowed by a shorter one of the same set.
template <class Word>
class AnyOf {
 public:
  constexpr AnyOf() = default;
  template <std::same_as<const char*>... Texts>
    requires(sizeof...(Texts) <= 4)
  consteval AnyOf(Texts... texts) : size_(sizeof...(texts)) {  // NOLINT: implicit by design
    std::size_t i = 0;
    ((words_[i++] = Word(texts).text), ...);
    for (std::size_t a = 0; a < size_; ++a)
      for (std::size_t b = 0; b < size_; ++b)
        if (a != b && match::contains(words_[a], words_[b])) detail::refused_vocabulary_entry();
  }
  constexpr const std::string_view* begin() const { return words_.data(); }
  constexpr const std::string_view* end() const { return words_.data() + size_; }
  constexpr bool empty() const { return size_ == 0; }

 private:
  std::array<std::string_view, 4> words_{};
  std::size_t size_ = 0;
};

// What fires a section: a callee containing one of `calls`, or else a function
// name that starts with one of `prefixes`, contains one of `fragments` or
// equals one of `names`.
struct Trigger {
  std::span<const CallWord> calls;
  std::span<const NameWord> prefixes;
  std::span<const NameWord> fragments;
  std::span<const NameWord> names = {};
};

inline bool fires(const FunctionFacts& facts, const Trigger& trigger) {
  for (const std::string& callee : facts.top_level_callees) {
    if (contains_any(callee, trigger.calls)) return true;
  }
  return starts_with_any(facts.name, trigger.prefixes) || contains_any(facts.name, trigger.fragments) ||
         equals_any(facts.name, trigger.names);
}

using Callees = std::vector<std::string_view>;  // in statement order, duplicates kept

// A name flag: set when the name contains one of `any` and, when given, one of `also`.
template <class Info>
struct NameFlag {
  AnyOf<NameWord> any;
  AnyOf<NameWord> also = {};
  bool Info::*flag;
};

template <class Info, std::size_t N>
void set_name_flags(std::string_view name, const std::array<NameFlag<Info>, N>& flags, Info& info) {
  for (const NameFlag<Info>& f : flags) {
    if (contains_any(name, f.any) && (f.also.empty() || contains_any(name, f.also))) info.*f.flag = true;
  }
}

// A row of a first-match call table: the callee contains one of `any` and
// none of `unless`; the row sets `flag` and the callee joins `list` (each
// when given).
template <class Info>
struct CallRow {
  AnyOf<CallWord> any;
  AnyOf<CallWord> unless = {};
  bool Info::*flag = nullptr;
  Callees Info::*list = nullptr;
};

// Applies the first row the callee matches; false when none does.
template <class Info, std::size_t N>
bool apply_first_row(std::string_view callee, const std::array<CallRow<Info>, N>& rows, Info& info) {
  for (const CallRow<Info>& row : rows) {
    if (!contains_any(callee, row.any) || contains_any(callee, row.unless)) continue;
    if (row.flag) info.*row.flag = true;
    if (row.list) (info.*row.list).push_back(callee);
    return true;
  }
  return false;
}

// A row of a first-match label table.
template <class Word>
struct LabelRow {
  AnyOf<Word> any;  // the text contains one
  std::string_view label;
};

template <class Word, std::size_t N>
constexpr std::string_view first_label(std::string_view text, const std::array<LabelRow<Word>, N>& rows) {
  for (const LabelRow<Word>& row : rows) {
    if (contains_any(text, row.any)) return row.label;
  }
  return {};
}

// Every row of a first-match table has a word that its own `unless` does not
// refuse and that no earlier unconditional row takes.
template <class Row, std::size_t N>
consteval bool rows_reachable(const std::array<Row, N>& rows) {
  for (std::size_t j = 0; j < N; ++j) {
    bool reachable = false;
    for (std::string_view word : rows[j].any) {
      bool taken = false;
      if constexpr (requires(const Row& r) { r.unless; }) taken = contains_any(word, rows[j].unless);
      for (std::size_t i = 0; i < j && !taken; ++i) {
        bool unconditional = true;
        if constexpr (requires(const Row& r) { r.unless; }) unconditional = rows[i].unless.empty();
        taken = unconditional && contains_any(word, rows[i].any);
      }
      reachable = reachable || !taken;
    }
    if (!reachable) return false;
  }
  return true;
}

template <class Info, std::size_t N>
void classify_calls(const FunctionFacts& facts, const std::array<CallRow<Info>, N>& rows, Info& info) {
  for (const std::string& callee : facts.top_level_callees) apply_first_row(callee, rows, info);
}

// ---------------------------------------------------------------- records

inline py::Ref value_of(bool flag) { return py::boolean(flag); }

inline py::Ref value_of(const Callees& callees) { return text_list(callees); }

// A str, or None when empty.
struct Label {
  std::string_view text;
};

inline py::Ref value_of(Label label) { return label.text.empty() ? py::none() : py::str(label.text); }

// A record key and the member of a section's state it is stored from.
template <py::Name Key, auto Member>
struct Field {
  template <class Info>
  static void store(const Info& info, py::Dict& dict) {
    dict.set<Key>(value_of(info.*Member));
  }
};

// Runs one section: when the trigger fires, `build` fills a fresh state whose
// `Fields` are stored, in order, as the info record `InfoKey`; then the flag
// `FlagKey` is stored.
template <py::Name InfoKey, py::Name FlagKey, class... Fields, class Info>
void run_section(const FunctionFacts& facts, py::Dict& record, const Trigger& trigger,
                 void (*build)(const FunctionFacts&, Info&)) {
  const bool fired = fires(facts, trigger);
  if (fired) {
    Info state;
    build(facts, state);
    py::Dict info = py::Dict::make();
    (Fields::store(state, info), ...);
    record.set<InfoKey>(info);
  }
  record.set_bool<FlagKey>(fired);
}

}  // namespace ovra::frameworks::ml
