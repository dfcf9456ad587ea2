// Tables that must not compile, one per REFUSED_CASE; the suite compiles each
// and expects the refusal named in the compiler's message. REFUSED_CASE
// "none" must compile (the harness itself works).
#include <type_traits>

#include "common/rules.hpp"

using namespace ovra::rules;

struct none {};
struct covered_row {};
struct covered_by_prefix {};
struct covered_word {};
struct covered_word_in_rule {};
struct bad_word {};
struct refused_alternative {};
struct conditional_either {};
struct covered_by_shared_row {};

constexpr Row<int> kShared[] = {{has("get"), 1}};

template <class Case>
consteval int build() {
  if constexpr (std::is_same_v<Case, covered_row>) {
    // "routes" can only match where "route" already did.
    constexpr auto t = table<NameWord, int>({{has("route"), 1}, {has("routes"), 2}});
    return *t.first("route");
  } else if constexpr (std::is_same_v<Case, covered_by_prefix>) {
    // Every name equal to "get_user" starts with "get_".
    constexpr auto t = table<NameWord, int>({{starts("get_"), 1}, {is("get_user", "get_"), 2}});
    return *t.first("get_");
  } else if constexpr (std::is_same_v<Case, covered_word>) {
    constexpr auto t = words<NameWord>(is("db_x"), has("db"));
    return t.any("db");
  } else if constexpr (std::is_same_v<Case, covered_word_in_rule>) {
    constexpr auto t = table<NameWord, int>({{either(is("db_x"), has("db")), 1}});
    return *t.first("db");
  } else if constexpr (std::is_same_v<Case, bad_word>) {
    // A name never holds a ".".
    constexpr auto t = words<NameWord>(is("app.route"));
    return t.any("x");
  } else if constexpr (std::is_same_v<Case, refused_alternative>) {
    constexpr auto t = words<CallWord>(has("tf.compat").unless(has("tf.")));
    return t.any("x");
  } else if constexpr (std::is_same_v<Case, conditional_either>) {
    constexpr auto t = words<NameWord>(either(has("a").unless(has("b")), has("c")));
    return t.any("x");
  } else if constexpr (std::is_same_v<Case, covered_by_shared_row>) {
    // A table's own row behind shared rows that always take it.
    constexpr auto t = table<NameWord, int>(kShared, {{is("get_all"), 2}});
    return *t.first("get");
  } else {
    constexpr auto t =
        table<NameWord, int>({{has("route"), 1}, {has("task").and_also(has("cron")), 2}, {has("task"), 3}});
    return *t.first("task");
  }
}

int main() { return build<REFUSED_CASE>() == 0; }
