// Detects: Flask routes and hooks, with Flask-RESTful/RESTX, the
// Flask-Login/JWT/Principal/Security auth decorators and Flask-Caching.
// Flag `is_flask`, record `flask_info` (flask_record).
// Example:
//   @app.route("/users")               -> route_type "http_endpoint"
//   @login_required                    -> auth_required, auth_type "login"
//   def users(): return jsonify(...)   -> response_types ["json"]
//
// Decorators are seen by their last component, so dotted names such as
// "app.before_request" never reach these tables.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frameworks/record_keys.hpp"
#include "frameworks/sections.hpp"
#include "frameworks/web.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks {

namespace {

// The section fires when a decorator name equals or contains one of these.
constexpr auto kFlaskDecorators = words<NameWord>(
    is("route", "before_request", "after_request", "teardown_request", "before_first_request", "teardown_appcontext",
       "context_processor", "template_filter", "template_global", "template_test", "url_defaults",
       "url_value_preprocessor", "errorhandler", "marshal_with", "expect", "login_required", "fresh_login_required",
       "permission_required", "identity_required", "auth_required", "roles_required", "roles_accepted", "jwt_required",
       "fresh_jwt_required", "verify_jwt_in_request", "cached", "memoize"),
    has("flask", "blueprint"));

struct FlaskState {
  std::string_view route_type = "unknown";
  bool restful = false;
  bool auth_required = false;
  std::string_view auth_type;  // empty: None
  bool cache_enabled = false;
  py::List requests = py::List::make(), responses = py::List::make();
};

// An effect sets only what it names: a later decorator overwrites only those fields.
struct FlaskEffect {
  std::optional<std::string_view> route_type, auth_type;
  bool hook = false;  // the route type is the decorator's own name
  bool restful = false, cache = false;

  void apply(std::string_view name, FlaskState& s) const {
    if (route_type) s.route_type = *route_type;
    if (hook) s.route_type = name;
    if (auth_type) {
      s.auth_required = true;
      s.auth_type = *auth_type;
    }
    s.restful = s.restful || restful;
    s.cache_enabled = s.cache_enabled || cache;
  }
};

// The first row a decorator name matches applies.
constexpr auto kFlaskRules = table<NameWord, FlaskEffect, 10>({
    {has("route"), {.route_type = "http_endpoint"}},
    {is("before_request", "after_request", "teardown_request", "before_first_request", "template_filter",
        "template_global", "template_test", "context_processor", "url_defaults", "url_value_preprocessor"),
     {.hook = true}},
    {has("errorhandler"), {.route_type = "error_handler"}},
    {is("marshal_with", "expect"), {.restful = true}},
    {is("login_required", "fresh_login_required"), {.auth_type = "login"}},
    {is("jwt_required", "fresh_jwt_required", "verify_jwt_in_request"), {.auth_type = "jwt"}},
    {is("permission_required", "identity_required"), {.auth_type = "permission"}},
    {is("auth_required", "roles_required", "roles_accepted"), {.auth_type = "role"}},
    {has("cached", "memoize"), {.cache = true}},
});

// The first fragment the callee of a response call contains gives its label.
constexpr auto kFlaskResponses = table<CallWord, std::string_view>({
    {has("render_template"), "template"},
    {has("redirect"), "redirect"},
    {has("url_for"), "url_for"},
    {has("jsonify"), "json"},
    {has("make_response"), "response"},
    {has("abort"), "abort"},
    {has("send_file", "send_from_directory"), "file"},
});

// The response label of a returned value, or of a call made as a statement.
std::string_view flask_response_label(const BlockStatement& s) {
  if (s.value_kind == Kind::Call) return kFlaskResponses.first_or(s.name, {});
  if (s.value_kind == Kind::Tuple) return "tuple";
  return literal_response_label(s.value_kind);
}

py::List flask_responses(const FunctionFacts& facts) {
  py::List out = py::List::make();
  for (const BlockStatement& s : facts.block) {
    const bool classified =
        s.kind == Kind::Return || ((s.kind == Kind::Expr || s.kind == Kind::Assign) && s.value_kind == Kind::Call);
    if (!classified) continue;
    if (std::string_view label = flask_response_label(s); !label.empty()) out.append_str(label);
  }
  return out;
}

// Appends the attribute names read directly from `request` by a statement
// (`x = request.json`, or `request.form` alone), searching nested blocks.
void collect_request_attributes(py::Handle node, py::List& out) {
  py::DepthGuard guard;
  const Kind kind = kind_of(node);
  if (kind == Kind::Expr || kind == Kind::Assign) {
    if (py::Ref value = py::opt_attr<"value">(node)) collect_request_attributes(value, out);
    return;
  }
  if (kind == Kind::Attribute) {
    py::Ref object = py::opt_attr<"value">(node);
    if (!object || kind_of(object) != Kind::Name) return;
    if (py::utf8(py::attr<"id">(object)) != "request") return;
    if (py::Ref attr = py::opt_attr<"attr">(node)) out.append(py::require_str(std::move(attr), "attribute name"));
    return;
  }
  for_each_nested(node, kind, [&](py::Handle element) { collect_request_attributes(element, out); });
}

// ---------------------------------------------------------------- decorator arguments

// What the route, error handler, cache and API decorators declare:
//   @bp.route("/u/<int:uid>", methods=["get", "POST"])
//     route_path "/u/<int:uid>", http_methods ["GET", "POST"], blueprint_name "bp"

using derived::Decorator;
using derived::Inputs;
using derived::first_call;

constexpr auto kFlaskRoutes = words<NameWord>(is("route"));
// Hooks that a blueprint registers as well as an application.
constexpr auto kFlaskHooks = words<NameWord>(is("route"), has("request", "errorhandler", "context_processor"));
// Objects that are the application, not a blueprint.
constexpr auto kFlaskApplications = words<CallWord>(is("app", "application"));
constexpr auto kFlaskErrorHandlers = words<NameWord>(has("errorhandler"));
constexpr auto kFlaskCaches = words<NameWord>(has("cached", "memoize"));
constexpr auto kFlaskApiModels = words<NameWord>(is("expect", "marshal_with", "marshal_list_with"));
constexpr auto kFlaskApiDoc = words<NameWord>(is("doc"));

const std::vector<Decorator>& flask_decorators(Inputs& in) { return in.decorators_for(WebFramework::flask); }

// A str, int, float or bool constant, else nothing.
py::Ref plain_constant(py::Handle e) {
  if (kind_of(e) != Kind::Constant) return {};
  py::Ref value = py::attr<"value">(e);
  PyObject* v = value.get();
  return PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) ? value : py::Ref();
}

// The methods each route declares; Flask's implicit HEAD and OPTIONS are not listed.
py::Ref http_methods(Inputs& in) {
  derived::DistinctList methods;
  for (const Decorator& d : flask_decorators(in)) {
    const routes::RouteDecorator* rule = derived::route_rule(d, kFlaskRoutes, WebFramework::flask);
    if (!rule) continue;
    if (std::optional<std::vector<std::string>> declared = routes::declared_methods(d.node, *rule)) {
      for (const std::string& m : *declared) methods.add_str(m);
    }
  }
  return derived::unless_empty(methods);
}

py::Ref route_path(Inputs& in) {
  const Decorator* route = derived::first_route(flask_decorators(in), kFlaskRoutes, WebFramework::flask);
  return route ? derived::route_path_arg(in, route->node, "rule") : py::Ref();
}

py::Ref blueprint_name(Inputs& in) {
  for (const Decorator& d : flask_decorators(in)) {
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
}

py::Ref cache_timeout(Inputs& in) {
  const Decorator* cache = first_call(flask_decorators(in), kFlaskCaches);
  if (!cache) return {};
  if (py::Ref timeout = derived::int_arg(derived::kw_arg(cache->node, "timeout"))) return timeout;
  return derived::int_arg(derived::first_arg(cache->node));
}

py::Ref error_codes(Inputs& in) {
  derived::DistinctList codes;
  for (const Decorator& d : flask_decorators(in)) {
    if (!d.is_call || !kFlaskErrorHandlers.any(d.name)) continue;
    if (py::Ref code = derived::int_arg(derived::first_arg(d.node))) codes.add(code);
  }
  return derived::unless_empty(codes);
}

py::Ref api_models(Inputs& in) {
  py::Dict models = py::Dict::make();
  std::vector<std::string_view> seen;
  for (const Decorator& d : flask_decorators(in)) {
    if (!d.is_call || !kFlaskApiModels.any(d.name)) continue;
    if (std::find(seen.begin(), seen.end(), d.name) != seen.end()) continue;
    seen.push_back(d.name);
    if (std::optional<std::string> model = derived::dotted_arg(derived::first_arg(d.node))) {
      models.set(d.name, py::str(*model));
    }
  }
  return models.size() > 0 ? py::Ref(models) : py::Ref();
}

py::Ref api_doc(Inputs& in) {
  const Decorator* doc = first_call(flask_decorators(in), kFlaskApiDoc);
  if (!doc) return {};
  py::Dict entries = py::Dict::make();
  py::Ref keywords = py::attr<"keywords">(doc->node);
  if (!py::is_list(keywords)) return {};
  for (py::Handle keyword : py::items(keywords)) {
    py::Ref arg = py::attr<"arg">(keyword);
    if (!py::is_str(arg)) continue;  // **kwargs
    if (py::Ref value = plain_constant(py::attr<"value">(keyword))) entries.set(arg, value);
  }
  return entries.size() > 0 ? py::Ref(entries) : py::Ref();
}

}  // namespace

py::Ref flask_record(const FunctionFacts& facts, derived::Inputs& in) {
  if (!fires_on_decorators(facts, kFlaskDecorators, WebFramework::flask)) return {};

  FlaskState s;
  for (std::size_t i = 0; i < facts.decorator_names.size(); ++i) {
    if (!facts.reads(i, WebFramework::flask)) continue;
    const std::string& name = facts.decorator_names[i];
    // A route shortcut on a Flask object (`@app.post`) routes like `route`.
    if (facts.framework_of(i) && routes::route_decorator(name, WebFramework::flask)) {
      s.route_type = "http_endpoint";
    } else if (const FlaskEffect* e = kFlaskRules.first(name)) {
      e->apply(name, s);
    }
  }
  if (facts.body_is_list) {
    for (py::Handle stmt : py::items(facts.body)) collect_request_attributes(stmt, s.requests);
    s.responses = flask_responses(facts);
  }

  using S = FlaskState;
  return state_record<
      Field<"route_type", &S::route_type>, Field<"http_methods", start::empty_list, http_methods>,
      Field<"route_path", start::none, route_path>, Field<"blueprint_name", start::none, blueprint_name>,
      Field<"is_api_endpoint", &S::restful>, Field<"is_restful_resource", &S::restful>,
      Field<"is_restx_resource", start::no>, Field<"auth_required", &S::auth_required>,
      Field<"auth_type", label_of<&S::auth_type>>, Field<"cache_enabled", &S::cache_enabled>,
      Field<"cache_timeout", start::none, cache_timeout>, Field<"error_codes", start::empty_list, error_codes>,
      Field<"api_models", start::empty_dict, api_models>, Field<"api_doc", start::empty_dict, api_doc>,
      Field<"request_methods", &S::requests>, Field<"response_types", &S::responses>>(s, in);
}

}  // namespace ovra::frameworks
