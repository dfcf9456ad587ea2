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
#include <optional>
#include <string_view>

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

}  // namespace

py::Ref flask_record(const FunctionFacts& facts) {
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
  py::Dict info = py::Dict::make();
  info.set_str<"route_type">(s.route_type);
  info.set<"http_methods">(py::List::make());
  info.set<"route_path">(Py_None);
  info.set<"blueprint_name">(Py_None);
  info.set_bool<"is_api_endpoint">(s.restful);
  info.set_bool<"is_restful_resource">(s.restful);
  info.set_bool<"is_restx_resource">(false);
  info.set_bool<"auth_required">(s.auth_required);
  info.set<"auth_type">(s.auth_type.empty() ? py::none() : py::str(s.auth_type));
  info.set_bool<"cache_enabled">(s.cache_enabled);
  info.set<"cache_timeout">(Py_None);
  info.set<"error_codes">(py::List::make());
  info.set<"api_models">(py::Dict::make());
  info.set<"api_doc">(py::Dict::make());

  py::List requests = py::List::make();
  if (facts.body_is_list) {
    for (py::Handle stmt : py::items(facts.body)) collect_request_attributes(stmt, requests);
  }
  info.set<"request_methods">(requests);
  info.set<"response_types">(facts.body_is_list ? flask_responses(facts) : py::List::make());

  return info;
}

}  // namespace ovra::frameworks
