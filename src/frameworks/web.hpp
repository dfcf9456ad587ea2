// Pieces shared by the web framework sections (flask.cpp, fastapi.cpp,
// sanic.cpp, tornado.cpp, pyramid.cpp): rule rows with an explicit match sense, the route kinds FastAPI and Sanic
// share, response labels, tests over the function's facts and the search
// through nested statement lists.
#pragma once

#include <array>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/vocabulary.hpp"
#include "frameworks/facts.hpp"
#include "host/kinds.hpp"
#include "host/py.hpp"

namespace ovra::frameworks {

using namespace rules;

enum class Sense { equals, contains };

template <VocabularyWord W>
constexpr bool matches(Sense sense, std::string_view text, const W& word) {
  return sense == Sense::equals ? text == word.text : match::contains(text, word.text);
}

// Two tables as one: the rows of `a`, then those of `b`.
template <class T, std::size_t N, std::size_t M>
consteval std::array<T, N + M> concat(const std::array<T, N>& a, const std::array<T, M>& b) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<T, N + M>{{(I < N ? a[I] : b[I - N])...}};
  }(std::make_index_sequence<N + M>{});
}

// A first-match rule table (rows with `sense` and `word`, tried top to
// bottom): no row can only match where an earlier row already does.
template <class Row, std::size_t N>
consteval bool no_shadowed_rows(const std::array<Row, N>& rows) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const Row& earlier = rows[j];
      const Row& later = rows[i];
      if (earlier.sense == Sense::equals && later.sense == Sense::equals && earlier.word.text == later.word.text) {
        return false;
      }
      if (earlier.sense == Sense::contains && match::contains(later.word.text, earlier.word.text)) return false;
    }
  }
  return true;
}

// The first row of a rule table (an array or span of rows) that the text
// matches, or null.
template <class Rows>
constexpr auto first_rule(std::string_view text, const Rows& rows) -> decltype(&*std::begin(rows)) {
  for (const auto& row : rows) {
    if (matches(row.sense, text, row.word)) return &row;
  }
  return nullptr;
}

// An "equals one of `names` or contains one of `fragments`" test in which
// every entry counts: no name twice, no fragment holding another, no name
// holding a fragment.
template <VocabularyWord W, std::size_t N, std::size_t M>
consteval bool minimal_any_of(const std::array<W, N>& names, const std::array<W, M>& fragments) {
  if (!minimal_equals(names) || !minimal_contains(fragments)) return false;
  for (const W& name : names) {
    if (contains_any(name.text, fragments)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- route kinds

enum class RouteEffect { http, websocket, middleware, event, listener, exception, static_files };

// A decorator rule that sets the kind of a route (and, for http, its method).
struct RouteRule {
  Sense sense;
  NameWord word;
  RouteEffect effect;
  std::string_view method;  // for http
};

// What the route rules set, each decorator in turn (later ones overwrite).
struct Route {
  std::string_view route_type = "unknown";
  std::string_view http_method;  // empty: None
  bool websocket = false, middleware = false, event = false, listener = false, exception = false;
};

// The route decorators FastAPI and Sanic share: the HTTP verbs (by name
// and by rule, in this order), websocket and middleware.
inline constexpr std::array<NameWord, 10> kSharedRouteDecorators{
    "get", "post", "put", "delete", "patch", "head", "options", "trace", "websocket", "middleware",
};
inline constexpr std::array<RouteRule, 10> kSharedRouteRules{{
    {Sense::contains, "get", RouteEffect::http, "GET"},
    {Sense::contains, "post", RouteEffect::http, "POST"},
    {Sense::contains, "put", RouteEffect::http, "PUT"},
    {Sense::contains, "delete", RouteEffect::http, "DELETE"},
    {Sense::contains, "patch", RouteEffect::http, "PATCH"},
    {Sense::contains, "head", RouteEffect::http, "HEAD"},
    {Sense::contains, "options", RouteEffect::http, "OPTIONS"},
    {Sense::contains, "trace", RouteEffect::http, "TRACE"},
    {Sense::contains, "websocket", RouteEffect::websocket, ""},
    {Sense::contains, "middleware", RouteEffect::middleware, ""},
}};

// Applies to each decorator name the first rule it matches.
Route scan_routes(const FunctionFacts& facts, std::span<const RouteRule> rules);

// ---------------------------------------------------------------- labels

// A fragment of a dotted call name and the label it gives.
struct CallLabel {
  CallWord fragment;  // contained in the callee
  std::string_view label;
};

// The label of the first fragment the callee contains, or empty.
constexpr std::string_view first_label(std::string_view callee, std::span<const CallLabel> labels) {
  for (const CallLabel& l : labels) {
    if (match::contains(callee, l.fragment.text)) return l.label;
  }
  return {};
}

// A call whose callee contains one of these is asynchronous.
inline constexpr std::array<CallWord, 2> kAsyncCallFragments{"async", "await"};

// The response label of a returned dict ("dict") or constant ("string").
constexpr std::string_view literal_response_label(Kind value_kind) {
  switch (value_kind) {
    case Kind::Dict:
      return "dict";
    case Kind::Str:
    case Kind::Constant:
      return "string";
    default:
      return {};
  }
}

// ---------------------------------------------------------------- facts

// Whether some decorator name passes `test`.
template <class Test>
bool any_decorator(const FunctionFacts& facts, Test&& test) {
  for (const std::string& name : facts.decorator_names) {
    if (test(name)) return true;
  }
  return false;
}

// Whether the callee of some top-level call statement passes `test`.
template <class Test>
bool any_top_level_callee(const FunctionFacts& facts, Test&& test) {
  for (const std::string& callee : facts.top_level_callees) {
    if (test(callee)) return true;
  }
  return false;
}

// Whether a node of this kind may hold statement lists (`body`, `orelse`,
// `finalbody`, `handlers`): compound statements, handlers and unknown kinds.
constexpr bool may_hold_blocks(Kind kind) {
  switch (kind) {
    case Kind::If: case Kind::For: case Kind::AsyncFor: case Kind::While: case Kind::Try: case Kind::TryStar:
    case Kind::With: case Kind::AsyncWith: case Kind::FunctionDef: case Kind::AsyncFunctionDef:
    case Kind::ClassDef: case Kind::ExceptHandler: case Kind::match_case: case Kind::Module: case Kind::Other:
      return true;
    default:
      return false;
  }
}

// Calls `visit` on each element of the node's `body`, `orelse`, `finalbody`
// and `handlers` lists, in this order; a field that is missing or not a list
// is skipped, and an error raised while visiting an element is dropped.
template <class Visit>
void for_each_nested(py::Handle node, Kind kind, Visit&& visit) {
  if (!may_hold_blocks(kind)) return;
  auto each = [&](py::Ref field) {
    if (!field || !py::is_list(field)) return;
    for (py::Handle element : py::items(field)) py::optional_step([&] { visit(element); });
  };
  each(py::opt_attr<"body">(node));
  each(py::opt_attr<"orelse">(node));
  each(py::opt_attr<"finalbody">(node));
  each(py::opt_attr<"handlers">(node));
}

// The callees of top-level call statements that contain "request.", and
// of the others those that contain `response_fragment`, in statement order.
struct CallOperations {
  py::List requests;
  py::List responses;
};
CallOperations request_response_calls(const FunctionFacts& facts, std::string_view response_fragment);

}  // namespace ovra::frameworks
