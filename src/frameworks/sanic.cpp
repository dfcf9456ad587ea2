// Detects: Sanic routes, websockets, middleware, listeners and exception
// handlers (first section, from the decorators), and Sanic route handlers
// and request/response calls (second section, from the decorators and the
// top-level calls of the body).
// Flag `is_sanic`, record `sanic_info` (sanic_route_record, then sanic_handler_record).
// Example:
//   @bp.get("/items")                      -> first: route_type "http_endpoint", http_method "GET"
//   async def items(request: Request):     -> first: body_params ["request"]
//       payload = request.json.get("a")    -> second fires: request_operations ["request.json.get"]
//
// The second section always rewrites `is_sanic`; when it fires its record
// replaces the first one's (in place, or after `is_tornado` when only it fires).
#include <string_view>

#include "frameworks/sections.hpp"
#include "frameworks/web.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks {

namespace {

// ---------------------------------------------------------------- first section

// The first section fires when a decorator name equals or contains one of these.
constexpr auto kSanicDecorators = words<NameWord>(kSharedRouteDecorators,
                                                  is("listener", "before_server_start", "after_server_start",
                                                     "before_server_stop", "after_server_stop", "exception", "static"),
                                                  has("sanic"));

// The first row a decorator name matches applies.
constexpr auto kSanicRules = table<NameWord, RouteEffect>(
    kSharedRouteRows, {
                          {has("listener", "before_server", "after_server"), {"listener", {}, &Route::listener}},
                          {has("exception"), {"exception_handler", {}, &Route::exception}},
                          {has("static"), {"static_files"}},
                      });

// A parameter whose annotation text contains this takes the request body.
constexpr auto kRequestAnnotation = words<SourceWord>(has("Request"));

// The first fragment a returned call's callee contains is its label.
constexpr auto kSanicResponses = words<CallWord>(has("json", "text", "html", "file", "redirect"));

// The first fragment a call's callee contains gives its request label.
constexpr auto kSanicRequests = table<CallWord, std::string_view>({
    {has("request.json"), "json"},
    {has("request.form"), "form"},
    {has("request.args"), "args"},
    {has("request.files"), "files"},
});

// Responses of returns, request reads and async calls of the block walk.
void scan_sanic_body(const FunctionFacts& facts, py::List& responses, py::List& requests, py::List& async_ops) {
  for (const BlockStatement& s : facts.block) {
    if (s.kind == Kind::Return) {
      const std::string_view label =
          s.value_kind == Kind::Call ? kSanicResponses.first_word(s.name) : literal_response_label(s.value_kind);
      if (!label.empty()) responses.append_str(label);
    } else if ((s.kind == Kind::Expr || s.kind == Kind::Assign) && s.value_kind == Kind::Call) {
      if (std::string_view label = kSanicRequests.first_or(s.name, {}); !label.empty()) requests.append_str(label);
      if (kAsyncCalls.any(s.name)) async_ops.append_str(s.name);
    }
  }
}

// ---------------------------------------------------------------- second section

// A Sanic route decorator name equals or contains one of these.
constexpr auto kRouteDecorators = words<NameWord>(is("validate"), has("sanic", "authorized", "inject"));

// The second section fires, too, when a top-level callee contains one of these.
constexpr auto kSanicCalls = words<CallWord>(has("sanic.", "request.json", "request.form", "request.files",
                                                 "request.args", "request.headers", "request.cookies"));

// Other top-level callees holding this are response operations.
constexpr auto kSanicResponseCalls = words<CallWord>(has("response."));

}  // namespace

py::Ref sanic_route_record(const FunctionFacts& facts) {
  if (!fires_on_decorators(facts, kSanicDecorators, WebFramework::sanic)) return {};
  const Route route = scan_routes(facts, kSanicRules, WebFramework::sanic);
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
      if (!p.annotation.is_none() && kRequestAnnotation.any(facts.annotation_text(i))) {
        body_params.append_str(p.name);
      }
    }
  }
  if (facts.body_is_list) scan_sanic_body(facts, responses, requests, async_ops);

  return info;
}

py::Ref sanic_handler_record(const FunctionFacts& facts) {
  const bool route_handler = any_read_decorator(facts, kRouteDecorators, WebFramework::sanic);
  if (!route_handler && !any_top_level_callee(facts, kSanicCalls)) return {};
  py::Dict info = py::Dict::make();
  info.set_bool<"is_route_handler">(route_handler);
  info.set<"http_methods">(py::List::make());
  info.set<"route_path">(Py_None);
  info.set_bool<"is_async">(facts.is_async);
  info.set_bool<"uses_blueprint">(false);
  info.set_bool<"has_middleware">(false);
  store_request_response_calls(facts, kSanicResponseCalls, info);

  return info;
}

}  // namespace ovra::frameworks
