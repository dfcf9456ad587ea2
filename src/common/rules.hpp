// The rule vocabulary. A rule tests a text by match senses over typed words
// (see vocabulary.hpp): `is` (equals), `starts`, `ends`, `has` (contains),
// combined with `either(...)`, `.and_also(...)` and `.unless(...)`. A `Table`
// holds rows of a rule and an effect, tried from top to bottom:
//
//   // An effect sets only what it names.
//   struct RouteEffect { std::optional<std::string_view> route_type; bool cache = false; };
//   constexpr auto kRoutes = table<NameWord, RouteEffect>({
//       {has("route"), {.route_type = "http_endpoint"}},
//       {is("before_request"), {.route_type = "before_request"}},
//       {has("cached", "memoize"), {.cache = true}},
//   });
//   if (const RouteEffect* e = kRoutes.first(name)) apply(*e);
//
//   constexpr auto kNetwork = table<CallWord, Category>({
//       {starts("requests.", "httpx."), Category::network},
//       {is("time.sleep"), Category::sleep},
//   });
//   constexpr auto kJobNames = words<NameWord>(ends("_task", "_job"), starts("task_"), is("run"));
//   kJobNames.any(name);
//
// Tables are made only by the consteval `table` and `words`, which refuse
// (the table does not compile) a word its word type does not accept, a word
// covered by another word of the same part of its rule, an alternative that
// the row's own `unless` always refuses, and a row that earlier rows always
// take first. Covering: equals e is covered by equals e, starts with p (e
// starts with p), ends with s (e ends with s) or contains c (e contains c);
// starts with p by starts with q (p starts with q) or contains c (p contains
// c); ends with s by ends with t (s ends with t) or contains c (s contains c);
// contains c by contains d (c contains d). A row is unreachable when each of
// its alternatives is covered by an alternative of an earlier row that has no
// "and also" or "unless" part.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "common/text_match.hpp"
#include "common/vocabulary.hpp"

namespace ovra::rules {

enum class Sense : unsigned char { equals, starts_with, ends_with, contains };

// One word and the sense it is tested in.
struct Test {
  Sense sense = Sense::equals;
  std::string_view word;
};

constexpr bool holds(const Test& t, std::string_view text) {
  switch (t.sense) {
    case Sense::equals:
      return text == t.word;
    case Sense::starts_with:
      return text.starts_with(t.word);
    case Sense::ends_with:
      return text.ends_with(t.word);
    case Sense::contains:
      return match::contains(text, t.word);
  }
  return false;
}

// Whether every text that `a` holds for is held by `by` as well.
constexpr bool covered(const Test& a, const Test& by) {
  switch (a.sense) {
    case Sense::equals:
      return holds(by, a.word);
    case Sense::starts_with:
      return (by.sense == Sense::starts_with && a.word.starts_with(by.word)) ||
             (by.sense == Sense::contains && match::contains(a.word, by.word));
    case Sense::ends_with:
      return (by.sense == Sense::ends_with && a.word.ends_with(by.word)) ||
             (by.sense == Sense::contains && match::contains(a.word, by.word));
    case Sense::contains:
      return by.sense == Sense::contains && match::contains(a.word, by.word);
  }
  return false;
}

namespace detail {
// Each is called only where a rule is refused: not a constant expression, so
// the refusal names itself in the compiler's message.
inline void word_not_accepted_by_its_word_type() {}
inline void word_covered_by_another_word_of_its_rule() {}
inline void word_covered_by_another_word_of_its_vocabulary() {}
inline void alternative_always_refused_by_its_unless() {}
inline void row_unreachable_earlier_rows_take_it_first() {}
inline void and_also_given_twice_or_on_a_conditional_rule() {}
inline void conditional_rule_where_alternatives_are_expected() {}
}  // namespace detail

// A rule of up to N tests: the first `n_either` are its alternatives (one
// must hold), the next `n_also` its "and also" part (one must hold as well,
// when there is one), the last `n_unless` its "unless" part (none may hold).
template <std::size_t N>
struct Rule {
  std::array<Test, N> tests{};
  std::size_t n_either = 0, n_also = 0, n_unless = 0;

  constexpr bool conditional() const { return n_also + n_unless > 0; }

  constexpr bool matches(std::string_view text) const {
    if (!any_holds(text, 0, n_either)) return false;
    if (n_also > 0 && !any_holds(text, n_either, n_either + n_also)) return false;
    return !any_holds(text, n_either + n_also, n_either + n_also + n_unless);
  }

  // The first alternative that holds for a text the rule matches, else empty.
  constexpr std::string_view first_word(std::string_view text) const {
    if (!matches(text)) return {};
    for (std::size_t i = 0; i < n_either; ++i) {
      if (holds(tests[i], text)) return tests[i].word;
    }
    return {};
  }

  template <std::size_t M>
  consteval Rule<N + M> and_also(const Rule<M>& other) const {
    if (conditional() || other.conditional()) detail::and_also_given_twice_or_on_a_conditional_rule();
    Rule<N + M> r = widened<N + M>();
    for (std::size_t i = 0; i < other.n_either; ++i) r.tests[n_either + i] = other.tests[i];
    r.n_also = other.n_either;
    return r;
  }

  template <std::size_t M>
  consteval Rule<N + M> unless(const Rule<M>& other) const {
    if (other.conditional()) detail::conditional_rule_where_alternatives_are_expected();
    Rule<N + M> r = widened<N + M>();
    for (std::size_t i = 0; i < other.n_either; ++i) r.tests[n_either + n_also + n_unless + i] = other.tests[i];
    r.n_unless = n_unless + other.n_either;
    return r;
  }

  // The same rule with room for C tests.
  template <std::size_t C>
  consteval Rule<C> widened() const {
    static_assert(C >= N, "a row holds more words than its table's rows have room for");
    Rule<C> r;
    for (std::size_t i = 0; i < N; ++i) r.tests[i] = tests[i];
    r.n_either = n_either;
    r.n_also = n_also;
    r.n_unless = n_unless;
    return r;
  }

 private:
  constexpr bool any_holds(std::string_view text, std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i) {
      if (holds(tests[i], text)) return true;
    }
    return false;
  }
};

// A match sense as a rule builder: `has("a", "b")` holds when the text
// contains one of the words.
template <Sense S>
struct Builder {
  template <class... Words>
  consteval Rule<sizeof...(Words)> operator()(const Words&... words) const {
    Rule<sizeof...(Words)> r;
    std::size_t i = 0;
    ((r.tests[i++] = Test{S, std::string_view(words)}), ...);
    r.n_either = sizeof...(Words);
    return r;
  }
};

inline constexpr Builder<Sense::equals> is;           // the text equals one of the words
inline constexpr Builder<Sense::starts_with> starts;  // starts with one
inline constexpr Builder<Sense::ends_with> ends;      // ends with one
inline constexpr Builder<Sense::contains> has;        // contains one

// One of the rules holds (rules without "and also" or "unless" parts).
template <std::size_t... N>
consteval Rule<(N + ...)> either(const Rule<N>&... rules) {
  Rule<(N + ...)> r;
  auto add = [&r](const auto& rule) {
    if (rule.conditional()) detail::conditional_rule_where_alternatives_are_expected();
    for (std::size_t i = 0; i < rule.n_either; ++i) r.tests[r.n_either++] = rule.tests[i];
  };
  (add(rules), ...);
  return r;
}

// The effect of a table whose rows only tell whether the text matches.
struct NoEffect {};

// The room for tests in each row of a table, unless the table names another.
inline constexpr std::size_t kRowTests = 8;

template <class E, std::size_t Cap = kRowTests>
struct Row {
  Rule<Cap> rule;
  E effect{};

  constexpr Row() = default;
  template <std::size_t K>
  consteval Row(const Rule<K>& r, E e = E{})  // NOLINT: implicit by design
      : rule(r.template widened<Cap>()), effect(e) {}
};

template <class W, class E, std::size_t N, std::size_t Cap>
class Table;

template <class W, class E = NoEffect, std::size_t Cap = kRowTests, std::size_t N>
consteval Table<W, E, N, Cap> table(const std::type_identity_t<Row<E, Cap>> (&rows)[N]);

// Rows tried from top to bottom, each word of type W. Made only by `table`
// and `words`, which check every row.
template <class W, class E, std::size_t N, std::size_t Cap>
class Table {
 public:
  // The effect of the first row the text matches, or null.
  constexpr const E* first(std::string_view text) const {
    for (const Row<E, Cap>& row : rows_) {
      if (row.rule.matches(text)) return &row.effect;
    }
    return nullptr;
  }

  // Whether some row matches.
  constexpr bool any(std::string_view text) const { return first(text) != nullptr; }

  // The effect of the first row the text matches, or `otherwise`.
  constexpr E first_or(std::string_view text, E otherwise) const {
    const E* e = first(text);
    return e ? *e : otherwise;
  }

  // Calls `apply` with the effect of every row the text matches, in order.
  template <class Apply>
  constexpr void each(std::string_view text, Apply&& apply) const {
    for (const Row<E, Cap>& row : rows_) {
      if (row.rule.matches(text)) apply(row.effect);
    }
  }

  // The first alternative that holds, in the first row the text matches; empty when none does.
  constexpr std::string_view first_word(std::string_view text) const {
    for (const Row<E, Cap>& row : rows_) {
      if (std::string_view w = row.rule.first_word(text); !w.empty()) return w;
    }
    return {};
  }

  constexpr std::size_t size() const { return N; }

 private:
  constexpr Table() = default;
  friend consteval Table table<W, E, Cap, N>(const std::type_identity_t<Row<E, Cap>> (&rows)[N]);

  static consteval void check(const std::type_identity_t<Row<E, Cap>> (&rows)[N]) {
    for (std::size_t j = 0; j < N; ++j) {
      const Rule<Cap>& r = rows[j].rule;
      const std::size_t parts[3][2] = {{0, r.n_either},
                                       {r.n_either, r.n_either + r.n_also},
                                       {r.n_either + r.n_also, r.n_either + r.n_also + r.n_unless}};
      for (const auto& part : parts) {
        for (std::size_t a = part[0]; a < part[1]; ++a) {
          if (!W::accepts(r.tests[a].word)) detail::word_not_accepted_by_its_word_type();
          for (std::size_t b = part[0]; b < part[1]; ++b) {
            if (a != b && covered(r.tests[a], r.tests[b])) detail::word_covered_by_another_word_of_its_rule();
          }
        }
      }
      bool reachable = false;
      for (std::size_t a = 0; a < r.n_either; ++a) {
        const Test& alternative = r.tests[a];
        for (std::size_t u = parts[2][0]; u < parts[2][1]; ++u) {
          if (covered(alternative, r.tests[u])) detail::alternative_always_refused_by_its_unless();
        }
        bool taken = false;
        for (std::size_t i = 0; i < j && !taken; ++i) {
          const Rule<Cap>& earlier = rows[i].rule;
          if (earlier.conditional()) continue;
          for (std::size_t b = 0; b < earlier.n_either && !taken; ++b) taken = covered(alternative, earlier.tests[b]);
        }
        reachable = reachable || !taken;
      }
      if (!reachable) detail::row_unreachable_earlier_rows_take_it_first();
    }
  }

  std::array<Row<E, Cap>, N> rows_{};
};

// A table of rows with effects of type E, each word of type W:
// `table<NameWord, Effect>({{has("route"), {...}}, {is("get"), {...}}})`.
template <class W, class E, std::size_t Cap, std::size_t N>
consteval Table<W, E, N, Cap> table(const std::type_identity_t<Row<E, Cap>> (&rows)[N]) {
  Table<W, E, N, Cap>::check(rows);
  Table<W, E, N, Cap> t;
  for (std::size_t i = 0; i < N; ++i) t.rows_[i] = rows[i];
  return t;
}

namespace detail {
template <class W, class E, std::size_t Cap, std::size_t N, std::size_t M>
struct Joined {
  static consteval Table<W, E, N + M, Cap> make(const Row<E, Cap> (&head)[N], const Row<E, Cap> (&tail)[M]) {
    Row<E, Cap> rows[N + M];
    for (std::size_t i = 0; i < N; ++i) rows[i] = head[i];
    for (std::size_t i = 0; i < M; ++i) rows[N + i] = tail[i];
    return table<W, E, Cap>(rows);
  }
};
}  // namespace detail

// Shared rows followed by rows of one table's own, checked as one table:
// `table<NameWord, RouteEffect>(kSharedRouteRows, {{has("on_event"), {...}}})`.
template <class W, class E, std::size_t Cap = kRowTests, std::size_t N, std::size_t M>
consteval Table<W, E, N + M, Cap> table(const Row<E, Cap> (&head)[N],
                                        const std::type_identity_t<Row<E, Cap>> (&tail)[M]) {
  return detail::Joined<W, E, Cap, N, M>::make(head, tail);
}

// A vocabulary: the rules as rows of a table, with no effect, for `any`
// and `first_word`: `words<NameWord>(is("a", "b"), has("c")).any(text)`.
// Beside the table's checks, no word is covered by a word of another row
// without "and also" or "unless" parts, whatever their order.
template <class W, std::size_t... K>
consteval auto words(const Rule<K>&... rules) {
  constexpr std::size_t Cap = std::max({K...});
  constexpr std::size_t N = sizeof...(K);
  const Row<NoEffect, Cap> rows[N] = {Row<NoEffect, Cap>(rules)...};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < N; ++j) {
      if (i == j || rows[j].rule.conditional()) continue;
      for (std::size_t a = 0; a < rows[i].rule.n_either; ++a) {
        for (std::size_t b = 0; b < rows[j].rule.n_either; ++b) {
          if (covered(rows[i].rule.tests[a], rows[j].rule.tests[b])) {
            detail::word_covered_by_another_word_of_its_vocabulary();
          }
        }
      }
    }
  }
  return table<W, NoEffect, Cap>(rows);
}

}  // namespace ovra::rules
