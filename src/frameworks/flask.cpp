// Flask section: Flask routes and hooks, with Flask-RESTful/RESTX, the
// Flask-Login/JWT/Principal/Security auth decorators and Flask-Caching.
// Flag `is_flask`, record `flask_info`.
//
//   @app.route("/users")          -> route_type "http_endpoint"
//   @login_required               -> auth_required, auth_type "login"
//   def users(): return jsonify(...)   -> response_types ["json"]
//
// Decorators are seen by their last component, so dotted names such as
// "app.before_request" never reach these tables.
#include <array>
#include <string_view>

#include "frameworks/sections.hpp"
#include "frameworks/web.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks {

namespace {

// The section fires when a decorator name equals one of these...
constexpr std::array<NameWord, 27> kFlaskDecorators{
    "route",          "before_request",  "after_request",        "teardown_request",   "before_first_request",
    "teardown_appcontext", "context_processor", "template_filter", "template_global",  "template_test",
    "url_defaults",   "url_value_preprocessor", "errorhandler",    "marshal_with",       "expect",
    "login_required", "fresh_login_required", "permission_required", "identity_required", "auth_required",
    "roles_required", "roles_accepted",  "jwt_required",         "fresh_jwt_required", "verify_jwt_in_request",
    "cached",         "memoize",
};
// ...or contains one of these.
constexpr std::array<NameWord, 2> kFlaskDecoratorFragments{"flask", "blueprint"};
static_assert(minimal_any_of(kFlaskDecorators, kFlaskDecoratorFragments));

enum class FlaskEffect { route_type, restful, auth, cache };

struct FlaskRule {
  Sense sense;
  NameWord word;
  FlaskEffect effect;
  std::string_view value;  // the route or auth type
};

// The first row a decorator name matches applies.
constexpr std::array<FlaskRule, 26> kFlaskRules{{
    {Sense::contains, "route", FlaskEffect::route_type, "http_endpoint"},
    {Sense::equals, "before_request", FlaskEffect::route_type, "before_request"},
    {Sense::equals, "after_request", FlaskEffect::route_type, "after_request"},
    {Sense::equals, "teardown_request", FlaskEffect::route_type, "teardown_request"},
    {Sense::equals, "before_first_request", FlaskEffect::route_type, "before_first_request"},
    {Sense::contains, "errorhandler", FlaskEffect::route_type, "error_handler"},
    {Sense::equals, "template_filter", FlaskEffect::route_type, "template_filter"},
    {Sense::equals, "template_global", FlaskEffect::route_type, "template_global"},
    {Sense::equals, "template_test", FlaskEffect::route_type, "template_test"},
    {Sense::equals, "context_processor", FlaskEffect::route_type, "context_processor"},
    {Sense::equals, "url_defaults", FlaskEffect::route_type, "url_defaults"},
    {Sense::equals, "url_value_preprocessor", FlaskEffect::route_type, "url_value_preprocessor"},
    {Sense::equals, "marshal_with", FlaskEffect::restful, ""},
    {Sense::equals, "expect", FlaskEffect::restful, ""},
    {Sense::equals, "login_required", FlaskEffect::auth, "login"},
    {Sense::equals, "fresh_login_required", FlaskEffect::auth, "login"},
    {Sense::equals, "jwt_required", FlaskEffect::auth, "jwt"},
    {Sense::equals, "fresh_jwt_required", FlaskEffect::auth, "jwt"},
    {Sense::equals, "verify_jwt_in_request", FlaskEffect::auth, "jwt"},
    {Sense::equals, "permission_required", FlaskEffect::auth, "permission"},
    {Sense::equals, "identity_required", FlaskEffect::auth, "permission"},
    {Sense::equals, "auth_required", FlaskEffect::auth, "role"},
    {Sense::equals, "roles_required", FlaskEffect::auth, "role"},
    {Sense::equals, "roles_accepted", FlaskEffect::auth, "role"},
    {Sense::contains, "cached", FlaskEffect::cache, ""},
    {Sense::contains, "memoize", FlaskEffect::cache, ""},
}};
static_assert(no_shadowed_rows(kFlaskRules));

// The first fragment the callee of a response call contains gives its label.
constexpr std::array<CallLabel, 8> kFlaskResponses{{
    {"render_template", "template"},
    {"redirect", "redirect"},
    {"url_for", "url_for"},
    {"jsonify", "json"},
    {"make_response", "response"},
    {"abort", "abort"},
    {"send_file", "file"},
    {"send_from_directory", "file"},
}};

struct FlaskState {
  std::string_view route_type = "unknown";
  bool restful = false;
  bool auth_required = false;
  std::string_view auth_type;  // empty: None
  bool cache_enabled = false;
};

void apply_rule(const FlaskRule& rule, FlaskState& s) {
  switch (rule.effect) {
    case FlaskEffect::route_type:
      s.route_type = rule.value;
      break;
    case FlaskEffect::restful:
      s.restful = true;
      break;
    case FlaskEffect::auth:
      s.auth_required = true;
      s.auth_type = rule.value;
      break;
    case FlaskEffect::cache:
      s.cache_enabled = true;
      break;
  }
}

// The response label of a returned value, or of a call made as a statement.
std::string_view flask_response_label(const BlockStatement& s) {
  if (s.value_kind == Kind::Call) return first_label(s.name, kFlaskResponses);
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

void flask_section(const FunctionFacts& facts, py::Dict& record) {
  const bool fires = any_decorator(facts, [](std::string_view name) {
    return equals_any(name, kFlaskDecorators) || contains_any(name, kFlaskDecoratorFragments);
  });
  if (!fires) {
    record.set_bool<"is_flask">(false);
    return;
  }

  FlaskState s;
  for (const std::string& name : facts.decorator_names) {
    if (const FlaskRule* rule = first_rule(name, kFlaskRules)) apply_rule(*rule, s);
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

  record.set<"flask_info">(info);
  record.set_bool<"is_flask">(true);
}

}  // namespace ovra::frameworks
