// Routes declared by decorators: Flask, FastAPI and Sanic. A decorator
// routes when it is called on an application or blueprint object of its
// framework, which the object's constructor tells (`bp = Blueprint(...)`
// with `from flask import Blueprint`); the prefixes come from the
// registrations of that object, followed outward to the application:
//
//   bp = Blueprint("items", __name__, url_prefix="/items")     # views.py
//   @bp.get("/<int:id>")  def show(id): ...
//   app.register_blueprint(bp, url_prefix="/v1")                # app.py
//   -> path "/<int:id>", full_path "/v1/<int:id>", endpoint "items.show", app "app:app"
#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include "common/naming.hpp"
#include "common/rules.hpp"
#include "context/routes/search.hpp"
#include "context/routes/syntax.hpp"
#include "frameworks/route_model.hpp"

namespace ovra::context::routes {

namespace {

using namespace rules;

using Framework = frameworks::routes::WebFramework;
using frameworks::routes::kRouteDecorators;
using frameworks::routes::kRouteObjects;
using frameworks::routes::ObjectType;
using frameworks::routes::RouteDecorator;

// How each framework spells what the resolution reads.
struct Traits {
  std::string_view name;
  std::string_view path_keyword;        // the route decorator's path argument
  std::string_view endpoint_keyword;    // the decorator keyword naming the endpoint; empty: the function name
  std::string_view register_method;     // parent.METHOD(child, ...)
  std::string_view register_argument;   // the child's keyword name in that call
  std::string_view register_prefix;     // the prefix keyword of that call
  std::string_view own_prefix;          // the prefix keyword of the child's constructor
  int own_prefix_position;              // its position, -1 when keyword-only
  std::string_view rename_keyword;      // the registration keyword that renames the child; empty: none
  std::string_view unresolved_keyword;  // a keyword that adds a prefix not followed here; empty: none
  bool joins_like_flask;                // else the prefixes are concatenated as they are
  ParamStyle style;
  std::string_view client;
  std::string_view config_word;  // a module that registers holds this
};

constexpr std::array<Traits, 3> kTraits{{
    {"flask", "rule", "endpoint", "register_blueprint", "blueprint", "url_prefix", "url_prefix", 5, "name", "", true,
     ParamStyle::converter_first, "app.test_client()", "register_blueprint"},
    {"fastapi", "path", "", "include_router", "router", "prefix", "prefix", -1, "", "", false, ParamStyle::braces,
     "fastapi.testclient.TestClient(app)", "include_router"},
    {"sanic", "uri", "name", "blueprint", "blueprint", "url_prefix", "url_prefix", 1, "", "version", true,
     ParamStyle::name_first, "app.asgi_client", "blueprint("},
}};

const Traits& traits(Framework f) { return kTraits[static_cast<std::size_t>(f)]; }

// Named status codes: `status.HTTP_201_CREATED`.
constexpr auto kStatusNames = words<CallWord>(starts("fastapi.status.HTTP_", "starlette.status.HTTP_"));

// A route object: its binding and type.
struct RouteObject {
  Symbol symbol;
  ObjectType type;
};

std::optional<ObjectType> object_type(Project& project, const Symbol& s) {
  if (s.kind != Symbol::Kind::value || kind_of(s.binding->value) != Kind::Call) return std::nullopt;
  Symbol ctor = project.resolve(*s.module, s.scope, py::attr<"func">(s.binding->value), s.binding->at);
  if (ctor.kind != Symbol::Kind::external) return std::nullopt;
  const ObjectType* t = kRouteObjects.first(ctor.qualified);
  return t ? std::optional<ObjectType>(*t) : std::nullopt;
}

// One level between the route's object and the application: a child object
// and the call that registers it on its parent.
struct Level {
  RouteObject object;
  const ConfigCall* registration = nullptr;
  const Module* registered_in = nullptr;
};

// One way from the route's object to an application (outermost level first).
struct Way {
  std::vector<Level> levels;
  std::optional<RouteObject> app;  // none when the chain could not be followed to one
};

// The registrations of the project's objects of one framework, each call
// resolved once; the ways from an object to its applications are followed
// depth first and end once `limit` are found, so nested registrations that
// multiply (each blueprint registered several times on the next) cost no
// more than the ways kept.
class Registrations {
 public:
  Registrations(Search& search, Framework f) : search_(search), f_(f) {}

  std::vector<Way> ways(const RouteObject& object, std::size_t limit) {
    std::vector<Way> out;
    limit_ = limit;
    expand(object, 0, out);
    return out;
  }

 private:
  // A registration call and the module it is made in.
  struct Registration {
    const ConfigCall* call;
    const Module* module;
  };
  using Key = std::tuple<const Module*, int, std::string>;  // a binding: module, scope, name

  void expand(const RouteObject& object, int depth, std::vector<Way>& out) {
    if (out.size() >= limit_) return;
    if (object.type.is_app) {
      out.push_back({{}, object});
      return;
    }
    const bool cycle =
        std::any_of(stack_.begin(), stack_.end(), [&](const Symbol& s) { return s.same_binding(object.symbol); });
    if (depth >= kMaxImportSteps || cycle) {
      out.push_back({{{object, nullptr, nullptr}}, std::nullopt});
      return;
    }
    const std::vector<Registration>* found = registrations_of(object.symbol);
    if (!found) {
      out.push_back({{{object, nullptr, nullptr}}, std::nullopt});
      return;
    }
    stack_.push_back(object.symbol);
    for (const Registration& r : *found) {
      if (out.size() >= limit_) break;
      const ConfigCall& call = *r.call;
      const Level level{object, &call, r.module};
      Symbol receiver = search_.project.resolve(*r.module, call.scope, call.receiver, call.at);
      std::optional<ObjectType> type = object_type(search_.project, receiver);
      if (!type || type->framework != f_) {
        out.push_back({{level}, std::nullopt});
        continue;
      }
      const std::size_t first = out.size();
      expand({receiver, *type}, depth + 1, out);
      for (std::size_t i = first; i < out.size(); ++i) out[i].levels.push_back(level);
    }
    stack_.pop_back();
  }

  // The registrations of a child object, in module and statement order; null when there are none.
  const std::vector<Registration>* registrations_of(const Symbol& child) {
    if (!indexed_) index();
    auto it = by_child_.find(Key{child.module, child.scope, child.name});
    return it == by_child_.end() ? nullptr : &it->second;
  }

  void index() {
    indexed_ = true;
    for (const Module* m : search_.configuring_modules(traits(f_).config_word)) {
      for (const ConfigCall& call : m->calls) {
        if (call.method != traits(f_).register_method) continue;
        py::Ref child = argument(call.call, traits(f_).register_argument, 0);
        if (!child) continue;
        Symbol s = search_.project.resolve(*m, call.scope, child, call.at);
        if (!s.module) continue;
        by_child_[Key{s.module, s.scope, s.name}].push_back({&call, m});
      }
    }
  }

  Search& search_;
  Framework f_;
  std::size_t limit_ = 0;
  std::vector<Symbol> stack_;
  bool indexed_ = false;
  std::map<Key, std::vector<Registration>> by_child_;
};

// A prefix keyword's value: absent (nothing set), known (a text, or None),
// or not known statically.
struct Prefix {
  bool known = true;
  std::optional<std::string> text;  // nothing: absent or None
};

Prefix read_prefix(Project& project, const Module& m, int scope, py::Handle value) {
  if (!value) return {};
  bool none = false;
  std::optional<std::string> text = project.constant_str(m, scope, value, &none);
  if (text || none) return {true, text};
  return {false, std::nullopt};
}

// The prefix a child's constructor gives it.
Prefix own_prefix(Project& project, const Traits& t, const RouteObject& object) {
  py::Handle ctor = object.symbol.binding->value;
  if (has_double_star(ctor)) return {false, std::nullopt};
  if (!t.unresolved_keyword.empty() && keyword(ctor, t.unresolved_keyword)) return {false, std::nullopt};
  py::Ref value = t.own_prefix_position >= 0
                      ? argument(ctor, t.own_prefix, static_cast<std::size_t>(t.own_prefix_position))
                      : keyword(ctor, t.own_prefix);
  return read_prefix(project, *object.symbol.module, object.symbol.scope, value);
}

// The prefix a level adds: the registration's, else the child's own.
Prefix level_prefix(Project& project, const Traits& t, const Level& level) {
  const ConfigCall& reg = *level.registration;
  if (!t.unresolved_keyword.empty() && keyword(reg.call, t.unresolved_keyword)) return {false, std::nullopt};
  Prefix own = own_prefix(project, t, level.object);
  py::Ref given = keyword(reg.call, t.register_prefix);
  if (!given) return has_double_star(reg.call) ? Prefix{false, std::nullopt} : own;
  Prefix p = read_prefix(project, *level.registered_in, reg.scope, given);
  if (!p.known) return p;
  if (t.joins_like_flask && !p.text) return own;  // None: the child's own prefix applies
  if (!t.joins_like_flask) {
    // Concatenated: the registration's prefix, then the child's own.
    if (!own.known) return own;
    return {true, p.text.value_or("") + own.text.value_or("")};
  }
  return p;
}

// The blueprint name a level gives the endpoint.
std::optional<std::string> level_name(Project& project, const Traits& t, const Level& level) {
  if (!t.rename_keyword.empty()) {
    if (py::Ref given = keyword(level.registration->call, t.rename_keyword)) {
      return project.constant_str(*level.registered_in, level.registration->scope, given);
    }
  }
  py::Handle ctor = level.object.symbol.binding->value;
  py::Ref name = argument(ctor, "name", 0);
  if (!name) return std::nullopt;
  return project.constant_str(*level.object.symbol.module, level.object.symbol.scope, name);
}

struct Declared {
  Framework framework;
  std::vector<std::string> methods;
  std::optional<std::string> path;
  std::optional<std::string> endpoint_name;  // the function's part of the endpoint
  bool unresolved = false;                   // the decorator itself adds a prefix not followed
  std::optional<long long> status_code;
  std::optional<std::string> response_model;
};

std::optional<long long> status_code(Search& s, py::Handle value) {
  if (!value) return std::nullopt;
  if (std::optional<long long> n = int_constant(value)) return n;
  Symbol named = s.project.resolve(s.module, 0, value);
  if (named.kind != Symbol::Kind::external || !kStatusNames.any(named.qualified)) return std::nullopt;
  const std::string_view rest = std::string_view(named.qualified).substr(named.qualified.find(".HTTP_") + 6);
  if (rest.size() < 3 || !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
      (rest.size() > 3 && rest[3] != '_')) {
    return std::nullopt;
  }
  return std::stoll(std::string(rest.substr(0, 3)));
}

Declared declared(Search& s, py::Handle decorator, const RouteDecorator& rule, Framework f) {
  const Traits& t = traits(f);
  Declared d{f, {}, {}, {}, false, {}, {}};
  d.methods = frameworks::routes::declared_methods(decorator, rule).value_or(std::vector<std::string>());
  if (py::Ref path = argument(decorator, t.path_keyword, 0)) d.path = s.project.constant_str(s.module, 0, path);
  d.endpoint_name = s.function_name;
  if (!t.endpoint_keyword.empty()) {
    if (py::Ref given = keyword(decorator, t.endpoint_keyword)) {
      d.endpoint_name = s.project.constant_str(s.module, 0, given);
    }
  }
  d.unresolved = !t.unresolved_keyword.empty() && keyword(decorator, t.unresolved_keyword);
  if (f == Framework::fastapi) {
    d.status_code = status_code(s, keyword(decorator, "status_code"));
    d.response_model = dotted(keyword(decorator, "response_model"));
  }
  return d;
}

RouteEntry entry_for(Search& s, const Declared& d, const Way& way) {
  const Traits& t = traits(d.framework);
  RouteEntry e;
  e.framework = t.name;
  e.methods = d.methods;
  e.path = d.path;
  e.style = t.style;
  e.status_code = d.status_code;
  e.response_model = d.response_model;
  e.client = t.client;
  if (d.framework == Framework::fastapi) e.endpoint = s.function_name;
  if (!way.app) return e;
  e.app = app_text(*way.app->symbol.module, way.app->symbol.scope, way.app->symbol.name);

  bool known = !d.unresolved;
  std::optional<std::string> prefix;
  std::string concatenated;
  std::vector<std::string> names;
  bool names_known = true;
  for (const Level& level : way.levels) {
    Prefix p = level_prefix(s.project, t, level);
    known = known && p.known;
    if (t.joins_like_flask) {
      prefix = nest_prefix(prefix, p.text);
    } else {
      concatenated += p.text.value_or("");
    }
    if (std::optional<std::string> name = level_name(s.project, t, level)) {
      names.push_back(std::move(*name));
    } else {
      names_known = false;
    }
  }
  if (known && d.path) {
    if (t.joins_like_flask) {
      e.full_path = prefix ? join_prefix(*prefix, *d.path) : *d.path;
    } else {
      e.full_path = concatenated + *d.path;
    }
  }
  if (d.framework != Framework::fastapi && names_known && d.endpoint_name) {
    std::string endpoint;
    for (const std::string& n : names) endpoint += n + ".";
    e.endpoint = endpoint + *d.endpoint_name;
  }
  return e;
}

}  // namespace

bool may_declare_routes(py::Handle function) {
  py::Ref decorators = py::attr<"decorator_list">(function);
  if (!py::is_list(decorators)) return false;
  for (py::Handle decorator : py::items(decorators)) {
    if (kind_of(decorator) == Kind::Call && kind_of(py::attr<"func">(decorator)) == Kind::Attribute &&
        kRouteDecorators.any(common::decorator_name(decorator))) {
      return true;
    }
  }
  return false;
}

void decorator_routes(Search& s, std::vector<RouteEntry>& out) {
  py::Ref decorators = py::attr<"decorator_list">(s.function);
  if (!py::is_list(decorators)) return;
  for (py::Handle decorator : py::items(decorators)) {
    if (kind_of(decorator) != Kind::Call) continue;
    py::Ref func = py::attr<"func">(decorator);
    if (kind_of(func) != Kind::Attribute) continue;
    const std::string name = common::decorator_name(decorator);
    if (!kRouteDecorators.any(name)) continue;
    Symbol object = s.project.resolve(s.module, 0, py::attr<"value">(func), position_of(decorator));
    std::optional<ObjectType> type = object_type(s.project, object);
    if (!type) continue;
    const RouteDecorator* rule = frameworks::routes::route_decorator(name, type->framework);
    if (!rule) continue;
    if (out.size() >= s.room) return;
    const Declared d = declared(s, decorator, *rule, type->framework);
    Registrations registrations(s, type->framework);
    for (const Way& way : registrations.ways({object, *type}, s.room - out.size())) out.push_back(entry_for(s, d, way));
  }
}

}  // namespace ovra::context::routes
