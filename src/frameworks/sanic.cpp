// Sanic sections: Sanic routes, websockets, middleware, listeners and
// exception handlers (first section, from the decorators), and Sanic route
// handlers and request/response calls (second section, from the decorators
// and the top-level calls of the body). Flag `is_sanic`, record `sanic_info`.
//
//   @bp.get("/items")                      -> first: route_type "http_endpoint", http_method "GET"
//   async def items(request: Request):     -> first: body_params ["request"]
//       payload = request.json.get("a")    -> second fires: request_operations ["request.json.get"]
//
// The second section always rewrites `is_sanic`; when it fires its record
// replaces the first one's (in place, or after `is_tornado` when only it fires).
#include <array>
#include <string_view>

#include "frameworks/sections.hpp"
#include "frameworks/web.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks {

namespace {

// ---------------------------------------------------------------- first section

// The first section fires when a decorator name equals one of these...
constexpr auto kSanicDecorators = concat(kSharedRouteDecorators, std::array<NameWord, 7>{
    "listener", "before_server_start", "after_server_start", "before_server_stop", "after_server_stop",
    "exception", "static",
});
// ...or contains this.
constexpr std::array<NameWord, 1> kSanicDecoratorFragments{"sanic"};
static_assert(minimal_any_of(kSanicDecorators, kSanicDecoratorFragments));

// The first row a decorator name matches applies.
constexpr auto kSanicRules = concat(kSharedRouteRules, std::array<RouteRule, 5>{{
    {Sense::contains, "listener", RouteEffect::listener, ""},
    {Sense::contains, "before_server", RouteEffect::listener, ""},
    {Sense::contains, "after_server", RouteEffect::listener, ""},
    {Sense::contains, "exception", RouteEffect::exception, ""},
    {Sense::contains, "static", RouteEffect::static_files, ""},
}});
static_assert(no_shadowed_rows(kSanicRules));

// A parameter whose annotation text contains this takes the request body.
constexpr SourceWord kRequestAnnotation = "Request";

// The first fragment a returned call's callee contains is its label.
constexpr std::array<CallWord, 5> kSanicResponses{"json", "text", "html", "file", "redirect"};

// The first fragment a call's callee contains gives its request label.
constexpr std::array<CallLabel, 4> kSanicRequests{{
    {"request.json", "json"},
    {"request.form", "form"},
    {"request.args", "args"},
    {"request.files", "files"},
}};

// Responses of returns, request reads and async calls of the block walk.
void scan_sanic_body(const FunctionFacts& facts, py::List& responses, py::List& requests, py::List& async_ops) {
  for (const BlockStatement& s : facts.block) {
    if (s.kind == Kind::Return) {
      const std::string_view label =
          s.value_kind == Kind::Call ? first_contained(s.name, kSanicResponses) : literal_response_label(s.value_kind);
      if (!label.empty()) responses.append_str(label);
    } else if ((s.kind == Kind::Expr || s.kind == Kind::Assign) && s.value_kind == Kind::Call) {
      if (std::string_view label = first_label(s.name, kSanicRequests); !label.empty()) requests.append_str(label);
      if (contains_any(s.name, kAsyncCallFragments)) async_ops.append_str(s.name);
    }
  }
}

// ---------------------------------------------------------------- second section

// A Sanic route decorator name equals this...
constexpr std::array<NameWord, 1> kRouteDecorators{"validate"};
// ...or contains one of these.
constexpr std::array<NameWord, 3> kRouteDecoratorFragments{"sanic", "authorized", "inject"};
static_assert(minimal_any_of(kRouteDecorators, kRouteDecoratorFragments));

bool is_sanic_route_decorator(std::string_view name) {
  return equals_any(name, kRouteDecorators) || contains_any(name, kRouteDecoratorFragments);
}

// The second section fires when a top-level callee contains one of these.
constexpr std::array<CallWord, 7> kSanicCallFragments{
    "sanic.",       "request.json",    "request.form",    "request.files",
    "request.args", "request.headers", "request.cookies",
};
static_assert(minimal_contains(kSanicCallFragments));

}  // namespace

void sanic_first_section(const FunctionFacts& facts, py::Dict& record) {
  const bool fires = any_decorator(facts, [](std::string_view name) {
    return equals_any(name, kSanicDecorators) || contains_any(name, kSanicDecoratorFragments);
  });
  if (!fires) {
    record.set_bool<"is_sanic">(false);
    return;
  }
  const Route route = scan_routes(facts, kSanicRules);
  py::List body_params = py::List::make(), responses = py::List::make(), requests = py::List::make(),
           async_ops = py::List::make();

  py::Dict info = py::Dict::make();
  info.set_str<"route_type">(route.route_type);
  info.set<"http_method">(route.http_method.empty() ? py::none() : py::str(route.http_method));
  info.set<"route_path">(Py_None);
  info.set<"blueprint_name">(Py_None);
  info.set_bool<"is_websocket">(route.websocket);
  info.set_bool<"is_middleware">(route.middleware);
  info.set_bool<"is_listener">(route.listener);
  info.set_bool<"is_exception_handler">(route.exception);
  info.set<"listener_event">(Py_None);
  info.set<"exception_types">(py::List::make());
  info.set<"middleware_type">(Py_None);
  info.set<"path_params">(py::List::make());
  info.set<"query_params">(py::List::make());
  info.set<"body_params">(body_params);
  info.set<"response_types">(responses);
  info.set<"request_methods">(requests);
  info.set<"async_operations">(async_ops);
  info.set_bool<"is_async">(facts.is_async);

  if (const auto& parameters = facts.parameters()) {
    for (std::size_t i = 0; i < parameters->size(); ++i) {
      const Parameter& p = (*parameters)[i];
      if (!p.annotation.is_none() && match::contains(facts.annotation_text(i), kRequestAnnotation.text)) {
        body_params.append_str(p.name);
      }
    }
  }
  if (facts.body_is_list) scan_sanic_body(facts, responses, requests, async_ops);

  record.set<"sanic_info">(info);
  record.set_bool<"is_sanic">(true);
}

void sanic_second_section(const FunctionFacts& facts, py::Dict& record) {
  const bool fires = any_decorator(facts, is_sanic_route_decorator) ||
                     any_top_level_callee(facts, [](std::string_view callee) {
                       return contains_any(callee, kSanicCallFragments);
                     });
  if (!fires) {
    record.set_bool<"is_sanic">(false);
    return;
  }
  CallOperations operations = request_response_calls(facts, "response.");

  py::Dict info = py::Dict::make();
  info.set_bool<"is_route_handler">(any_decorator(facts, is_sanic_route_decorator));
  info.set<"http_methods">(py::List::make());
  info.set<"route_path">(Py_None);
  info.set_bool<"is_async">(facts.is_async);
  info.set_bool<"uses_blueprint">(false);
  info.set_bool<"has_middleware">(false);
  info.set<"request_operations">(operations.requests);
  info.set<"response_operations">(operations.responses);

  record.set<"sanic_info">(info);
  record.set_bool<"is_sanic">(true);
}

}  // namespace ovra::frameworks
