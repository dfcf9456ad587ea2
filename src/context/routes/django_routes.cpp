// Routes of a Django view: the URL configuration named by `ROOT_URLCONF`
// in the project's settings, its `urlpatterns` followed through `include()`
// (a module, a module's text, or a list), each level's namespace applied:
//
//   path("store/", include("store.urls", namespace="store"))      # ROOT_URLCONF
//   app_name = "shop"; path("shop/", include("shop.urls"))         # store/urls.py
//   path("item/<int:pk>/", views.item, name="item")                # shop/urls.py
//   -> full_path "/store/shop/item/<int:pk>/", endpoint "store:shop:item"
#include <algorithm>
#include <map>
#include <set>

#include "common/rules.hpp"
#include "common/statement_walk.hpp"
#include "context/routes/django_methods.hpp"
#include "context/routes/search.hpp"
#include "context/routes/syntax.hpp"

namespace ovra::context::routes {

namespace {

using namespace rules;

enum class UrlCall : unsigned char { path, regex, include, language_prefixed };

// The URL functions, by their fully qualified names.
constexpr auto kUrlCalls = table<CallWord, UrlCall>({
    {is("django.urls.path", "django.urls.conf.path"), UrlCall::path},
    {is("django.urls.re_path", "django.urls.conf.re_path", "django.conf.urls.url", "django.conf.urls.re_path"),
     UrlCall::regex},
    {is("django.urls.include", "django.urls.conf.include", "django.conf.urls.include"), UrlCall::include},
    {is("django.conf.urls.i18n.i18n_patterns"), UrlCall::language_prefixed},
});

constexpr std::string_view kPatternsName = "urlpatterns";
constexpr std::string_view kClient = "django.test.Client()";

// Nesting of lists (`urlpatterns = base + extra`) and wrappers around a
// view (`login_required(views.index)`) followed at most this deep.
constexpr int kMaxNesting = 8;

// A settings module names the URL configuration: a file whose name holds
// "settings", or any file of a `settings` package.
bool is_settings_file(std::string_view relative) {
  return file_name(relative).find("settings") != std::string_view::npos || directory_name(relative) == "settings";
}

// A pattern list element and whether an unknown prefix (the language of
// `i18n_patterns`) comes before it.
struct Element {
  py::Ref expr;
  const Module* module = nullptr;  // where the expression is written
  bool unknown_prefix = false;
};

// One level of the way down: the route text and how it matches.
struct UrlLevel {
  std::optional<std::string> route;  // nothing: not a constant
  bool regex = false;
  bool unknown_prefix = false;
};

// What an `include()` names: a module, or a list of patterns, and the
// namespace it gives its level.
struct Included {
  const Module* module = nullptr;
  std::vector<Element> list;  // when no module is named
  std::optional<std::string> ns;
};

// The walk from the root configuration down to the handler. It goes down an
// include only when the handler lies below it, within the import steps left
// (the fewest includes from each module to the handler are worked out once
// per module), visits each module once per prefix, and ends when the
// finder's room is full: its work grows with the configuration's size and
// the routes kept, not with the number of ways through it.
class UrlConf {
 public:
  UrlConf(Search& s) : s_(s), methods_(django_view_methods(s.function, s.owner)) {}

  void from_root(const Module& root, std::vector<RouteEntry>& out) {
    out_ = &out;
    if (steps_to_handler(root) <= kMaxImportSteps) visit_module(root, 0);
  }

 private:
  // The URL function a call makes, if any.
  std::optional<UrlCall> url_call(const Module& m, py::Handle call) {
    Symbol callee = s_.project.resolve(m, 0, py::attr<"func">(call));
    if (callee.kind != Symbol::Kind::external) return std::nullopt;
    const UrlCall* c = kUrlCalls.first(callee.qualified);
    return c ? std::optional<UrlCall>(*c) : std::nullopt;
  }

  // The elements a list expression of module `m` holds, in order.
  void elements(const Module& m, py::Handle expr, bool unknown_prefix, int depth, std::vector<Element>& out) {
    if (depth > kMaxNesting) return;
    switch (kind_of(expr)) {
      case Kind::List:
      case Kind::Tuple:
        for (py::Handle e : py::items(py::attr<"elts">(expr))) out.push_back({py::Ref::borrow(e), &m, unknown_prefix});
        break;
      case Kind::BinOp:
        if (kind_of(py::attr<"op">(expr)) != Kind::Add) break;
        elements(m, py::attr<"left">(expr), unknown_prefix, depth + 1, out);
        elements(m, py::attr<"right">(expr), unknown_prefix, depth + 1, out);
        break;
      case Kind::Name:
      case Kind::Attribute: {
        Symbol list = s_.project.resolve(m, 0, expr);
        if (list.kind == Symbol::Kind::value)
          elements(*list.module, list.binding->value, unknown_prefix, depth + 1, out);
        break;
      }
      case Kind::Call:
        if (url_call(m, expr) == UrlCall::language_prefixed) {
          py::Ref args = py::attr<"args">(expr);
          if (!py::is_list(args)) break;
          for (py::Handle e : py::items(args)) out.push_back({py::Ref::borrow(e), &m, true});
        }
        break;
      default:
        break;
    }
  }

  static constexpr int kUnreached = 1 << 20;

  bool full() const { return out_->size() >= s_.room; }

  // The module's `urlpatterns`, read once.
  const std::vector<Element>& patterns_of(const Module& m) {
    auto it = patterns_.find(&m);
    if (it == patterns_.end()) it = patterns_.emplace(&m, module_patterns(m)).first;
    return it->second;
  }

  // The fewest includes between a module's patterns and the handler: 0 when
  // they list it, kUnreached when none leads to it. A module met again while
  // its own count is worked out (a cycle) counts as unreached.
  int steps_to_handler(const Module& m) {
    auto [it, fresh] = steps_.try_emplace(&m, kUnreached);
    if (!fresh) return it->second;
    const int steps = steps_in(patterns_of(m), 0);
    steps_[&m] = steps;
    return steps;
  }

  int steps_in(const std::vector<Element>& list, int nesting) {
    int best = kUnreached;
    for (const Element& e : list) {
      if (best == 0) break;
      py::optional_step([&] {
        best = std::min(best, element_steps(e, nesting));
        return true;
      });
    }
    return best;
  }

  int element_steps(const Element& e, int nesting) {
    const Module& m = *e.module;
    if (kind_of(e.expr) != Kind::Call) return kUnreached;
    const std::optional<UrlCall> kind = url_call(m, e.expr);
    if (kind != UrlCall::path && kind != UrlCall::regex) return kUnreached;
    py::Ref view = argument(e.expr, "view", 1);
    if (!view) return kUnreached;
    if (kind_of(view) == Kind::Call && url_call(m, view) == UrlCall::include) {
      std::optional<Included> inc = included(m, view);
      if (!inc) return kUnreached;
      if (inc->module) return std::min(kUnreached, 1 + steps_to_handler(*inc->module));
      if (nesting >= kMaxNesting) return kUnreached;
      return std::min(kUnreached, 1 + steps_in(inc->list, nesting + 1));
    }
    return reaches_handler(m, view, 0) ? 0 : kUnreached;
  }

  // The module's `urlpatterns`, as its top-level statements build it.
  std::vector<Element> module_patterns(const Module& m) {
    std::vector<Element> out;
    if (!m.tree) return out;
    py::optional_step([&] {
      common::for_each_statement(py::attr<"body">(m.tree),
                                 [&](py::Handle node, Kind kind, auto) { patterns_statement(m, node, kind, out); });
      return true;
    });
    return out;
  }

  static bool names_patterns(py::Handle target) {
    return kind_of(target) == Kind::Name && py::source_text(py::attr<"id">(target)) == kPatternsName;
  }

  void patterns_statement(const Module& m, py::Handle node, Kind kind, std::vector<Element>& out) {
    switch (kind) {
      case Kind::Assign:
        for (py::Handle target : py::items(py::attr<"targets">(node))) {
          if (names_patterns(target)) {
            out.clear();
            elements(m, py::attr<"value">(node), false, 0, out);
            return;
          }
        }
        break;
      case Kind::AnnAssign:
        if (names_patterns(py::attr<"target">(node)) && !py::attr<"value">(node).is_none()) {
          out.clear();
          elements(m, py::attr<"value">(node), false, 0, out);
        }
        break;
      case Kind::AugAssign:
        if (names_patterns(py::attr<"target">(node)) && kind_of(py::attr<"op">(node)) == Kind::Add) {
          elements(m, py::attr<"value">(node), false, 0, out);
        }
        break;
      case Kind::Expr: {
        py::Ref call = common::statement_call(node, kind);
        if (!call) break;
        py::Ref func = py::attr<"func">(call);
        if (kind_of(func) != Kind::Attribute || !names_patterns(py::attr<"value">(func))) break;
        const std::string method = py::source_text(py::attr<"attr">(func));
        py::Ref arg = positional(call, 0);
        if (!arg) break;
        if (method == "append") out.push_back({arg, &m, false});
        if (method == "extend") elements(m, arg, false, 0, out);
        break;
      }
      default:
        break;
    }
  }

  // The prefix a module is visited under: every level's route and how it
  // matches, and the namespaces.
  std::string prefix_key(const Module& m) const {
    std::string key = m.name;
    for (const UrlLevel& l : levels_) {
      key += l.route ? "\x1f" + *l.route : "\x1e";
      key += l.regex ? 'r' : '-';
      key += l.unknown_prefix ? 'u' : '-';
    }
    for (const std::string& ns : namespaces_) key += "\x1d" + ns;
    return key;
  }

  void visit_module(const Module& m, int depth) {
    if (depth > kMaxImportSteps || std::find(modules_.begin(), modules_.end(), &m) != modules_.end()) return;
    if (!visited_.insert(prefix_key(m)).second) return;
    modules_.push_back(&m);
    visit_elements(patterns_of(m), depth);
    modules_.pop_back();
  }

  void visit_elements(const std::vector<Element>& list, int depth) {
    for (const Element& e : list) {
      if (full()) return;
      py::optional_step([&] {
        visit_element(*e.module, e, depth);
        return true;
      });
    }
  }

  void visit_element(const Module& m, const Element& e, int depth) {
    if (kind_of(e.expr) != Kind::Call) return;
    const std::optional<UrlCall> kind = url_call(m, e.expr);
    if (kind != UrlCall::path && kind != UrlCall::regex) return;
    UrlLevel level{s_.project.constant_str(m, 0, argument(e.expr, "route", 0)), kind == UrlCall::regex,
                   e.unknown_prefix};
    py::Ref view = argument(e.expr, "view", 1);
    if (!view) return;
    levels_.push_back(level);
    if (kind_of(view) == Kind::Call && url_call(m, view) == UrlCall::include) {
      include(m, view, depth);
    } else if (reaches_handler(m, view, 0)) {
      std::optional<std::string> name;
      if (py::Ref given = argument(e.expr, "name", 3)) name = s_.project.constant_str(m, 0, given);
      add_route(name);
    }
    levels_.pop_back();
  }

  // What an include() call names; nothing when it names nothing readable.
  std::optional<Included> included(const Module& m, py::Handle call) {
    py::Ref target = argument(call, "arg", 0);
    if (!target) return std::nullopt;
    std::optional<std::string> app_name;
    if (kind_of(target) == Kind::Tuple) {
      py::Ref elts = py::attr<"elts">(target);
      if (!py::is_list(elts) || PyList_GET_SIZE(elts.get()) != 2) return std::nullopt;
      app_name = s_.project.constant_str(m, 0, PyList_GET_ITEM(elts.get(), 1));
      target = py::Ref::borrow(PyList_GET_ITEM(elts.get(), 0));
    }
    Included out;
    if (py::Ref given = keyword(call, "namespace")) out.ns = s_.project.constant_str(m, 0, given);

    // The included patterns: a module (its dotted text or the module itself) or a list.
    if (std::optional<std::string> text = str_constant(target)) {
      out.module = s_.project.load(*text);
      if (!out.module) return std::nullopt;
    } else if (const Kind k = kind_of(target); k == Kind::Name || k == Kind::Attribute) {
      Symbol s = s_.project.resolve(m, 0, target);
      if (s.kind == Symbol::Kind::module) {
        out.module = s_.project.load(s.qualified);
        if (!out.module) return std::nullopt;
      }
    }
    if (out.module && !app_name) {
      if (const Binding* b = out.module->find(0, "app_name"); b && b->kind == BindingKind::value) {
        app_name = str_constant(b->value);
      }
    }
    if (!out.ns) out.ns = app_name;
    if (!out.module) elements(m, target, false, 0, out.list);
    return out;
  }

  void include(const Module& m, py::Handle call, int depth) {
    std::optional<Included> inc = included(m, call);
    if (!inc) return;
    const int below = inc->module ? steps_to_handler(*inc->module) : steps_in(inc->list, 0);
    if (depth + 1 + below > kMaxImportSteps) return;
    if (inc->ns) namespaces_.push_back(*inc->ns);
    if (inc->module) {
      visit_module(*inc->module, depth + 1);
    } else {
      visit_elements(inc->list, depth + 1);
    }
    if (inc->ns) namespaces_.pop_back();
  }

  // Whether a view expression is the handler: the function itself, the
  // class's `as_view()`, or either wrapped in calls (`login_required(view)`).
  bool reaches_handler(const Module& m, py::Handle view, int depth) {
    if (depth > kMaxNesting) return false;
    const Kind k = kind_of(view);
    if (k == Kind::Name || k == Kind::Attribute) {
      if (s_.owner) return false;
      Symbol s = s_.project.resolve(m, 0, view);
      return s.kind == Symbol::Kind::function && s.module == &s_.module && s.scope == 0 && s.name == s_.function_name;
    }
    if (k != Kind::Call) return false;
    py::Ref func = py::attr<"func">(view);
    if (s_.owner && kind_of(func) == Kind::Attribute && py::source_text(py::attr<"attr">(func)) == "as_view") {
      Symbol s = s_.project.resolve(m, 0, py::attr<"value">(func));
      return s.kind == Symbol::Kind::class_def && s.module == &s_.module && s.scope == 0 &&
             s.binding->value.is(s_.owner);
    }
    py::Ref args = py::attr<"args">(view);
    if (!py::is_list(args)) return false;
    for (py::Handle a : py::items(args)) {
      if (reaches_handler(m, a, depth + 1)) return true;
    }
    return false;
  }

  void add_route(const std::optional<std::string>& name) {
    RouteEntry e;
    e.framework = "django";
    e.methods = methods_;
    const UrlLevel& inner = levels_.back();
    e.path = inner.route;
    e.style = inner.regex ? ParamStyle::regex : ParamStyle::converter_first;
    bool known = true;
    std::string full = "/";
    for (const UrlLevel& l : levels_) {
      known = known && l.route && !l.regex && !l.unknown_prefix;
      if (l.route) full += *l.route;
    }
    if (known) e.full_path = std::move(full);
    if (name) {
      std::string endpoint;
      for (const std::string& ns : namespaces_) endpoint += ns + ":";
      e.endpoint = endpoint + *name;
    }
    e.client = kClient;
    out_->push_back(std::move(e));
  }

  Search& s_;
  std::vector<std::string> methods_;
  std::vector<RouteEntry>* out_ = nullptr;
  std::vector<const Module*> modules_;  // the include chain, against cycles
  std::map<const Module*, std::vector<Element>> patterns_;
  std::map<const Module*, int> steps_;
  std::set<std::string> visited_;  // prefix_key of each module visited
  std::vector<UrlLevel> levels_;
  std::vector<std::string> namespaces_;
};

// The URL configuration module: `ROOT_URLCONF` of the first settings module
// in path order that assigns it a str at module level.
std::optional<std::string> root_urlconf_name(Search& s) {
  for (const std::string& file : s.files.all()) {
    if (!is_settings_file(file) || is_test_file(file)) continue;
    const Module* settings = s.project.load_file(s.files.path_of(file));
    if (!settings) continue;
    const Binding* b = settings->find(0, "ROOT_URLCONF");
    if (!b || b->kind != BindingKind::value) continue;
    if (std::optional<std::string> name = str_constant(b->value)) return name;
  }
  return std::nullopt;
}

const Module* root_urlconf(Search& s) {
  // The files (and so the name) stay the same for every handler of the project.
  if (!s.files.root_urlconf) s.files.root_urlconf = root_urlconf_name(s);
  return *s.files.root_urlconf ? s.project.load(**s.files.root_urlconf) : nullptr;
}

// Modules whose import makes a module a place for Django views.
constexpr auto kDjangoModules = words<CallWord>(is("django", "rest_framework"), starts("django.", "rest_framework."));

bool imports_django(py::Handle statement) {
  switch (kind_of(statement)) {
    case Kind::Import:
      for (py::Handle alias : py::items(py::attr<"names">(statement))) {
        if (kDjangoModules.any(py::source_text(py::attr<"name">(alias)))) return true;
      }
      return false;
    case Kind::ImportFrom: {
      py::Ref module = py::attr<"module">(statement);
      return !module.is_none() && kDjangoModules.any(py::source_text(module));
    }
    default:
      return false;
  }
}

}  // namespace

bool may_hold_django_views(py::Handle tree) {
  bool found = false;
  common::for_each_statement(py::attr<"body">(tree),
                             [&](py::Handle node, Kind, auto) { found = found || imports_django(node); });
  return found;
}

void django_routes(Search& s, std::vector<RouteEntry>& out) {
  const Module* root = root_urlconf(s);
  if (!root) return;
  UrlConf(s).from_root(*root, out);
}

}  // namespace ovra::context::routes
