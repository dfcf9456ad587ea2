#include "frameworks/route_model.hpp"

#include <algorithm>

#include "common/call_arguments.hpp"
#include "common/naming.hpp"
#include "frameworks/derived/arguments.hpp"

namespace ovra::frameworks::routes {

namespace {

// Aliases (`api = app`) followed at most this deep.
constexpr int kMaxAliases = 8;

std::string text_of(py::Handle s) { return py::source_text(py::require_str(py::Ref::borrow(s.get()), "name")); }

}  // namespace

std::optional<std::string_view> known_verb(std::string_view text) {
  for (std::string_view verb : kVerbs) {
    if (verb == text) return verb;
  }
  return std::nullopt;
}

const RouteDecorator* route_decorator(std::string_view name, WebFramework f) {
  const RouteDecorator* rule = kRouteDecorators.first(name);
  return rule && (rule->frameworks & bit(f)) ? rule : nullptr;
}

void add_methods(std::vector<std::string>& methods, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    std::string m = derived::upper_ascii(t);
    if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(std::move(m));
  }
}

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
        std::string bound = as.is_none() ? module.substr(0, module.find('.')) : text_of(as);
        if (as.is_none()) module = bound;
        forget(bound);
        if (kRouteModules.any(module)) imports_.emplace(std::move(bound), std::move(module));
      }
      break;
    case Kind::ImportFrom: {
      py::Ref level = py::attr<"level">(statement);
      py::Ref module = py::attr<"module">(statement);
      const bool absolute = (level.is_none() || PyLong_AsLong(level.get()) == 0) && py::is_str(module);
      if (PyErr_Occurred()) py::raise();
      const std::string from = absolute ? text_of(module) : std::string();
      for (py::Handle alias : py::items(py::attr<"names">(statement))) {
        std::string name = text_of(py::attr<"name">(alias));
        if (name == "*") continue;
        py::Ref as = py::attr<"asname">(alias);
        std::string bound = as.is_none() ? name : text_of(as);
        forget(bound);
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
      forget(text_of(py::attr<"name">(statement)));
      break;
    default:
      break;
  }
}

std::optional<std::string> ModuleBindings::qualified(py::Handle expr) const {
  std::optional<std::string> name = common::name_chain(expr);
  if (!name) return std::nullopt;
  const std::size_t dot = name->find('.');
  auto it = imports_.find(std::string_view(*name).substr(0, dot));
  if (it == imports_.end()) return std::nullopt;
  return dot == std::string::npos ? it->second : it->second + name->substr(dot);
}

std::optional<ObjectType> ModuleBindings::object_type(std::string_view name) const {
  if (imports_.empty()) return std::nullopt;
  std::string current(name);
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

std::optional<std::string> ModuleBindings::str_constant(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  py::Ref text = common::str_value(it->second);
  if (!text) return std::nullopt;
  return py::source_text(text);
}

}  // namespace ovra::frameworks::routes
