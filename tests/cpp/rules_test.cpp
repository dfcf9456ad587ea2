// The rule vocabulary: match senses, combinators, first-match tables and the
// covering relation, checked at compile time; the run only reports success.
#include <cstdio>
#include <optional>
#include <string_view>

#include "common/rules.hpp"

namespace {

using namespace ovra::rules;

// Senses.
static_assert(is("get").matches("get") && !is("get").matches("get_x"));
// The prefix must sit at the front of the name, so "xget_" fails even though it holds "get_".
static_assert(starts("get_").matches("get_user") && !starts("get_").matches("xget_"));
static_assert(ends("_task").matches("send_task") && !ends("_task").matches("task_x"));
static_assert(has("mail").matches("send_email") && !has("mail").matches("send_sms"));

// Combinators.
constexpr auto kEither = either(is("mail"), starts("send_"), has("smtp"));
// A name matches when any alternative holds: "use_smtp" passes only through has("smtp").
static_assert(kEither.matches("mail") && kEither.matches("send_x") && kEither.matches("use_smtp"));
// "email_x" holds "mail" but is not exactly "mail", does not start with "send_" and lacks "smtp".
static_assert(!kEither.matches("email_x"));
constexpr auto kAlso = has("task").and_also(has("run", "execute"));
// Both parts must hold, and the listed words are alternatives: "task_run" passes, "run" fails for
// lacking "task".
static_assert(kAlso.matches("task_run") && !kAlso.matches("task_stop") && !kAlso.matches("run"));
constexpr auto kUnless = has("tf.").unless(has("tf.compat.v1"));
// The unless part removes names the first part would accept: "tf.compat.v1.Session" holds "tf."
// but is refused.
static_assert(kUnless.matches("tf.function") && !kUnless.matches("tf.compat.v1.Session"));
constexpr auto kBoth = has("log").and_also(has("model")).unless(has("debug"));
static_assert(kBoth.matches("log_model") && !kBoth.matches("log_model_debug") && !kBoth.matches("log_x"));

// Covering.
static_assert(covered({Sense::equals, "get"}, {Sense::equals, "get"}));
// covered(a, b) holds when every name matching a also matches b; "get_x" always starts with
// "get_".
static_assert(covered({Sense::equals, "get_x"}, {Sense::starts_with, "get_"}));
static_assert(covered({Sense::equals, "x_get"}, {Sense::ends_with, "_get"}));
static_assert(covered({Sense::equals, "a_db_b"}, {Sense::contains, "db"}));
static_assert(covered({Sense::starts_with, "db_x"}, {Sense::starts_with, "db_"}));
static_assert(covered({Sense::starts_with, "db_x"}, {Sense::contains, "db"}));
// A name starting with "db", such as "dbx", need not start with "db_".
static_assert(!covered({Sense::starts_with, "db"}, {Sense::starts_with, "db_"}));
// "x_dbz" starts with "x_db" but does not end with "db".
static_assert(!covered({Sense::starts_with, "x_db"}, {Sense::ends_with, "db"}));
static_assert(covered({Sense::ends_with, "_db"}, {Sense::ends_with, "db"}));
static_assert(covered({Sense::ends_with, "_db"}, {Sense::contains, "db"}));
static_assert(covered({Sense::contains, "_db_"}, {Sense::contains, "db"}));
// "xdb" holds "db" without starting with it, and "xdbx" is not equal to "db".
static_assert(!covered({Sense::contains, "db"}, {Sense::starts_with, "db"}));
static_assert(!covered({Sense::contains, "db"}, {Sense::equals, "db"}));

// A first-match table: an effect sets only what it names.
struct RouteEffect {
  // An empty optional means the row leaves that field unset.
  std::optional<std::string_view> route_type, auth_type;
  bool cache = false;
};
constexpr auto kRoutes = table<NameWord, RouteEffect>({
    {has("route"), {.route_type = "http_endpoint"}},
    {is("before_request"), {.route_type = "before_request"}},
    {is("login_required", "fresh_login_required"), {.auth_type = "login"}},
    {has("cached", "memoize"), {.cache = true}},
});
// first returns a pointer to the effect of the first row that matches, in row order.
static_assert(*kRoutes.first("route")->route_type == "http_endpoint");
// "reroute_all" holds "route", so the has row takes it.
static_assert(*kRoutes.first("reroute_all")->route_type == "http_endpoint");
static_assert(*kRoutes.first("fresh_login_required")->auth_type == "login");
// The memoize row sets only cache, so route_type stays empty.
static_assert(kRoutes.first("memoize")->cache && !kRoutes.first("memoize")->route_type);
// first gives nullptr when no row matches: "login" equals neither listed name and holds neither
// cache word.
static_assert(kRoutes.first("login") == nullptr && !kRoutes.any("login") && kRoutes.any("cached"));

// Call-name prefixes, exact names and labels read alike.
enum class Category { network, sleep, subprocess };
constexpr auto kCategories = table<CallWord, Category>({
    {starts("requests.", "httpx."), Category::network},
    {is("time.sleep", "asyncio.sleep"), Category::sleep},
    {either(starts("subprocess."), is("os.system")), Category::subprocess},
});
static_assert(*kCategories.first("requests.get") == Category::network);
static_assert(*kCategories.first("asyncio.sleep") == Category::sleep);
static_assert(*kCategories.first("os.system") == Category::subprocess);
// is needs the whole name, so "time.sleeper" and "os.systems" match no row.
static_assert(!kCategories.any("time.sleeper") && !kCategories.any("os.systems"));

// Shared rows and a table's own, checked as one table.
constexpr Row<Category> kSharedRows[] = {{starts("requests."), Category::network}};
// The shared rows come first, then the table's own rows; size counts both, 1 + 1 = 2.
constexpr auto kJoined = table<CallWord, Category>(kSharedRows, {{is("time.sleep"), Category::sleep}});
static_assert(kJoined.size() == 2 && kJoined.first_or("time.sleep", Category::network) == Category::sleep);
// first_or returns the fallback when no row matches: "os.getcwd" is neither under "requests." nor
// "time.sleep".
static_assert(kJoined.first_or("os.getcwd", Category::subprocess) == Category::subprocess);

// A more general row after a narrower one is reachable, and the first one wins.
constexpr auto kLabels = table<CallWord, std::string_view>({
    {has("JSONResponse"), "JSONResponse"},
    {has("Response"), "Response"},
});
// "HTMLResponse" fails the first row and falls through to has("Response").
static_assert(*kLabels.first("JSONResponse") == "JSONResponse" && *kLabels.first("HTMLResponse") == "Response");
// Rows without effects, read for the word that holds: a narrower row first.
constexpr auto kResponses = table<CallWord>({has("JSONResponse", "HTMLResponse"), has("Response")});
static_assert(kResponses.first_word("x.HTMLResponse") == "HTMLResponse" &&
              kResponses.first_word("Response") == "Response");
// Matching is case-sensitive: "x.response" holds neither word, and first_word gives an empty view.
static_assert(kResponses.first_word("x.response").empty());
// A row behind a conditional row stays reachable.
constexpr auto kConditional = table<NameWord, int>({
    {has("task").and_also(has("cron")), 1},
    {has("task"), 2},
});
// "task" lacks "cron", so the conditional row fails and the plain row gives 2.
static_assert(*kConditional.first("cron_task") == 1 && *kConditional.first("task") == 2);

// Vocabularies: the first word that holds, and `each` over all rows.
constexpr auto kQuerysetWords = words<CallWord>(has("filter", "exclude", "get"));
static_assert(kQuerysetWords.first_word("User.objects.get") == "get");
// Words are tried in their listed order, so "filter" is found before "exclude" although "exclude"
// comes first in the name.
static_assert(kQuerysetWords.first_word("qs.exclude_filter") == "filter");
static_assert(kQuerysetWords.first_word("x.all").empty());
constexpr auto kJobNames = words<NameWord>(ends("_task", "_job"), starts("task_"), is("run"));
// "runs" is not exactly "run", does not end with "_task" or "_job" and does not start with
// "task_".
static_assert(kJobNames.any("send_task") && kJobNames.any("task_x") && kJobNames.any("run") && !kJobNames.any("runs"));

constexpr int flags_of(std::string_view name) {
  constexpr auto kFlags = table<NameWord, int>({{has("model", "network"), 1}, {has("train"), 2}, {has("data"), 4}});
  int flags = 0;
  // each calls the function for every matching row, not just the first, so the flags add up.
  kFlags.each(name, [&](int f) { flags |= f; });
  return flags;
}
// "train_model_data" matches all three rows: 1 | 2 | 4 = 7.
static_assert(flags_of("train_model_data") == 7 && flags_of("network") == 1 && flags_of("x") == 0);

}  // namespace

// All checks are static_asserts, so reaching main means they held.
int main() {
  std::puts("rules: all compile-time checks hold");
  return 0;
}
