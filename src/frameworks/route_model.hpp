// What a route is, for the records' web sections and the test context's
// routes alike: the objects that carry routes (by their constructor), the
// decorators that route on each framework's objects and the methods they
// declare, and the names a module binds to such objects.
//
//   from flask import Flask
//   app = Flask(__name__)                      # app: a Flask application
//   @app.post("/items")                        # routes on Flask: POST
//   def add(): ...
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/rules.hpp"
#include "host/kinds.hpp"
#include "host/py.hpp"

namespace ovra::frameworks::routes {

using namespace rules;

enum class WebFramework : unsigned char { flask, fastapi, sanic };

constexpr unsigned bit(WebFramework f) { return 1u << static_cast<unsigned>(f); }
inline constexpr unsigned kAllWeb = bit(WebFramework::flask) | bit(WebFramework::fastapi) | bit(WebFramework::sanic);

// An object that carries routes.
struct ObjectType {
  WebFramework framework = WebFramework::flask;
  bool is_app = false;  // an application, else a blueprint or router registered on one
};

// Route objects by the fully qualified name of their constructor.
inline constexpr auto kRouteObjects = table<CallWord, ObjectType>({
    {is("flask.Flask", "flask.app.Flask"), {WebFramework::flask, true}},
    {is("flask.Blueprint", "flask.blueprints.Blueprint"), {WebFramework::flask, false}},
    {is("fastapi.FastAPI", "fastapi.applications.FastAPI"), {WebFramework::fastapi, true}},
    {is("fastapi.APIRouter", "fastapi.routing.APIRouter"), {WebFramework::fastapi, false}},
    {is("sanic.Sanic", "sanic.app.Sanic"), {WebFramework::sanic, true}},
    {is("sanic.Blueprint", "sanic.blueprints.Blueprint"), {WebFramework::sanic, false}},
});

// The modules whose names a module imports to build route objects.
inline constexpr auto kRouteModules =
    words<CallWord>(is("flask", "fastapi", "sanic"), starts("flask.", "fastapi.", "sanic."));

// Route decorators by name: the frameworks whose objects route with it and
// the method it declares (empty: the `methods=` keyword, else GET).
struct RouteDecorator {
  unsigned frameworks = 0;
  std::string_view method;
};

inline constexpr auto kRouteDecorators = table<NameWord, RouteDecorator>({
    {is("route"), {bit(WebFramework::flask) | bit(WebFramework::sanic), ""}},
    {is("api_route"), {bit(WebFramework::fastapi), ""}},
    {is("get"), {kAllWeb, "GET"}},
    {is("post"), {kAllWeb, "POST"}},
    {is("put"), {kAllWeb, "PUT"}},
    {is("delete"), {kAllWeb, "DELETE"}},
    {is("patch"), {kAllWeb, "PATCH"}},
    {is("head"), {bit(WebFramework::fastapi) | bit(WebFramework::sanic), "HEAD"}},
    {is("options"), {bit(WebFramework::fastapi) | bit(WebFramework::sanic), "OPTIONS"}},
    {is("trace"), {bit(WebFramework::fastapi), "TRACE"}},
});

// WebSocket route decorators by name: the frameworks whose objects take them.
inline constexpr auto kSocketDecorators = table<NameWord, unsigned>({
    {is("websocket"), bit(WebFramework::fastapi) | bit(WebFramework::sanic)},
});

// Whether a decorator name declares a WebSocket route on objects of `f`.
bool socket_decorator(std::string_view name, WebFramework f);

// The HTTP verbs, upper case.
inline constexpr std::string_view kVerbs[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "TRACE"};
// The verb a text names exactly, as a text that lives as long as the program.
std::optional<std::string_view> known_verb(std::string_view text);

// The rule of a decorator name that routes on objects of `f`, or null.
const RouteDecorator* route_decorator(std::string_view name, WebFramework f);

// The methods a route decorator call declares, upper case, without repeats:
// its verb; else its `methods=` when that is a constant list of texts
// (nothing when it is some other expression); else GET.
std::optional<std::vector<std::string>> declared_methods(py::Handle decorator, const RouteDecorator& rule);

// Appends the texts upper-cased (ASCII), skipping repeats.
void add_methods(std::vector<std::string>& methods, const std::vector<std::string>& texts);

// ---------------------------------------------------------------- Django views

// The methods a Django function view declares, upper case, without repeats:
// those of the first of its decorators (in source order) that declares some
// (`require_POST`, `require_http_methods([...])`, DRF's `api_view`); nothing
// when none does (the URL configuration then restricts no method).
std::optional<std::vector<std::string>> django_function_methods(const std::vector<py::Handle>& decorators);

// The methods a Django class view answers: its `http_method_names` when the
// value the class keeps (the last assignment, annotated or not) is a constant
// list of texts, else the verbs it defines methods for.
std::vector<std::string> django_class_methods(py::Handle class_body);

// The verbs a class body defines methods for (`def get(self)`), upper case,
// in source order.
std::vector<std::string> defined_verbs(py::Handle class_body);

// The value last assigned to `name` in a class body (`name = ...` or
// `name: T = ...`), which is the one the class keeps; empty when none is.
py::Ref last_class_assignment(py::Handle body, std::string_view name);

// ---------------------------------------------------------------- module bindings

// The names a module binds at its top level, noted statement by statement
// in source order, so that at any point they are the bindings made so far:
// what each imported name stands for (the route modules' names only) and the
// value last assigned to each name.
class ModuleBindings {
 public:
  // Notes one top-level statement of the module.
  void note(py::Handle statement, Kind kind);

  // The route object a name is bound to now, or nothing.
  std::optional<ObjectType> object_type(std::string_view name) const;
  // The text of the str constant a name is bound to now, or nothing.
  std::optional<std::string> str_constant(std::string_view name) const;
  // Whether some name of a route module was imported: else no name is bound
  // to a route object.
  bool imports_route_names() const { return !imports_.empty(); }

 private:
  std::optional<std::string> qualified(py::Handle expr) const;
  void forget(const std::string& name);

  std::map<std::string, std::string, std::less<>> imports_;  // name -> "flask", "flask.Flask"
  std::map<std::string, py::Ref, std::less<>> values_;       // name -> the assigned expression
};

}  // namespace ovra::frameworks::routes
