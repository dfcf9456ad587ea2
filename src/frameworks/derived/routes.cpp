// Routes of the web sections, read from the decorators' arguments: paths,
// declared HTTP methods, blueprints and routers, error codes, events.
//
//   @bp.route("/u/<int:uid>", methods=["get", "POST"])
//     flask_info: route_path "/u/<int:uid>", http_methods ["GET", "POST"], blueprint_name "bp"
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frameworks/derived/fillers.hpp"
#include "frameworks/url_paths.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks::derived {

// Both sources are tried in turn: a first positional argument that is present but not a str
// constant (say a name) does not stop the keyword from being read.
py::Ref first_or_keyword_str(py::Handle call, const char* keyword) {
  if (py::Ref value = str_arg(first_arg(call))) return value;
  return str_arg(kw_arg(call, keyword));
}

py::Ref route_path_arg(Inputs& in, py::Handle call, const char* keyword) {
  // The first positional argument is looked at fully, as a constant and then as a bound name,
  // before the keyword is. With `PATH = "/x"` bound at module level, `@app.route(PATH)` gives
  // "/x".
  for (const py::Ref& e : {first_arg(call), kw_arg(call, keyword)}) {
    if (py::Ref text = str_arg(e)) return text;
    const routes::ModuleBindings* bindings = in.facts().bindings;
    // When the module has no bindings, the argument is absent, or it is not a plain name (an
    // attribute or a call, say), this candidate is skipped and the keyword is tried next.
    if (!e || !bindings || kind_of(e) != Kind::Name) continue;
    if (std::optional<std::string> text = bindings->str_constant(py::utf8(py::attr<"id">(e)))) return py::str(*text);
  }
  return {};
}

bool add_upper(DistinctList& out, py::Handle e) {
  // When `e` is not strs(...), `out` is left as it was. Otherwise each text is added upper-cased,
  // so ["get", "Post"] adds "GET" and "POST".
  std::optional<std::vector<std::string>> texts = strs_arg(e);
  if (!texts) return false;
  for (const std::string& t : *texts) out.add_str(upper_ascii(t));
  return true;
}

namespace {

// The route rule of a decorator a web section reads: on a route object of
// `own`, any route decorator of that framework; elsewhere those `names` admits.
template <class Names>
const routes::RouteDecorator* route_rule(const Decorator& d, const Names& names, WebFramework own) {
  // A decorator on an object of known type needs no name check. An untyped one must pass `names`
  // first. Either way the route model can still find no rule and give null.
  if (!d.object_type && !names.any(d.name)) return nullptr;
  return routes::route_decorator(d.name, own);
}

// The first decorator call that routes: one `route_rule` gives a rule, or
// one that `names` admits.
template <class Names>
const Decorator* first_route(const std::vector<Decorator>& decorators, const Names& names, WebFramework own) {
  for (const Decorator& d : decorators) {
    // `names.any` runs first, so an admitted name counts as a route even when the route model has
    // no rule for it. Only calls count: a bare `@app.route` is skipped.
    if (d.is_call && (names.any(d.name) || route_rule(d, names, own))) return &d;
  }
  return nullptr;
}

// ---------------------------------------------------------------- Flask

constexpr auto kFlaskRoutes = words<NameWord>(is("route"));
// Hooks that a blueprint registers as well as an application.
constexpr auto kFlaskHooks = words<NameWord>(is("route"), has("request", "errorhandler", "context_processor"));
// Objects that are the application, not a blueprint.
constexpr auto kFlaskApplications = words<CallWord>(is("app", "application"));
constexpr auto kFlaskErrorHandlers = words<NameWord>(has("errorhandler"));
// Substring rows, so both `@cache.cached(timeout=50)` and `@cache.memoize(30)` are matched.
constexpr auto kFlaskCaches = words<NameWord>(has("cached", "memoize"));
constexpr auto kFlaskApiModels = words<NameWord>(is("expect", "marshal_with", "marshal_list_with"));
constexpr auto kFlaskApiDoc = words<NameWord>(is("doc"));

// A str, int, float or bool constant, else nothing.
py::Ref plain_constant(py::Handle e) {
  if (kind_of(e) != Kind::Constant) return {};
  py::Ref value = py::attr<"value">(e);
  PyObject* v = value.get();
  // Python's bool is a subclass of int, so True and False pass the PyLong_Check. None, bytes and
  // other constants give nothing.
  return PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) ? value : py::Ref();
}

}  // namespace

void fill_flask(Inputs& in, py::Dict& info) {
  const std::vector<Decorator>& ds = in.decorators_for(WebFramework::flask);
  fill<"http_methods">(info, [&] {
    // The methods each route declares; Flask's implicit HEAD and OPTIONS are not listed.
    DistinctList methods;
    // Every route decorator is read, not only the first, so `@bp.route("/a", methods=["GET"])`
    // over `@bp.route("/b", methods=["POST"])` gives ["GET", "POST"]. Routes that declare no
    // methods add nothing.
    for (const Decorator& d : ds) {
      const routes::RouteDecorator* rule = route_rule(d, kFlaskRoutes, WebFramework::flask);
      if (!rule) continue;
      if (std::optional<std::vector<std::string>> declared = routes::declared_methods(d.node, *rule)) {
        for (const std::string& m : *declared) methods.add_str(m);
      }
    }
    return unless_empty(methods);
  });
  fill<"route_path">(info, [&]() -> py::Ref {
    const Decorator* route = first_route(ds, kFlaskRoutes, WebFramework::flask);
    return route ? route_path_arg(in, route->node, "rule") : py::Ref();
  });
  fill<"blueprint_name">(info, [&]() -> py::Ref {
    // Typed objects go by their type: an application is skipped and a blueprint gives its object
    // name. Untyped ones need a hook name and an object other than app or application. So
    // `@bp.before_request` gives "bp`, while `@app.route` is passed over.
    for (const Decorator& d : ds) {
      if (d.object_type) {
        // A Flask object: a blueprint names itself, the application nothing.
        if (d.object_type->is_app) continue;
      } else if (!kFlaskHooks.any(d.name)) {
        continue;
      }
      std::optional<std::string> object = d.object();
      if (object && (d.object_type || !kFlaskApplications.any(*object))) return py::str(*object);
    }
    return {};
  });
  fill<"cache_timeout">(info, [&]() -> py::Ref {
    const Decorator* cache = first_call(ds, kFlaskCaches);
    if (!cache) return {};
    // The keyword wins over position: `@cache.cached(timeout=50)` gives 50 and
    // `@cache.memoize(30)` gives 30. A value that is not an int leaves the key unset.
    if (py::Ref timeout = int_arg(kw_arg(cache->node, "timeout"))) return timeout;
    return int_arg(first_arg(cache->node));
  });
  fill<"error_codes">(info, [&] {
    DistinctList codes;
    for (const Decorator& d : ds) {
      if (!d.is_call || !kFlaskErrorHandlers.any(d.name)) continue;
      // Only int codes are collected: `@app.errorhandler(404)` adds 404, and
      // `@app.errorhandler(NotFound)` adds nothing.
      if (py::Ref code = int_arg(first_arg(d.node))) codes.add(code);
    }
    return unless_empty(codes);
  });
  fill<"api_models">(info, [&]() -> py::Ref {
    py::Dict models = py::Dict::make();
    std::vector<std::string_view> seen;
    for (const Decorator& d : ds) {
      if (!d.is_call || !kFlaskApiModels.any(d.name)) continue;
      // `seen` keeps the first decorator of each name in list order, so `@ns.expect(a)` above
      // `@ns.expect(b)` gives {"expect": "a"}. The views point into `ds`, which outlives the loop.
      if (std::find(seen.begin(), seen.end(), d.name) != seen.end()) continue;
      seen.push_back(d.name);
      if (std::optional<std::string> model = dotted_arg(first_arg(d.node))) models.set(d.name, py::str(*model));
    }
    return models.size() > 0 ? py::Ref(models) : py::Ref();
  });
  fill<"api_doc">(info, [&]() -> py::Ref {
    const Decorator* doc = first_call(ds, kFlaskApiDoc);
    if (!doc) return {};
    py::Dict entries = py::Dict::make();
    py::Ref keywords = py::attr<"keywords">(doc->node);
    if (!py::is_list(keywords)) return {};
    for (py::Handle keyword : py::items(keywords)) {
      py::Ref arg = py::attr<"arg">(keyword);
      if (!py::is_str(arg)) continue;  // **kwargs
      // Only plain constants are kept: `@ns.doc(description="x", params={...})` gives
      // {"description": "x"}.
      if (py::Ref value = plain_constant(py::attr<"value">(keyword))) entries.set(arg, value);
    }
    return entries.size() > 0 ? py::Ref(entries) : py::Ref();
  });
}

// ---------------------------------------------------------------- FastAPI

namespace {
constexpr auto kFastapiRoutes =
    words<NameWord>(is("get", "post", "put", "delete", "patch", "head", "options", "trace", "websocket", "api_route"));
constexpr auto kFastapiEvents = words<NameWord>(is("on_event"));
constexpr auto kFastapiExceptionHandlers = words<NameWord>(is("exception_handler"));
constexpr auto kMiddleware = words<NameWord>(is("middleware"));
}  // namespace

void fill_fastapi(Inputs& in, py::Dict& info) {
  const std::vector<Decorator>& ds = in.decorators_for(WebFramework::fastapi);
  fill<"route_path">(info, [&]() -> py::Ref {
    const Decorator* route = first_call(ds, kFastapiRoutes);
    // FastAPI names the path keyword `path`, while Flask uses `rule` and Sanic `uri`.
    return route ? route_path_arg(in, route->node, "path") : py::Ref();
  });
  fill<"router_name">(info, [&]() -> py::Ref {
    const Decorator* route = first_call(ds, kFastapiRoutes);
    if (!route) return {};
    // Unlike the blueprint keys, the object is not filtered: `@router.get("/")` gives "router" and
    // `@app.get("/")` gives "app".
    std::optional<std::string> object = route->object();
    return object ? py::str(*object) : py::Ref();
  });
  fill<"event_type">(info, [&]() -> py::Ref {
    const Decorator* event = first_call(ds, kFastapiEvents);
    return event ? str_arg(first_arg(event->node)) : py::Ref();
  });
  fill<"exception_types">(info, [&] {
    DistinctList types;
    for (const Decorator& d : ds) {
      if (!d.is_call || !kFastapiExceptionHandlers.any(d.name)) continue;
      py::Ref first = first_arg(d.node);
      // A dotted name is tried before an int. A status code is stored as its text, so
      // `@app.exception_handler(404)` gives "404".
      if (std::optional<std::string> type = dotted_arg(first)) {
        types.add_str(*type);
      } else if (py::Ref code = int_arg(first)) {
        types.add(py::Ref::checked(PyObject_Str(code.get())));  // a status code: "404"
      }
    }
    return unless_empty(types);
  });
  fill<"middleware_type">(info, [&]() -> py::Ref {
    const Decorator* middleware = first_call(ds, kMiddleware);
    return middleware ? str_arg(first_arg(middleware->node)) : py::Ref();
  });
}

// ---------------------------------------------------------------- Sanic

namespace {

constexpr auto kSanicRoutes =
    words<NameWord>(is("get", "post", "put", "delete", "patch", "head", "options", "websocket"));
constexpr auto kSanicListeners = words<NameWord>(is("listener"));
constexpr auto kSanicServerEvents =
    words<NameWord>(is("before_server_start", "after_server_start", "before_server_stop", "after_server_stop"));
constexpr auto kSanicExceptions = words<NameWord>(is("exception"));
constexpr auto kSanicApplication = words<CallWord>(is("app"));

// The names of the `<name>` and `<name:type>` segments of a path, each once.
py::Ref path_params(py::Handle path) {
  DistinctList names;
  // Only named segments are kept, each once: "/u/<uid:int>/<slug>" gives ["uid", "slug"].
  for (const routes::PathParam& p : routes::path_params(py::source_text(path), routes::ParamStyle::name_first)) {
    if (!p.name.empty()) names.add_str(p.name);
  }
  return unless_empty(names);
}

// The first Sanic form (`route_type` ... `is_async`).
void fill_sanic_first(Inputs& in, py::Dict& info) {
  const std::vector<Decorator>& ds = in.decorators_for(WebFramework::sanic);
  // The lambda scans `ds` again each time it is called, so every key below looks at the same first
  // routing decorator.
  auto route = [&] { return first_route(ds, kSanicRoutes, WebFramework::sanic); };
  fill<"route_path">(info, [&]() -> py::Ref {
    const Decorator* d = route();
    return d ? route_path_arg(in, d->node, "uri") : py::Ref();
  });
  fill<"blueprint_name">(info, [&]() -> py::Ref {
    const Decorator* d = route();
    if (!d) return {};
    // Unlike Flask, only the route decorator itself is looked at, not hooks. A typed application
    // gives nothing, and an untyped object named "app" is rejected.
    if (d->object_type && d->object_type->is_app) return {};
    std::optional<std::string> object = d->object();
    return object && (d->object_type || !kSanicApplication.any(*object)) ? py::str(*object) : py::Ref();
  });
  fill<"listener_event">(info, [&]() -> py::Ref {
    if (const Decorator* d = first_call(ds, kSanicListeners)) {
      // A listener call whose event is not a str constant falls through to the server-event
      // decorators. So a bare `@app.before_server_start` still gives "before_server_start".
      if (py::Ref event = first_or_keyword_str(d->node, "event")) return event;
    }
    const Decorator* d = first_named(ds, kSanicServerEvents);
    return d ? py::str(d->name) : py::Ref();
  });
  fill<"exception_types">(info, [&] {
    DistinctList types;
    for (const Decorator& d : ds) {
      if (!d.is_call || !kSanicExceptions.any(d.name)) continue;
      // Every positional argument counts, unlike FastAPI, which reads only the first:
      // `@app.exception(NotFound, ServerError)` adds both.
      for (const py::Ref& e : positional_args(d.node)) {
        if (std::optional<std::string> type = dotted_arg(e)) types.add_str(*type);
      }
    }
    return unless_empty(types);
  });
  fill<"middleware_type">(info, [&]() -> py::Ref {
    const Decorator* d = first_named(ds, kMiddleware);
    if (!d) return {};
    if (d->is_call) {
      if (py::Ref attach_to = first_or_keyword_str(d->node, "attach_to")) return attach_to;
    }
    // A bare `@app.middleware`, or a call without a str `attach_to`, gives "request".
    // `@app.middleware("response")` gives "response".
    return py::str("request");
  });
  fill<"path_params">(info, [&]() -> py::Ref {
    const Decorator* d = route();
    if (!d) return {};
    // This reads the path the same way as `route_path`, so a name bound to a str constant also
    // yields parameters.
    py::Ref path = route_path_arg(in, d->node, "uri");
    return path ? path_params(path) : py::Ref();
  });
}

// The second Sanic form (`is_route_handler` ... `response_operations`).
void fill_sanic_second(Inputs& in, py::Dict& info) {
  const std::vector<Decorator>& ds = in.decorators_for(WebFramework::sanic);
  // The route decorator and the method its row declares.
  // The first route decorator call (by the route model's Sanic decorators) and its rule.
  auto route = [&]() -> std::pair<const Decorator*, const routes::RouteDecorator*> {
    for (const Decorator& d : ds) {
      if (!d.is_call) continue;
      // Here `names` and object types play no part: the first call for which the route model has a
      // Sanic rule wins.
      if (const routes::RouteDecorator* rule = routes::route_decorator(d.name, WebFramework::sanic)) return {&d, rule};
    }
    return {nullptr, nullptr};
  };
  fill<"http_methods">(info, [&]() -> py::Ref {
    auto [d, rule] = route();
    if (!d) return {};
    std::optional<std::vector<std::string>> methods = routes::declared_methods(d->node, *rule);
    // A route that declares no methods, or declares an empty list, leaves the key unset.
    return methods && !methods->empty() ? py::Ref(text_list(*methods)) : py::Ref();
  });
  fill<"route_path">(info, [&]() -> py::Ref {
    const Decorator* d = route().first;
    return d ? route_path_arg(in, d->node, "uri") : py::Ref();
  });
  fill<"uses_blueprint">(info, [&]() -> py::Ref {
    const Decorator* d = route().first;
    if (!d) return {};
    if (d->object_type && d->object_type->is_app) return {};
    std::optional<std::string> object = d->object();
    // This key is either set to True or left as it was; it is never set to False.
    return object && (d->object_type || !kSanicApplication.any(*object)) ? py::boolean(true) : py::Ref();
  });
  // A bare decorator and a call both count, since first_named ignores `is_call`.
  fill<"has_middleware">(
      info, [&]() -> py::Ref { return first_named(ds, kMiddleware) ? py::boolean(true) : py::Ref(); });
}

}  // namespace

void fill_sanic(Inputs& in, py::Dict& info) {
  // `is_route_handler` is checked first, so a record holding both keys is filled as the second
  // form. A record with neither key is left untouched.
  if (info.find<"is_route_handler">()) {
    fill_sanic_second(in, info);
  } else if (info.find<"route_type">()) {
    fill_sanic_first(in, info);
  }
}

// ---------------------------------------------------------------- Pyramid

namespace {
constexpr auto kPyramidViews = words<NameWord>(is("view_config"));
}  // namespace

void fill_pyramid(Inputs& in, py::Dict& info) {
  // Each key finds the first `view_config` call again, so all of them read the same decorator.
  auto view = [&] { return first_call(in.decorators_for(std::nullopt), kPyramidViews); };
  auto keyword_str = [&](const char* keyword) -> py::Ref {
    const Decorator* d = view();
    return d ? str_arg(kw_arg(d->node, keyword)) : py::Ref();
  };
  fill<"route_name">(info, [&] { return keyword_str("route_name"); });
  fill<"http_methods">(info, [&]() -> py::Ref {
    const Decorator* d = view();
    if (!d) return {};
    py::Ref declared = kw_arg(d->node, "request_method");
    DistinctList methods;
    // A single str such as `request_method="post"` gives ["POST"]. A list or tuple goes through
    // add_upper, so ("GET", "post") gives ["GET", "POST"]. Any other value leaves the key unset.
    if (py::Ref one = str_arg(declared)) {
      methods.add_str(upper_ascii(py::source_text(one)));
    } else {
      add_upper(methods, declared);
    }
    return unless_empty(methods);
  });
  fill<"renderer">(info, [&] { return keyword_str("renderer"); });
  fill<"permission">(info, [&] { return keyword_str("permission"); });
  fill<"context">(info, [&]() -> py::Ref {
    const Decorator* d = view();
    if (!d) return {};
    py::Ref context = kw_arg(d->node, "context");
    // A dotted name is tried before a str, so `context=Root` gives "Root" and `context="pkg.Root"`
    // gives "pkg.Root".
    if (std::optional<std::string> name = dotted_arg(context)) return py::str(*name);
    return str_arg(context);
  });
}

}  // namespace ovra::frameworks::derived
