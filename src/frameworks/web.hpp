// Pieces shared by the web framework sections (flask.cpp, fastapi.cpp,
// sanic.cpp, tornado.cpp, pyramid.cpp): the route rules FastAPI and Sanic
// share, response labels, tests over the function's facts and the search
// through nested statement lists.
#pragma once

#include <string>
#include <string_view>

#include "common/rules.hpp"
#include "frameworks/facts.hpp"
#include "host/kinds.hpp"
#include "host/py.hpp"

namespace ovra::frameworks {

using namespace rules;

// ---------------------------------------------------------------- route kinds

// What the route rules set, each decorator in turn (later ones overwrite).
struct Route {
  std::string_view route_type = "unknown";
  std::string_view http_method;  // empty: None
  bool websocket = false, middleware = false, event = false, listener = false, exception = false;
};

// A route rule's effect: the route type, the HTTP method of an endpoint
// (empty: unchanged) and the flag it sets (when given).
struct RouteEffect {
  std::string_view route_type;
  std::string_view http_method;
  bool Route::* flag = nullptr;
};

// The route decorators FastAPI and Sanic share: the HTTP verbs, websocket
// and middleware (equals)...
inline constexpr auto kSharedRouteDecorators =
    is("get", "post", "put", "delete", "patch", "head", "options", "trace", "websocket", "middleware");
// ...and the first rows of their route tables (contains).
inline constexpr Row<RouteEffect> kSharedRouteRows[] = {
    {has("get"), {"http_endpoint", "GET"}},
    {has("post"), {"http_endpoint", "POST"}},
    {has("put"), {"http_endpoint", "PUT"}},
    {has("delete"), {"http_endpoint", "DELETE"}},
    {has("patch"), {"http_endpoint", "PATCH"}},
    {has("head"), {"http_endpoint", "HEAD"}},
    {has("options"), {"http_endpoint", "OPTIONS"}},
    {has("trace"), {"http_endpoint", "TRACE"}},
    {has("websocket"), {"websocket", {}, &Route::websocket}},
    {has("middleware"), {"middleware", {}, &Route::middleware}},
};

// Applies to each decorator name the section of `own` reads the first route
// rule it matches. A route decorator on a route object of `own` is an
// endpoint of the method its route declares (its verb, else the first of
// its constant `methods=`, else GET).
template <class RouteRules>
Route scan_routes(const FunctionFacts& facts, const RouteRules& rules, WebFramework own) {
  Route r;
  for (std::size_t i = 0; i < facts.decorator_names.size(); ++i) {
    if (!facts.reads(i, own)) continue;
    const std::string& name = facts.decorator_names[i];
    if (facts.framework_of(i)) {
      if (const routes::RouteDecorator* route = routes::route_decorator(name, own)) {
        r.route_type = "http_endpoint";
        const std::optional<std::string_view> method = facts.declared_method(i, *route);
        if (method) r.http_method = *method;
        continue;
      }
    }
    const RouteEffect* e = rules.first(name);
    if (!e) continue;
    r.route_type = e->route_type;
    if (!e->http_method.empty()) r.http_method = e->http_method;
    if (e->flag) r.*(e->flag) = true;
  }
  return r;
}

// ---------------------------------------------------------------- labels

// A call whose callee contains one of these is asynchronous.
inline constexpr auto kAsyncCalls = words<CallWord>(has("async", "await"));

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

// Whether a node of this kind may hold statement lists (`body`, `orelse`,
// `finalbody`, `handlers`): compound statements, handlers and unknown kinds.
constexpr bool may_hold_blocks(Kind kind) {
  switch (kind) {
    case Kind::If:
    case Kind::For:
    case Kind::AsyncFor:
    case Kind::While:
    case Kind::Try:
    case Kind::TryStar:
    case Kind::With:
    case Kind::AsyncWith:
    case Kind::FunctionDef:
    case Kind::AsyncFunctionDef:
    case Kind::ClassDef:
    case Kind::ExceptHandler:
    case Kind::match_case:
    case Kind::Module:
    case Kind::Other:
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

// A top-level callee holding this is a request operation.
inline constexpr auto kRequestCalls = words<CallWord>(has("request."));

// The callees of top-level call statements that contain "request.", and
// those of the others that match `responses`, in statement order.
struct RequestResponseCalls {
  py::List request_operations = py::List::make(), response_operations = py::List::make();
};

template <class Responses>
RequestResponseCalls request_response_calls(const FunctionFacts& facts, const Responses& responses) {
  RequestResponseCalls calls;
  for (const std::string& callee : facts.top_level_callees) {
    if (kRequestCalls.any(callee)) {
      calls.request_operations.append_str(callee);
    } else if (responses.any(callee)) {
      calls.response_operations.append_str(callee);
    }
  }
  return calls;
}

}  // namespace ovra::frameworks
