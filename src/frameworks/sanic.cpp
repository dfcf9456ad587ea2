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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frameworks/record_keys.hpp"
#include "frameworks/sections.hpp"
#include "frameworks/url_paths.hpp"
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

// ---------------------------------------------------------------- route arguments

// What the route decorators declare:
//   @bp.get("/u/<uid:int>")   -> first: route_path "/u/<uid:int>", blueprint_name "bp", path_params ["uid"]

using derived::Decorator;
using derived::Inputs;
using derived::first_call;
using derived::first_named;

constexpr auto kSanicRoutes =
    words<NameWord>(is("get", "post", "put", "delete", "patch", "head", "options", "websocket"));
constexpr auto kSanicListeners = words<NameWord>(is("listener"));
constexpr auto kSanicServerEvents =
    words<NameWord>(is("before_server_start", "after_server_start", "before_server_stop", "after_server_stop"));
constexpr auto kSanicExceptions = words<NameWord>(is("exception"));
constexpr auto kSanicApplication = words<CallWord>(is("app"));
constexpr auto kMiddleware = words<NameWord>(is("middleware"));

const std::vector<Decorator>& sanic_decorators(Inputs& in) { return in.decorators_for(WebFramework::sanic); }

// Whether a route decorator is reached through a blueprint (not the application).
bool on_blueprint(const Decorator& d) {
  if (d.object_type && d.object_type->is_app) return false;
  std::optional<std::string> object = d.object();
  return object && (d.object_type || !kSanicApplication.any(*object));
}

// The names of the `<name>` and `<name:type>` segments of a path, each once.
py::Ref path_param_names(py::Handle path) {
  derived::DistinctList names;
  for (const routes::PathParam& p : routes::path_params(py::source_text(path), routes::ParamStyle::name_first)) {
    if (!p.name.empty()) names.add_str(p.name);
  }
  return derived::unless_empty(names);
}

// The first form's route: the first route decorator call.
const Decorator* first_form_route(Inputs& in) {
  return derived::first_route(sanic_decorators(in), kSanicRoutes, WebFramework::sanic);
}

py::Ref first_route_path(Inputs& in) {
  const Decorator* d = first_form_route(in);
  return d ? derived::route_path_arg(in, d->node, "uri") : py::Ref();
}

py::Ref blueprint_name(Inputs& in) {
  const Decorator* d = first_form_route(in);
  if (!d || !on_blueprint(*d)) return {};
  return py::str(*d->object());
}

py::Ref listener_event(Inputs& in) {
  const std::vector<Decorator>& ds = sanic_decorators(in);
  if (const Decorator* d = first_call(ds, kSanicListeners)) {
    if (py::Ref event = derived::first_or_keyword_str(d->node, "event")) return event;
  }
  const Decorator* d = first_named(ds, kSanicServerEvents);
  return d ? py::str(d->name) : py::Ref();
}

py::Ref exception_types(Inputs& in) {
  derived::DistinctList types;
  for (const Decorator& d : sanic_decorators(in)) {
    if (!d.is_call || !kSanicExceptions.any(d.name)) continue;
    for (const py::Ref& e : derived::positional_args(d.node)) {
      if (std::optional<std::string> type = derived::dotted_arg(e)) types.add_str(*type);
    }
  }
  return derived::unless_empty(types);
}

py::Ref middleware_type(Inputs& in) {
  const Decorator* d = first_named(sanic_decorators(in), kMiddleware);
  if (!d) return {};
  if (d->is_call) {
    if (py::Ref attach_to = derived::first_or_keyword_str(d->node, "attach_to")) return attach_to;
  }
  return py::str("request");
}

py::Ref path_params(Inputs& in) {
  const Decorator* d = first_form_route(in);
  if (!d) return {};
  py::Ref path = derived::route_path_arg(in, d->node, "uri");
  return path ? path_param_names(path) : py::Ref();
}

// The second form's route: the first route decorator call (by the route
// model's Sanic decorators) and its rule.
std::pair<const Decorator*, const routes::RouteDecorator*> second_form_route(Inputs& in) {
  for (const Decorator& d : sanic_decorators(in)) {
    if (!d.is_call) continue;
    if (const routes::RouteDecorator* rule = routes::route_decorator(d.name, WebFramework::sanic)) return {&d, rule};
  }
  return {nullptr, nullptr};
}

py::Ref handler_methods(Inputs& in) {
  auto [d, rule] = second_form_route(in);
  if (!d) return {};
  std::optional<std::vector<std::string>> methods = routes::declared_methods(d->node, *rule);
  return methods && !methods->empty() ? py::Ref(text_list(*methods)) : py::Ref();
}

py::Ref handler_route_path(Inputs& in) {
  const Decorator* d = second_form_route(in).first;
  return d ? derived::route_path_arg(in, d->node, "uri") : py::Ref();
}

py::Ref uses_blueprint(Inputs& in) {
  const Decorator* d = second_form_route(in).first;
  return d && on_blueprint(*d) ? py::boolean(true) : py::Ref();
}

py::Ref has_middleware(Inputs& in) {
  return first_named(sanic_decorators(in), kMiddleware) ? py::boolean(true) : py::Ref();
}

struct RouteState {
  Route route;
  bool is_async = false;
  py::List body_params = py::List::make(), responses = py::List::make(), requests = py::List::make(),
           async_ops = py::List::make();
};

struct HandlerState : RequestResponseCalls {
  bool is_route_handler = false, is_async = false;
};

}  // namespace

py::Ref sanic_route_record(const FunctionFacts& facts, derived::Inputs& in) {
  if (!fires_on_decorators(facts, kSanicDecorators, WebFramework::sanic)) return {};
  RouteState s{scan_routes(facts, kSanicRules, WebFramework::sanic), facts.is_async};
  if (const auto& parameters = facts.parameters()) {
    for (std::size_t i = 0; i < parameters->size(); ++i) {
      const Parameter& p = (*parameters)[i];
      if (!p.annotation.is_none() && kRequestAnnotation.any(facts.annotation_text(i))) {
        s.body_params.append_str(p.name);
      }
    }
  }
  if (facts.body_is_list) scan_sanic_body(facts, s.responses, s.requests, s.async_ops);

  using S = RouteState;
  return state_record<
      Field<"route_type", [](const S& s) { return s.route.route_type; }>,
      Field<"http_method", [](const S& s) { return Label{s.route.http_method}; }>,
      Field<"route_path", start::none, first_route_path>, Field<"blueprint_name", start::none, blueprint_name>,
      Field<"is_websocket", [](const S& s) { return s.route.websocket; }>,
      Field<"is_middleware", [](const S& s) { return s.route.middleware; }>,
      Field<"is_listener", [](const S& s) { return s.route.listener; }>,
      Field<"is_exception_handler", [](const S& s) { return s.route.exception; }>,
      Field<"listener_event", start::none, listener_event>,
      Field<"exception_types", start::empty_list, exception_types>,
      Field<"middleware_type", start::none, middleware_type>, Field<"path_params", start::empty_list, path_params>,
      Field<"query_params", start::empty_list>, Field<"body_params", &S::body_params>,
      Field<"response_types", &S::responses>, Field<"request_methods", &S::requests>,
      Field<"async_operations", &S::async_ops>, Field<"is_async", &S::is_async>>(s, in);
}

py::Ref sanic_handler_record(const FunctionFacts& facts, derived::Inputs& in) {
  const bool route_handler = any_read_decorator(facts, kRouteDecorators, WebFramework::sanic);
  if (!route_handler && !any_top_level_callee(facts, kSanicCalls)) return {};
  HandlerState s{request_response_calls(facts, kSanicResponseCalls)};
  s.is_route_handler = route_handler;
  s.is_async = facts.is_async;
  using S = HandlerState;
  return state_record<Field<"is_route_handler", &S::is_route_handler>,
                      Field<"http_methods", start::empty_list, handler_methods>,
                      Field<"route_path", start::none, handler_route_path>, Field<"is_async", &S::is_async>,
                      Field<"uses_blueprint", start::no, uses_blueprint>,
                      Field<"has_middleware", start::no, has_middleware>,
                      Field<"request_operations", &S::request_operations>,
                      Field<"response_operations", &S::response_operations>>(s, in);
}

}  // namespace ovra::frameworks
