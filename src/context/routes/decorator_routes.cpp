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
#include <set>
#include <tuple>

#include "common/naming.hpp"
#include "common/rules.hpp"
#include "common/statement_walk.hpp"
#include "context/routes/search.hpp"
#include "context/routes/syntax.hpp"
#include "frameworks/derived/arguments.hpp"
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
  std::string_view mount_method;  // parent.METHOD(path, app): an application under a path; empty: none
};

constexpr std::array<Traits, 3> kTraits{{
    {"flask", "rule", "endpoint", "register_blueprint", "blueprint", "url_prefix", "url_prefix", 5, "name", "", true,
     ParamStyle::converter_first, "app.test_client()", "register_blueprint", ""},
    {"fastapi", "path", "", "include_router", "router", "prefix", "prefix", -1, "", "", false, ParamStyle::braces,
     "fastapi.testclient.TestClient(app)", "include_router", "mount"},
    {"sanic", "uri", "name", "blueprint", "blueprint", "url_prefix", "url_prefix", 1, "", "version", true,
     ParamStyle::name_first, "app.asgi_client", "blueprint(", ""},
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
  bool mount = false;  // an application mounted under a path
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
    const bool cycle =
        std::any_of(stack_.begin(), stack_.end(), [&](const Symbol& s) { return s.same_binding(object.symbol); });
    if (object.type.is_app) {
      // The application itself, then each application it is mounted on.
      out.push_back({{}, object});
      if (traits(f_).mount_method.empty() || depth >= kMaxImportSteps || cycle) return;
      if (const std::vector<Registration>* mounts = registrations_of(object.symbol, true)) {
        follow(object, *mounts, depth, true, out);
      }
      return;
    }
    if (depth >= kMaxImportSteps || cycle) {
      out.push_back({{{object, nullptr, nullptr}}, std::nullopt});
      return;
    }
    const std::vector<Registration>* found = registrations_of(object.symbol, false);
    if (!found) {
      // A router whose routes only document callbacks serves none of them.
      if (!serves_callbacks_only(object.symbol)) out.push_back({{{object, nullptr, nullptr}}, std::nullopt});
      return;
    }
    follow(object, *found, depth, false, out);
  }

  // The ways out through each registration of `object` on a parent.
  void follow(const RouteObject& object, const std::vector<Registration>& found, int depth, bool mount,
              std::vector<Way>& out) {
    stack_.push_back(object.symbol);
    for (const Registration& r : found) {
      if (out.size() >= limit_) break;
      const ConfigCall& call = *r.call;
      const Level level{object, &call, r.module, mount};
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

  // The registrations (or mounts) of a child object, in module and
  // statement order; null when there are none.
  const std::vector<Registration>* registrations_of(const Symbol& child, bool mounts) {
    bool& indexed = mounts ? mounts_indexed_ : indexed_;
    if (!indexed) {
      indexed = true;
      index(mounts);
    }
    const auto& by_child = mounts ? mounted_ : by_child_;
    auto it = by_child.find(Key{child.module, child.scope, child.name});
    return it == by_child.end() ? nullptr : &it->second;
  }

  bool serves_callbacks_only(const Symbol& router) {
    if (f_ != Framework::fastapi) return false;
    if (!callbacks_indexed_) {
      callbacks_indexed_ = true;
      for (const Module* m : search_.configuring_modules("callbacks")) {
        for (const ConfigCall& call : m->calls) {
          if (call.method != "callbacks") continue;
          Symbol s = search_.project.resolve(*m, call.scope, call.receiver, call.at);
          if (s.module) callbacks_.emplace(s.module, s.scope, s.name);
        }
      }
    }
    return callbacks_.contains(Key{router.module, router.scope, router.name});
  }

  // The registrations, or the mounts, of the project's objects.
  void index(bool mounts) {
    const Traits& t = traits(f_);
    if (mounts && t.mount_method.empty()) return;
    for (const Module* m : search_.configuring_modules(mounts ? std::string_view(".mount(") : t.config_word)) {
      for (const ConfigCall& call : m->calls) {
        if (call.method != (mounts ? t.mount_method : t.register_method)) continue;
        py::Ref child = mounts ? argument(call.call, "app", 1) : argument(call.call, t.register_argument, 0);
        if (!child) continue;
        Symbol s = search_.project.resolve(*m, call.scope, child, call.at);
        if (!s.module) continue;
        (mounts ? mounted_ : by_child_)[Key{s.module, s.scope, s.name}].push_back({&call, m});
      }
    }
  }

  Search& search_;
  Framework f_;
  std::size_t limit_ = 0;
  std::vector<Symbol> stack_;
  bool indexed_ = false;
  bool mounts_indexed_ = false;
  std::map<Key, std::vector<Registration>> by_child_;
  std::map<Key, std::vector<Registration>> mounted_;
  bool callbacks_indexed_ = false;
  std::set<Key> callbacks_;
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
  if (level.mount) {
    // A mount's path, without its trailing slashes, before the application's routes.
    Prefix p = read_prefix(project, *level.registered_in, reg.scope, argument(reg.call, "path", 0));
    if (!p.known || !p.text) return {false, std::nullopt};
    while (p.text->ends_with('/')) p.text->pop_back();
    return p;
  }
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
  bool socket = false;  // a WebSocket route
};

// Where a route's arguments are read: a module and one of its scopes.
struct Place {
  const Module& module;
  int scope = 0;
};

std::optional<long long> status_code(Search& s, const Place& at, py::Handle value) {
  if (!value) return std::nullopt;
  if (std::optional<long long> n = int_constant(value)) return n;
  Symbol named = s.project.resolve(at.module, at.scope, value);
  if (named.kind != Symbol::Kind::external || !kStatusNames.any(named.qualified)) return std::nullopt;
  const std::string_view rest = std::string_view(named.qualified).substr(named.qualified.find(".HTTP_") + 6);
  if (rest.size() < 3 || !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
      (rest.size() > 3 && rest[3] != '_')) {
    return std::nullopt;
  }
  return std::stoll(std::string(rest.substr(0, 3)));
}

// What a route decorator declares; `rule` is null for a WebSocket route.
Declared declared(Search& s, py::Handle decorator, const RouteDecorator* rule, Framework f) {
  const Traits& t = traits(f);
  const Place at{s.module, s.scope};
  Declared d{f, {}, {}, {}, false, {}, {}, rule == nullptr};
  if (rule) d.methods = frameworks::routes::declared_methods(decorator, *rule).value_or(std::vector<std::string>());
  if (py::Ref path = argument(decorator, t.path_keyword, 0)) d.path = s.project.constant_str(at.module, at.scope, path);
  d.endpoint_name = s.function_name;
  if (!t.endpoint_keyword.empty()) {
    if (py::Ref given = keyword(decorator, t.endpoint_keyword)) {
      d.endpoint_name = s.project.constant_str(at.module, at.scope, given);
    }
  }
  d.unresolved = !t.unresolved_keyword.empty() && keyword(decorator, t.unresolved_keyword);
  if (f == Framework::fastapi && rule) {
    d.status_code = status_code(s, at, keyword(decorator, "status_code"));
    d.response_model = dotted(keyword(decorator, "response_model"));
  }
  return d;
}

RouteEntry entry_for(Search& s, const Declared& d, const Way& way) {
  const Traits& t = traits(d.framework);
  RouteEntry e;
  e.framework = t.name;
  if (d.socket) e.kind = "websocket";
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

// The entries of one declared route, one per way from its object to an application.
void add_entries(Search& s, const Declared& d, const RouteObject& object, std::vector<RouteEntry>& out) {
  if (out.size() >= s.room) return;
  Registrations registrations(s, d.framework);
  for (const Way& way : registrations.ways(object, s.room - out.size())) out.push_back(entry_for(s, d, way));
}

// ---------------------------------------------------------------- routes added by calls

// A call that adds a route to an object: `app.add_url_rule("/", view_func=index)`.
struct RouteCall {
  unsigned frameworks = 0;
  bool socket = false;
  std::string_view path_keyword;
  std::size_t path_position = 0;
  std::string_view view_keyword;
  std::size_t view_position = 0;
  std::string_view name_keyword;  // the endpoint's name; empty: the view's name
  int name_position = -1;         // -1: keyword only
  int methods_position = -1;      // `methods=` also positional here; -1: keyword only
};

using frameworks::routes::bit;

constexpr auto kRouteCalls = table<NameWord, RouteCall>({
    {is("add_url_rule"), {bit(Framework::flask), false, "rule", 0, "view_func", 2, "endpoint", 1, -1}},
    {is("add_api_route"), {bit(Framework::fastapi), false, "path", 0, "endpoint", 1, "", -1, -1}},
    {is("add_api_websocket_route"), {bit(Framework::fastapi), true, "path", 0, "endpoint", 1, "", -1, -1}},
    {is("add_route"), {bit(Framework::fastapi) | bit(Framework::sanic), false, "", 0, "", 0, "name", -1, -1}},
    {is("add_websocket_route"), {bit(Framework::sanic), true, "", 0, "", 0, "name", -1, -1}},
});

// The words a module that adds routes by calls holds.
constexpr std::string_view kRouteCallWords[] = {"add_url_rule", "add_api_", "add_route", "add_websocket_route"};

// Starlette's `add_route(path, route)` and Sanic's `add_route(handler, uri)`.
RouteCall arguments_of(const RouteCall& rule, Framework f) {
  RouteCall out = rule;
  if (!out.path_keyword.empty()) return out;
  if (f == Framework::sanic) {
    out.path_keyword = "uri";
    out.path_position = 1;
    out.view_keyword = "handler";
    out.view_position = 0;
    out.methods_position = rule.socket ? -1 : 2;
  } else {
    out.path_keyword = "path";
    out.path_position = 0;
    out.view_keyword = "route";
    out.view_position = 1;
  }
  return out;
}

// The class views of each framework: the base that makes one, and whether
// it dispatches to its verb methods.
struct ViewBase {
  Framework framework;
  bool by_verb;
};

constexpr auto kViewBases = table<CallWord, ViewBase>({
    {is("flask.views.MethodView"), {Framework::flask, true}},
    {is("flask.views.View"), {Framework::flask, false}},
    {is("sanic.views.HTTPMethodView"), {Framework::sanic, true}},
});

// The verb a class view's method answers: `get` answers GET.
std::optional<std::string_view> verb_named(std::string_view method) {
  return frameworks::routes::known_verb(frameworks::derived::upper_ascii(method));
}

// Bases followed through the project's own classes at most this deep.
constexpr int kMaxBaseDepth = 8;

// What a class view answers: the framework's base it derives from, the
// verbs it and its project bases define, and its `methods` attribute.
struct ClassView {
  const ViewBase* base = nullptr;
  std::vector<std::string> verbs;                   // defined by the class and its bases
  std::optional<std::vector<std::string>> methods;  // the `methods` the class, else its nearest base, sets
  bool own = false;                                 // set by the class itself
  std::vector<std::string> all_methods;             // every `methods` of the class and its bases
};

void read_class_view(Search& s, const Module& m, int scope, py::Handle cls, int depth, ClassView& view) {
  py::Ref body = py::attr<"body">(cls);
  add_methods(view.verbs, frameworks::routes::defined_verbs(body));
  if (std::optional<std::vector<std::string>> set =
          str_constants(frameworks::routes::last_class_assignment(body, "methods"))) {
    add_methods(view.all_methods, *set);
    if (!view.methods) {
      view.methods = std::move(set);
      view.own = depth == 0;
    }
  }
  py::Ref bases = py::attr<"bases">(cls);
  if (!py::is_list(bases)) return;
  for (py::Handle base : py::items(bases)) {
    Symbol b = s.project.resolve(m, scope, base, position_of(cls));
    if (b.kind == Symbol::Kind::external) {
      if (const ViewBase* known = kViewBases.first(b.qualified); known && !view.base) view.base = known;
    } else if (b.kind == Symbol::Kind::class_def && depth < kMaxBaseDepth) {
      read_class_view(s, *b.module, b.scope, b.binding->value, depth + 1, view);
    }
  }
}

// The view a registration call passes, when it is the handler.
struct Matched {
  std::optional<std::string> name;                       // the view's name; nothing when not known
  std::optional<std::vector<std::string>> view_methods;  // what a class view answers
  bool view_decides = false;                             // over the call's `methods=` (Sanic)
  std::optional<std::string> verb;                       // the verb method asked about
};

std::optional<Matched> handler_view(Search& s, const Place& at, long long pos, py::Handle view, Framework f) {
  if (kind_of(view) != Kind::Call) {
    if (s.owner) return std::nullopt;
    Symbol v = s.project.resolve(at.module, at.scope, view, pos);
    if (v.kind != Symbol::Kind::function || v.binding->value.get() != s.function.get()) return std::nullopt;
    return Matched{s.function_name, std::nullopt, false, std::nullopt};
  }
  // `Cls.as_view(...)`: the class view of the handler's class.
  py::Ref func = py::attr<"func">(view);
  if (!s.owner || kind_of(func) != Kind::Attribute || py::source_text(py::attr<"attr">(func)) != "as_view") {
    return std::nullopt;
  }
  Symbol cls = s.project.resolve(at.module, at.scope, py::attr<"value">(func), pos);
  if (cls.kind != Symbol::Kind::class_def || cls.binding->value.get() != s.owner.get()) return std::nullopt;
  ClassView cv;
  read_class_view(s, *cls.module, cls.scope, s.owner, 0, cv);
  if (!cv.base || cv.base->framework != f) return std::nullopt;
  Matched out;
  if (f == Framework::flask) {
    py::Ref name = argument(view, "name", 0);
    if (name) out.name = s.project.constant_str(at.module, at.scope, name);
    // A class's own `methods`; else a MethodView's verbs with its bases'
    // `methods`, a View's nearest `methods` (none: GET).
    std::vector<std::string> methods;
    if (cv.methods && (cv.own || !cv.base->by_verb)) {
      add_methods(methods, *cv.methods);
    } else if (cv.base->by_verb) {
      add_methods(methods, cv.all_methods);
      add_methods(methods, cv.verbs);
    }
    if (!methods.empty()) out.view_methods = std::move(methods);
  } else {
    out.name = py::source_text(py::attr<"name">(s.owner));
    out.view_methods = cv.verbs;  // Sanic takes a class view's verbs, whatever `methods=` says
    out.view_decides = true;
  }
  // The handler is the view's dispatch, or the verb method it dispatches to.
  if (s.function_name == "dispatch_request") return out;
  if (!cv.base->by_verb) return std::nullopt;
  std::optional<std::string_view> verb = verb_named(s.function_name);
  if (!verb) return std::nullopt;
  out.verb = std::string(*verb);
  return out;
}

// The methods a registration reaches the handler by: the call's `methods=`
// (a constant list), else the class view's, else GET; only the verb of a
// verb method asked about, and nothing when the rule does not take it.
std::optional<std::vector<std::string>> call_methods(py::Handle call, const RouteCall& rule, const Matched& view) {
  std::vector<std::string> out;
  py::Ref listed = rule.methods_position >= 0
                       ? argument(call, "methods", static_cast<std::size_t>(rule.methods_position))
                       : keyword(call, "methods");
  if (view.view_methods && (view.view_decides || !listed)) {
    out = *view.view_methods;
  } else if (!listed) {
    out = {"GET"};
  } else if (std::optional<std::vector<std::string>> texts = str_constants(listed)) {
    add_methods(out, *texts);
  } else if (view.verb) {
    return std::vector<std::string>{*view.verb};  // not known statically: the verb asked about
  }
  if (!view.verb) return out;
  if (std::find(out.begin(), out.end(), *view.verb) == out.end()) return std::nullopt;
  return std::vector<std::string>{*view.verb};
}

void call_routes(Search& s, std::vector<RouteEntry>& out) {
  for (const Module* m : s.configuring_modules(kRouteCallWords)) {
    for (const ConfigCall& call : m->calls) {
      if (out.size() >= s.room) return;
      const RouteCall* found = kRouteCalls.first(call.method);
      if (!found) continue;
      Symbol object = s.project.resolve(*m, call.scope, call.receiver, call.at);
      std::optional<ObjectType> type = object_type(s.project, object);
      if (!type || !(found->frameworks & frameworks::routes::bit(type->framework))) continue;
      const RouteCall rule = arguments_of(*found, type->framework);
      py::Ref view = argument(call.call, rule.view_keyword, rule.view_position);
      if (!view) continue;
      const Place at{*m, call.scope};
      std::optional<Matched> matched = handler_view(s, at, call.at, view, type->framework);
      if (!matched) continue;
      const Traits& t = traits(type->framework);
      Declared d{type->framework, {}, {}, {}, false, {}, {}, rule.socket};
      if (!rule.socket) {
        std::optional<std::vector<std::string>> methods = call_methods(call.call, rule, *matched);
        if (!methods) continue;
        d.methods = std::move(*methods);
      }
      if (py::Ref path = argument(call.call, rule.path_keyword, rule.path_position)) {
        d.path = s.project.constant_str(*m, call.scope, path);
      }
      d.endpoint_name = matched->name;
      if (!rule.name_keyword.empty()) {
        py::Ref given = rule.name_position >= 0
                            ? argument(call.call, rule.name_keyword, static_cast<std::size_t>(rule.name_position))
                            : keyword(call.call, rule.name_keyword);
        if (given && !is_none_constant(given)) d.endpoint_name = s.project.constant_str(*m, call.scope, given);
      }
      d.unresolved = !t.unresolved_keyword.empty() && keyword(call.call, t.unresolved_keyword);
      if (type->framework == Framework::fastapi && !rule.socket) {
        d.status_code = status_code(s, at, keyword(call.call, "status_code"));
        d.response_model = dotted(keyword(call.call, "response_model"));
      }
      add_entries(s, d, {object, *type}, out);
    }
  }
}

}  // namespace

bool may_declare_routes(py::Handle function) {
  py::Ref decorators = py::attr<"decorator_list">(function);
  if (!py::is_list(decorators)) return false;
  for (py::Handle decorator : py::items(decorators)) {
    if (kind_of(decorator) != Kind::Call || kind_of(py::attr<"func">(decorator)) != Kind::Attribute) continue;
    const std::string name = common::decorator_name(decorator);
    if (kRouteDecorators.any(name) || frameworks::routes::kSocketDecorators.any(name)) return true;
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
    const bool socket = frameworks::routes::kSocketDecorators.any(name);
    if (!socket && !kRouteDecorators.any(name)) continue;
    Symbol object = s.project.resolve(s.module, s.scope, py::attr<"value">(func), position_of(decorator));
    std::optional<ObjectType> type = object_type(s.project, object);
    if (!type) continue;
    const RouteDecorator* rule = socket ? nullptr : frameworks::routes::route_decorator(name, type->framework);
    if (socket ? !frameworks::routes::socket_decorator(name, type->framework) : !rule) continue;
    if (out.size() >= s.room) return;
    add_entries(s, declared(s, decorator, rule, type->framework), {object, *type}, out);
  }
}

bool may_be_registered(py::Handle tree, py::Handle function, py::Handle owner) {
  if (owner) {
    const std::string name = py::source_text(py::attr<"name">(function));
    if (name != "dispatch_request" && !verb_named(name)) return false;
  }
  bool found = false;
  common::for_each_statement(py::attr<"body">(tree), [&](py::Handle node, Kind kind, auto) {
    if (found) return;
    if (kind == Kind::Import) {
      for (py::Handle alias : py::items(py::attr<"names">(node))) {
        found = found || frameworks::routes::kRouteModules.any(py::source_text(py::attr<"name">(alias)));
      }
    } else if (kind == Kind::ImportFrom) {
      py::Ref module = py::attr<"module">(node);
      found = !module.is_none() && frameworks::routes::kRouteModules.any(py::source_text(module));
    }
  });
  return found;
}

void registered_routes(Search& s, std::vector<RouteEntry>& out) { call_routes(s, out); }

}  // namespace ovra::context::routes
