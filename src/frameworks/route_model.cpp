/*
 * Matches decorator names against the route tables for one framework, turns decorator arguments
 * and class bodies into upper-case, repeat-free method lists, and tracks what a module's top-level
 * names are bound to. ModuleBindings must be fed each top-level statement in source order through
 * note. note drops a name's earlier import or value before recording the new one, so lookups
 * reflect only the bindings made so far. object_type follows name-to-name aliases through values_
 * to a constructor call. It then resolves that call's callee through imports_ to a qualified name
 * and looks the name up in kRouteObjects.
 */
#include "frameworks/route_model.hpp"

#include <algorithm>
#include <array>

#include "common/call_arguments.hpp"
#include "common/naming.hpp"
#include "frameworks/derived/arguments.hpp"

namespace ovra::frameworks::routes {

namespace {

// Aliases (`api = app`) followed at most this deep.
constexpr int kMaxAliases = 8;

std::string text_of(py::Handle s) { return py::source_text(py::require_str(py::Ref::borrow(s.get()), "name")); }

}  // namespace

// Returns the element of kVerbs, not the argument, so the view outlives `text`; the match is exact
// and case-sensitive, so "get" gives nothing.
std::optional<std::string_view> known_verb(std::string_view text) {
  for (std::string_view verb : kVerbs) {
    if (verb == text) return verb;
  }
  return std::nullopt;
}

const RouteDecorator* route_decorator(std::string_view name, WebFramework f) {
  const RouteDecorator* rule = kRouteDecorators.first(name);
  // A row counts only when its mask holds f's bit: "route" has mask 1|4 = 5, so it matches for
  // flask (1) and sanic (4) but gives null for fastapi (2).
  return rule && (rule->frameworks & bit(f)) ? rule : nullptr;
}

bool socket_decorator(std::string_view name, WebFramework f) {
  const unsigned* frameworks = kSocketDecorators.first(name);
  return frameworks && (*frameworks & bit(f));
}

// Keeps first occurrences in order; ["get", "POST", "post"] appended to an empty list gives
// ["GET", "POST"].
void add_methods(std::vector<std::string>& methods, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    std::string m = derived::upper_ascii(t);
    if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(std::move(m));
  }
}

// A bare decorator declares nothing, and a verb rule wins over any `methods=`. An unreadable
// `methods=` gives nothing, while `methods=[]` gives an empty list.
std::optional<std::vector<std::string>> declared_methods(py::Handle decorator, const RouteDecorator& rule) {
  if (kind_of(decorator) != Kind::Call) return std::nullopt;
  if (!rule.method.empty()) return std::vector<std::string>{std::string(rule.method)};
  py::Ref listed = common::keyword(decorator, "methods");
  if (!listed) return std::vector<std::string>{"GET"};
  std::optional<std::vector<std::string>> texts = common::str_list(listed);
  if (!texts) return std::nullopt;
  std::vector<std::string> out;
  add_methods(out, *texts);
  return out;
}

// ---------------------------------------------------------------- Django views

namespace {

// Where a decorator takes the methods a view accepts from.
enum class MethodsFrom : unsigned char { first_argument, fixed, api_view };

struct MethodsRule {
  MethodsFrom from = MethodsFrom::fixed;
  std::array<std::string_view, 2> fixed{};
};

// Rows are tried in order and the first match applies; the two fixed slots hold at most two verbs,
// and empty slots are skipped.
constexpr auto kMethodDecorators = table<NameWord, MethodsRule>({
    {is("require_http_methods"), {MethodsFrom::first_argument, {}}},
    {is("require_GET"), {MethodsFrom::fixed, {"GET"}}},
    {is("require_POST"), {MethodsFrom::fixed, {"POST"}}},
    {is("require_safe"), {MethodsFrom::fixed, {"GET", "HEAD"}}},
    {is("api_view"), {MethodsFrom::api_view, {}}},
});

// A class view answers the verbs it defines methods for.
constexpr auto kViewVerbs = words<NameWord>(is("get", "post", "put", "patch", "delete", "head", "options", "trace"));

// The texts a decorator declares, as written; nothing when it declares none.
std::optional<std::vector<std::string>> declared_by(py::Handle decorator, const MethodsRule& rule) {
  const bool call = kind_of(decorator) == Kind::Call;
  switch (rule.from) {
    case MethodsFrom::fixed: {
      std::vector<std::string> out;
      for (std::string_view m : rule.fixed) {
        if (!m.empty()) out.emplace_back(m);
      }
      return out;
    }
    // A bare `@require_http_methods` declares nothing, so django_function_methods moves on to the
    // next decorator.
    case MethodsFrom::first_argument:
      if (!call) return std::nullopt;
      return common::str_list(common::positional(decorator, 0));
    case MethodsFrom::api_view:
      // @api_view, @api_view() and @api_view(["GET", "POST"]).
      if (call) {
        // The positional list is tried before `http_method_names`; a call that has neither falls
        // through to GET, as the bare form does.
        if (auto listed = common::str_list(common::positional(decorator, 0))) return listed;
        if (auto named = common::str_list(common::keyword(decorator, "http_method_names"))) return named;
      }
      return std::vector<std::string>{"GET"};
  }
  return std::nullopt;
}

}  // namespace

// The first decorator that declares something decides, even when its list is empty; later
// decorators are never read.
std::optional<std::vector<std::string>> django_function_methods(const std::vector<py::Handle>& decorators) {
  for (py::Handle d : decorators) {
    const MethodsRule* rule = kMethodDecorators.first(common::decorator_name(d));
    if (!rule) continue;
    if (std::optional<std::vector<std::string>> declared = declared_by(d, *rule)) {
      std::vector<std::string> out;
      add_methods(out, *declared);
      return out;
    }
  }
  return std::nullopt;
}

// Only the body's own statements are walked, not nested blocks. Each later match overwrites
// `last`, and `x: T` without a value is skipped.
py::Ref last_class_assignment(py::Handle body, std::string_view name) {
  py::Ref last;
  if (!py::is_list(body)) return last;
  auto names_it = [&](py::Handle target) {
    if (kind_of(target) != Kind::Name) return false;
    py::Ref id = py::attr<"id">(target);
    return py::is_str(id) && py::utf8(id) == name;
  };
  for (py::Handle stmt : py::items(body)) {
    switch (kind_of(stmt)) {
      case Kind::Assign: {
        py::Ref targets = py::attr<"targets">(stmt);
        if (!py::is_list(targets)) break;
        for (py::Handle target : py::items(targets)) {
          if (names_it(target)) {
            last = py::attr<"value">(stmt);
            break;
          }
        }
        break;
      }
      case Kind::AnnAssign: {
        py::Ref value = py::attr<"value">(stmt);
        if (!value.is_none() && names_it(py::attr<"target">(stmt))) last = std::move(value);
        break;
      }
      default:
        break;
    }
  }
  return last;
}

// A missing or non-constant `http_method_names` falls back to the defined verbs.
std::vector<std::string> django_class_methods(py::Handle class_body) {
  std::vector<std::string> out;
  if (!py::is_list(class_body)) return out;
  if (std::optional<std::vector<std::string>> listed =
          common::str_list(last_class_assignment(class_body, "http_method_names"))) {
    add_methods(out, *listed);
    return out;
  }
  return defined_verbs(class_body);
}

// `def get` and a later `def get` both match, but add_methods keeps "GET" once.
std::vector<std::string> defined_verbs(py::Handle class_body) {
  std::vector<std::string> out;
  if (!py::is_list(class_body)) return out;
  for (py::Handle stmt : py::items(class_body)) {
    const Kind kind = kind_of(stmt);
    if (kind != Kind::FunctionDef && kind != Kind::AsyncFunctionDef) continue;
    py::Ref name = py::attr<"name">(stmt);
    if (!py::is_str(name)) continue;
    const std::string text = py::source_text(name);
    if (kViewVerbs.any(text)) add_methods(out, {text});
  }
  return out;
}

// ---------------------------------------------------------------- module bindings

void ModuleBindings::forget(const std::string& name) {
  imports_.erase(name);
  values_.erase(name);
}

void ModuleBindings::note(py::Handle statement, Kind kind) {
  switch (kind) {
    case Kind::Import:
      for (py::Handle alias : py::items(py::attr<"names">(statement))) {
        std::string module = text_of(py::attr<"name">(alias));
        py::Ref as = py::attr<"asname">(alias);
        // `import flask.app` binds "flask" and records module "flask"; `import flask.app as fa`
        // binds "fa" to "flask.app".
        std::string bound = as.is_none() ? module.substr(0, module.find('.')) : text_of(as);
        if (as.is_none()) module = bound;
        forget(bound);
        if (kRouteModules.any(module)) imports_.emplace(std::move(bound), std::move(module));
      }
      break;
    case Kind::ImportFrom: {
      py::Ref level = py::attr<"level">(statement);
      py::Ref module = py::attr<"module">(statement);
      // A relative import (level above zero) or `from . import x` (module None) records nothing
      // but still forgets the bound names. The error check is needed because PyLong_AsLong signals
      // a failed conversion only through the error indicator.
      const bool absolute = (level.is_none() || PyLong_AsLong(level.get()) == 0) && py::is_str(module);
      if (PyErr_Occurred()) py::raise();
      const std::string from = absolute ? text_of(module) : std::string();
      for (py::Handle alias : py::items(py::attr<"names">(statement))) {
        std::string name = text_of(py::attr<"name">(alias));
        // A star import leaves every binding as it was, since the names it brings are not known
        // here.
        if (name == "*") continue;
        py::Ref as = py::attr<"asname">(alias);
        std::string bound = as.is_none() ? name : text_of(as);
        forget(bound);
        // `from flask import Flask as F` records imports_["F"] = "flask.Flask".
        if (absolute && kRouteModules.any(from)) imports_.emplace(std::move(bound), from + "." + name);
      }
      break;
    }
    case Kind::Assign: {
      py::Ref value = py::attr<"value">(statement);
      for (py::Handle target : py::items(py::attr<"targets">(statement))) {
        const Kind k = kind_of(target);
        if (k == Kind::Name) {
          std::string name = text_of(py::attr<"id">(target));
          forget(name);
          values_.emplace(std::move(name), value);
        } else if (k == Kind::Tuple || k == Kind::List) {
          // Unpacked names lose their old binding but get no value, since the element each one
          // receives is not tracked.
          for (py::Handle element : py::items(py::attr<"elts">(target))) {
            if (kind_of(element) == Kind::Name) forget(text_of(py::attr<"id">(element)));
          }
        }
      }
      break;
    }
    case Kind::AnnAssign: {
      py::Ref target = py::attr<"target">(statement);
      py::Ref value = py::attr<"value">(statement);
      if (kind_of(target) != Kind::Name || value.is_none()) break;
      std::string name = text_of(py::attr<"id">(target));
      forget(name);
      values_.emplace(std::move(name), std::move(value));
      break;
    }
    case Kind::FunctionDef:
    case Kind::AsyncFunctionDef:
    case Kind::ClassDef:
      // A def or class rebinds its name, so an earlier import or value of that name no longer
      // applies.
      forget(text_of(py::attr<"name">(statement)));
      break;
    default:
      break;
  }
}

// Only the first segment is looked up: with imports_["flask"] = "flask", `flask.app.Flask` gives
// "flask.app.Flask"; with imports_["F"] = "flask.Flask", `F` gives "flask.Flask".
std::optional<std::string> ModuleBindings::qualified(py::Handle expr) const {
  std::optional<std::string> name = common::name_chain(expr);
  if (!name) return std::nullopt;
  const std::size_t dot = name->find('.');
  auto it = imports_.find(std::string_view(*name).substr(0, dot));
  if (it == imports_.end()) return std::nullopt;
  return dot == std::string::npos ? it->second : it->second + name->substr(dot);
}

std::optional<ObjectType> ModuleBindings::object_type(std::string_view name) const {
  // Without a route-module import no constructor can resolve, so the alias walk is skipped.
  if (imports_.empty()) return std::nullopt;
  std::string current(name);
  // Allows kMaxAliases + 1 = 9 lookups, so `a = b; b = a` ends with nothing instead of looping.
  for (int step = 0; step <= kMaxAliases; ++step) {
    auto it = values_.find(current);
    if (it == values_.end()) return std::nullopt;
    py::Handle value = it->second;
    switch (kind_of(value)) {
      case Kind::Call: {
        std::optional<std::string> ctor = qualified(py::attr<"func">(value));
        const ObjectType* type = ctor ? kRouteObjects.first(*ctor) : nullptr;
        return type ? std::optional<ObjectType>(*type) : std::nullopt;
      }
      case Kind::Name:
        current = text_of(py::attr<"id">(value));
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Yields text only when common::str_value reads the bound expression as a str; any other value, or
// no binding, gives nothing.
std::optional<std::string> ModuleBindings::str_constant(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  py::Ref text = common::str_value(it->second);
  if (!text) return std::nullopt;
  return py::source_text(text);
}

}  // namespace ovra::frameworks::routes
