// Detects: FastAPI (and Starlette) routes, websockets, middleware, event and
// exception handlers.
// Flag `is_fastapi`, record `fastapi_info` (fastapi_record).
// Example:
//   @router.get("/users/{uid}")                      -> route_type "http_endpoint", http_method "GET"
//   async def user(uid: Annotated[int, Path()], q: Query = None) -> UserOut:
//                                   -> path_params ["uid"], query_params ["q"], response_models [UserOut]
//       return JSONResponse(data)                    -> response_types ["JSONResponse"]
//
// Annotations and expressions are tested as written in source. Decorators
// are seen by their last component, so "app.get" or "router.post" never
// reach these tables.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/naming.hpp"
#include "frameworks/record_keys.hpp"
#include "frameworks/sections.hpp"
#include "frameworks/web.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks {

namespace {

// The section fires when a decorator name equals or contains one of these.
constexpr auto kFastApiDecorators =
    words<NameWord>(kSharedRouteDecorators, is("on_event", "exception_handler", "Depends"), has("fastapi"));

// The first row a decorator name matches applies.
constexpr auto kFastApiRoutes = table<NameWord, RouteEffect>(
    kSharedRouteRows, {
                          {has("on_event"), {"event_handler", {}, &Route::event}},
                          {has("exception_handler"), {"exception_handler", {}, &Route::exception}},
                      });

enum class ParamList { path, query, body };

// The first row a parameter's annotation text matches files it.
constexpr auto kParamRules = table<SourceWord, ParamList>({
    {has("Path"), ParamList::path},
    {has("Query"), ParamList::query},
    {has("Body", "Form", "File"), ParamList::body},
});

// A parameter annotated with one of these names is a dependency.
constexpr auto kDependencyNames =
    words<NameWord>(is("Request", "Response", "HTTPException", "Depends", "Security", "HTTPBearer", "HTTPBasic",
                       "APIKeyHeader", "APIKeyQuery", "APIKeyCookie", "OAuth2PasswordBearer"));

// A text holding one of these names a model...
constexpr auto kModelFragments = words<SourceWord>(has("Schema", "Model"));
// ...as does a capitalised text holding none of these.
constexpr auto kBuiltinTypeFragments = words<SourceWord>(has("str", "int", "float", "bool"));
// A text ending with this names a response model too (a text ending with a
// model fragment already holds it).
constexpr auto kResponseSuffix = words<SourceWord>(ends("Response"));

// The first fragment a response call's callee contains is its label: a
// response class, else "Response".
constexpr auto kResponseClasses = table<CallWord>({
    has("JSONResponse", "PlainTextResponse", "HTMLResponse", "RedirectResponse", "FileResponse", "StreamingResponse"),
    has("Response"),
});

// A middleware statement whose value names this uses `call_next`; an
// annotation calling this is a dependency; a raised call of this an HTTP error.
constexpr auto kCallNext = words<CallWord>(has("call_next"));
constexpr auto kDependsCalls = words<CallWord>(has("Depends"));
constexpr auto kHttpExceptions = words<CallWord>(has("HTTPException"));

// Whether the text starts with an upper-case letter (Unicode).
bool starts_upper(std::string_view text) {
  if (text.empty()) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || length > text.size()) return false;
  Py_UCS4 code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(i) & 0x3F);
  return Py_UNICODE_ISUPPER(code);
}

bool looks_like_model_type(std::string_view text) {
  if (kModelFragments.any(text)) return true;
  return starts_upper(text) && !kBuiltinTypeFragments.any(text);
}

bool is_response_model_name(std::string_view text) { return kResponseSuffix.any(text) || looks_like_model_type(text); }

py::Dict response_model(std::string_view name, std::string_view source) {
  py::Dict entry = py::Dict::make();
  entry.set_str<"name">(name);
  entry.set_str<"source">(source);
  return entry;
}

// A model named by a return annotation (looking through subscripts such as
// List[...] or Optional[...]), or an empty Ref.
py::Ref response_model_from_annotation(py::Handle annotation) {
  py::DepthGuard guard;
  switch (kind_of(annotation)) {
    case Kind::Name: {
      py::Ref id = py::attr<"id">(annotation);
      const std::string_view name = py::utf8(id);
      if (!is_response_model_name(name)) return {};
      return response_model(name, "return_annotation");
    }
    case Kind::Subscript:
      return response_model_from_annotation(py::attr<"slice">(annotation));
    default:
      return {};
  }
}

// Models named by returned names, searching nested blocks.
void collect_response_models(py::Handle stmt, py::List& out) {
  py::DepthGuard guard;
  const Kind kind = kind_of(stmt);
  if (kind == Kind::Return) {
    py::Ref value = py::opt_attr<"value">(stmt);
    if (!value) return;
    const std::string name = common::dotted_name(value);
    if (is_response_model_name(name)) out.append(response_model(name, "return_statement"));
    return;
  }
  for_each_nested(stmt, kind, [&](py::Handle element) { collect_response_models(element, out); });
}

// Uses of `call_next` by a middleware, searching nested blocks.
void collect_middleware_patterns(py::Handle stmt, py::List& out) {
  py::DepthGuard guard;
  const Kind kind = kind_of(stmt);
  if (kind == Kind::Expr || kind == Kind::Assign) {
    py::Ref value = py::opt_attr<"value">(stmt);
    if (value && kCallNext.any(common::dotted_name(value))) {
      out.append_str(kind == Kind::Expr ? "call_next_invocation" : "response_modification");
    }
    return;
  }
  for_each_nested(stmt, kind, [&](py::Handle element) { collect_middleware_patterns(element, out); });
}

// The response label of a returned value (a bare `return` gives none).
std::string_view fastapi_response_label(const BlockStatement& s) {
  if (s.value_kind == Kind::Call) return kResponseClasses.first_word(s.name);
  if (s.value_kind == Kind::List) return "list";
  if (std::string_view label = literal_response_label(s.value_kind); !label.empty()) return label;
  if (s.value.is_none()) return {};
  return looks_like_model_type(FunctionFacts::source_of(s.value)) ? "pydantic_model" : "";
}

// What a FastApiRecord is built from.
struct FastApiState {
  Route route;
  bool is_async = false;
  py::Ref middleware_analysis;
  py::List dependencies = py::List::make(), path = py::List::make(),
           query = py::List::make(), body = py::List::make(), models = py::List::make(), responses = py::List::make(),
           http_exceptions = py::List::make(), async_ops = py::List::make(), response_models = py::List::make();
};

// Files each annotated parameter under path, query, body or model parameters.
void classify_parameters(const FunctionFacts& facts, FastApiState& l) {
  const auto& parameters = facts.parameters();
  if (!parameters) return;
  for (std::size_t i = 0; i < parameters->size(); ++i) {
    const Parameter& p = (*parameters)[i];
    if (p.annotation.is_none()) continue;
    const std::string_view text = facts.annotation_text(i);
    if (const ParamList* list = kParamRules.first(text)) {
      (*list == ParamList::path ? l.path : *list == ParamList::query ? l.query : l.body).append_str(p.name);
    } else if (looks_like_model_type(text)) {
      l.models.append_str(p.name);
      l.body.append_str(p.name);
    }
  }
}

// Records the parameters annotated with a dependency-like name or a Depends call.
void collect_dependencies(const FunctionFacts& facts, py::List& out) {
  const auto& parameters = facts.parameters();
  if (!parameters) return;
  for (const Parameter& p : *parameters) {
    if (p.annotation.is_none()) continue;
    const Kind kind = kind_of(p.annotation);
    if (kind == Kind::Call) {
      const std::string callee = common::dotted_name(py::attr<"func">(p.annotation));
      if (kDependsCalls.any(callee)) {
        py::Dict entry = py::Dict::make();
        entry.set_str<"type">("Depends");
        entry.set_str<"function">(callee);
        out.append(entry);
      }
    } else if (kind == Kind::Name) {
      py::Ref id = py::attr<"id">(p.annotation);
      if (kDependencyNames.any(py::utf8(id))) {
        py::Dict entry = py::Dict::make();
        entry.set<"type">(id);
        out.append(entry);
      }
    }
  }
}

py::Dict middleware_analysis(const FunctionFacts& facts, bool is_middleware) {
  py::Dict analysis = py::Dict::make();
  if (is_middleware) {
    bool request = false, call_next = false;
    if (const auto& parameters = facts.parameters()) {
      for (const Parameter& p : *parameters) {
        request = request || p.name == "request";
        call_next = call_next || p.name == "call_next";
      }
    }
    analysis.set_bool<"has_request_param">(request);
    analysis.set_bool<"has_call_next_param">(call_next);
    analysis.set_bool<"is_valid_middleware">(request && call_next);
  }
  py::List patterns = py::List::make();
  if (facts.body_is_list) {
    for (py::Handle stmt : py::items(facts.body)) collect_middleware_patterns(stmt, patterns);
  }
  analysis.set<"patterns">(patterns);
  return analysis;
}

// Responses, HTTP exceptions and async calls of the block walk.
void scan_fastapi_body(const FunctionFacts& facts, FastApiState& l) {
  for (const BlockStatement& s : facts.block) {
    switch (s.kind) {
      case Kind::Return:
        if (std::string_view label = fastapi_response_label(s); !label.empty()) l.responses.append_str(label);
        break;
      case Kind::Raise:
        if (s.value_kind == Kind::Call && kHttpExceptions.any(s.name)) {
          l.http_exceptions.append_str("HTTPException");
        }
        break;
      case Kind::Expr:
      case Kind::Assign:
        if (s.value_kind == Kind::Await) {
          l.async_ops.append_str("await");
        } else if (s.value_kind == Kind::Call && kAsyncCalls.any(s.name)) {
          l.async_ops.append_str(s.name);
        }
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------- decorator arguments

// What the route, event, exception handler and middleware decorators declare:
//   @router.get("/users/{uid}")   -> route_path "/users/{uid}", router_name "router"

using derived::Decorator;
using derived::Inputs;
using derived::first_call;

constexpr auto kFastapiRoutes =
    words<NameWord>(is("get", "post", "put", "delete", "patch", "head", "options", "trace", "websocket", "api_route"));
constexpr auto kFastapiEvents = words<NameWord>(is("on_event"));
constexpr auto kFastapiExceptionHandlers = words<NameWord>(is("exception_handler"));
constexpr auto kMiddleware = words<NameWord>(is("middleware"));

const std::vector<Decorator>& fastapi_decorators(Inputs& in) { return in.decorators_for(WebFramework::fastapi); }

py::Ref route_path(Inputs& in) {
  const Decorator* route = first_call(fastapi_decorators(in), kFastapiRoutes);
  return route ? derived::route_path_arg(in, route->node, "path") : py::Ref();
}

py::Ref router_name(Inputs& in) {
  const Decorator* route = first_call(fastapi_decorators(in), kFastapiRoutes);
  if (!route) return {};
  std::optional<std::string> object = route->object();
  return object ? py::str(*object) : py::Ref();
}

py::Ref event_type(Inputs& in) {
  const Decorator* event = first_call(fastapi_decorators(in), kFastapiEvents);
  return event ? derived::str_arg(derived::first_arg(event->node)) : py::Ref();
}

py::Ref exception_types(Inputs& in) {
  derived::DistinctList types;
  for (const Decorator& d : fastapi_decorators(in)) {
    if (!d.is_call || !kFastapiExceptionHandlers.any(d.name)) continue;
    py::Ref first = derived::first_arg(d.node);
    if (std::optional<std::string> type = derived::dotted_arg(first)) {
      types.add_str(*type);
    } else if (py::Ref code = derived::int_arg(first)) {
      types.add(py::Ref::checked(PyObject_Str(code.get())));  // a status code: "404"
    }
  }
  return derived::unless_empty(types);
}

py::Ref middleware_type(Inputs& in) {
  const Decorator* middleware = first_call(fastapi_decorators(in), kMiddleware);
  return middleware ? derived::str_arg(derived::first_arg(middleware->node)) : py::Ref();
}

}  // namespace

py::Ref fastapi_record(const FunctionFacts& facts, derived::Inputs& in) {
  if (!fires_on_decorators(facts, kFastApiDecorators, WebFramework::fastapi)) return {};
  const Route route = scan_routes(facts, kFastApiRoutes, WebFramework::fastapi);
  FastApiState l;
  classify_parameters(facts, l);
  collect_dependencies(facts, l.dependencies);

  py::Ref returns = py::attr<"returns">(facts.node);
  if (!returns.is_none()) {
    if (py::Ref model = response_model_from_annotation(returns)) l.response_models.append(model);
  }
  if (facts.body_is_list) {
    for (py::Handle stmt : py::items(facts.body)) collect_response_models(stmt, l.response_models);
  }
  l.middleware_analysis = middleware_analysis(facts, route.middleware);
  scan_fastapi_body(facts, l);
  l.route = route;
  l.is_async = facts.is_async;

  using S = FastApiState;
  return state_record<
      Field<"route_type", [](const S& s) { return s.route.route_type; }>,
      Field<"http_method", [](const S& s) { return Label{s.route.http_method}; }>,
      Field<"route_path", start::none, route_path>, Field<"router_name", start::none, router_name>,
      Field<"is_websocket", [](const S& s) { return s.route.websocket; }>,
      Field<"is_middleware", [](const S& s) { return s.route.middleware; }>,
      Field<"is_event_handler", [](const S& s) { return s.route.event; }>,
      Field<"is_exception_handler", [](const S& s) { return s.route.exception; }>,
      Field<"event_type", start::none, event_type>, Field<"exception_types", start::empty_list, exception_types>,
      Field<"middleware_type", start::none, middleware_type>, Field<"dependencies", &S::dependencies>,
      Field<"path_params", &S::path>, Field<"query_params", &S::query>, Field<"body_params", &S::body>,
      Field<"pydantic_models", &S::models>, Field<"response_types", &S::responses>,
      Field<"http_exceptions", &S::http_exceptions>, Field<"async_operations", &S::async_ops>,
      Field<"is_async", &S::is_async>, Field<"response_models", &S::response_models>,
      Field<"middleware_analysis", &S::middleware_analysis>>(l, in);
}

}  // namespace ovra::frameworks
