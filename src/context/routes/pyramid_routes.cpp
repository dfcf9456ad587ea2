// Routes of a Pyramid view: the `route_name` of its `@view_config` (or of
// its class's `@view_defaults`) names a `config.add_route(name, pattern)`;
// an `includeme` included with `config.include(..., route_prefix=)` gets
// that prefix:
//
//   @view_config(route_name="item", request_method="GET")  def item(request): ...
//   config.add_route("item", "/items/{id}")
//   -> path "/items/{id}", full_path "/items/{id}", endpoint "item"
#include <algorithm>

#include "common/naming.hpp"
#include "common/rules.hpp"
#include "context/routes/search.hpp"
#include "context/routes/syntax.hpp"

namespace ovra::context::routes {

namespace {

using namespace rules;

enum class ViewDecorator : unsigned char { view_config, view_defaults };

constexpr auto kViewDecorators = table<CallWord, ViewDecorator>({
    {is("pyramid.view.view_config"), ViewDecorator::view_config},
    {is("pyramid.view.view_defaults"), ViewDecorator::view_defaults},
});

constexpr auto kViewDecoratorNames = words<NameWord>(is("view_config"));

// The objects `add_route` is called on: a Configurator, or the parameter of
// a function handed one (`def includeme(config)`).
constexpr auto kConfigurators = words<CallWord>(is("pyramid.config.Configurator"));

constexpr std::string_view kClient = "webtest.TestApp(app)";
constexpr std::string_view kIncludeFunction = "includeme";

struct View {
  std::optional<std::string> route_name;
  std::vector<std::string> methods;
};

// The route name and methods a `view_config` or `view_defaults` call gives.
View read_view(Search& s, py::Handle call) {
  View v;
  if (py::Ref name = keyword(call, "route_name")) v.route_name = s.project.constant_str(s.module, 0, name);
  if (py::Ref method = keyword(call, "request_method")) {
    if (std::optional<std::string> one = str_constant(method)) {
      add_methods(v.methods, {*one});
    } else if (auto several = str_constants(method)) {
      add_methods(v.methods, *several);
    }
  }
  return v;
}

// The handler's view declarations, in source order; a method's class
// defaults fill what its own declaration leaves out.
std::vector<View> views_of(Search& s) {
  auto calls_of = [&](py::Handle node, ViewDecorator which) {
    std::vector<py::Ref> out;
    py::Ref decorators = py::attr<"decorator_list">(node);
    if (!py::is_list(decorators)) return out;
    for (py::Handle d : py::items(decorators)) {
      if (kind_of(d) != Kind::Call) continue;
      Symbol callee = s.project.resolve(s.module, 0, py::attr<"func">(d));
      if (callee.kind != Symbol::Kind::external) continue;
      const ViewDecorator* found = kViewDecorators.first(callee.qualified);
      if (found && *found == which) out.push_back(py::Ref::borrow(d));
    }
    return out;
  };
  View defaults;
  if (s.owner) {
    for (const py::Ref& d : calls_of(s.owner, ViewDecorator::view_defaults)) defaults = read_view(s, d);
  }
  std::vector<View> out;
  for (const py::Ref& d : calls_of(s.function, ViewDecorator::view_config)) {
    View v = read_view(s, d);
    if (!v.route_name) v.route_name = defaults.route_name;
    if (v.methods.empty() && !keyword(d, "request_method")) v.methods = defaults.methods;
    if (v.route_name) out.push_back(std::move(v));
  }
  return out;
}

bool on_configurator(Search& s, const Module& m, const ConfigCall& call) {
  Symbol receiver = s.project.resolve(m, call.scope, call.receiver, call.at);
  if (receiver.kind == Symbol::Kind::parameter) return true;
  if (receiver.kind != Symbol::Kind::value || kind_of(receiver.binding->value) != Kind::Call) return false;
  Symbol ctor = s.project.resolve(*receiver.module, receiver.scope, py::attr<"func">(receiver.binding->value));
  return ctor.kind == Symbol::Kind::external && kConfigurators.any(ctor.qualified);
}

// The module and function a `config.include(...)` argument names:
// "pkg.views", ".views" (against the caller's package), "pkg.views:setup",
// or the module itself.
std::optional<std::pair<std::string, std::string>> included(Search& s, const Module& m, const ConfigCall& call) {
  py::Ref target = positional(call.call, 0);
  if (!target) return std::nullopt;
  if (std::optional<std::string> text = str_constant(target)) {
    std::string function(kIncludeFunction);
    if (const std::size_t colon = text->find(':'); colon != std::string::npos) {
      function = text->substr(colon + 1);
      text->resize(colon);
    }
    const std::size_t dots = std::min(text->find_first_not_of('.'), text->size());
    std::optional<std::string> module =
        absolute_module(m, std::string_view(*text).substr(dots), static_cast<long>(dots));
    if (!module) return std::nullopt;
    return std::pair{*module, function};
  }
  Symbol s_target = s.project.resolve(m, call.scope, target, call.at);
  if (s_target.kind == Symbol::Kind::module) return std::pair{s_target.qualified, std::string(kIncludeFunction)};
  if (s_target.kind == Symbol::Kind::function) return std::pair{s_target.module->name, s_target.name};
  return std::nullopt;
}

// The route prefixes the function holding an `add_route` is included with:
// one per `include(..., route_prefix=)` that names it, none known when
// there is none (nothing when a prefix is not a constant).
std::vector<std::optional<std::string>> route_prefixes(Search& s, const Module& m, int scope) {
  std::vector<std::optional<std::string>> out;
  if (scope == 0) return out;
  for (const Module* c : s.configuring_modules("route_prefix")) {
    for (const ConfigCall& call : c->calls) {
      if (call.method != "include") continue;
      py::Ref prefix = keyword(call.call, "route_prefix");
      if (!prefix) continue;
      auto named = included(s, *c, call);
      if (!named || named->first != m.name || named->second != m.scope_names[static_cast<std::size_t>(scope)]) continue;
      out.push_back(s.project.constant_str(*c, call.scope, prefix));
    }
  }
  return out;
}

// Where the WSGI application is made: `app = config.make_wsgi_app()` at
// module level, or inside a function (`main(global_config, **settings)`).
std::optional<std::string> pyramid_app(Search& s) {
  for (const Module* m : s.configuring_modules("make_wsgi_app")) {
    for (const ConfigCall& call : m->calls) {
      if (call.method != "make_wsgi_app") continue;
      if (call.scope != 0) return app_text(*m, call.scope, "");
      for (const auto& [name, b] : m->scopes[0]) {
        if (b.kind == BindingKind::value && b.value.is(call.call)) return app_text(*m, 0, name);
      }
    }
  }
  return std::nullopt;
}

std::string with_leading_slash(std::string pattern) { return pattern.starts_with('/') ? pattern : "/" + pattern; }

}  // namespace

bool may_name_pyramid_route(py::Handle function) {
  py::Ref decorators = py::attr<"decorator_list">(function);
  if (!py::is_list(decorators)) return false;
  for (py::Handle d : py::items(decorators)) {
    if (kind_of(d) == Kind::Call && kViewDecoratorNames.any(common::decorator_name(d))) return true;
  }
  return false;
}

void pyramid_routes(Search& s, std::vector<RouteEntry>& out) {
  std::vector<View> views = views_of(s);
  if (views.empty()) return;
  std::vector<const Module*> modules = s.configuring_modules("add_route");
  std::optional<std::string> app = pyramid_app(s);
  for (const View& v : views) {
    for (const Module* m : modules) {
      for (const ConfigCall& call : m->calls) {
        if (out.size() >= s.room) return;
        if (call.method != "add_route") continue;
        py::Ref name = argument(call.call, "name", 0);
        if (!name || s.project.constant_str(*m, call.scope, name) != v.route_name) continue;
        if (!on_configurator(s, *m, call)) continue;
        RouteEntry e;
        e.framework = "pyramid";
        e.methods = v.methods;
        if (py::Ref pattern = argument(call.call, "pattern", 1))
          e.path = s.project.constant_str(*m, call.scope, pattern);
        e.style = ParamStyle::braces;
        e.endpoint = v.route_name;
        e.app = app;
        e.client = kClient;
        std::vector<std::optional<std::string>> prefixes = route_prefixes(s, *m, call.scope);
        if (prefixes.empty()) {
          if (e.path) e.full_path = with_leading_slash(*e.path);
          out.push_back(e);
        }
        for (const std::optional<std::string>& prefix : prefixes) {
          RouteEntry with_prefix = e;
          if (e.path && prefix) with_prefix.full_path = with_leading_slash(*nest_prefix(prefix, e.path));
          out.push_back(std::move(with_prefix));
        }
      }
    }
  }
}

}  // namespace ovra::context::routes
