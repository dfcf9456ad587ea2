// The HTTP methods a Django view declares: by its decorators for a function
// (`@require_POST`, `@require_http_methods(["GET", "POST"])`, DRF's
// `@api_view([...])`), by `http_method_names` or its verb methods for a class.
#include "context/routes/django_methods.hpp"

#include <array>

#include "common/naming.hpp"
#include "common/rules.hpp"
#include "context/routes/search.hpp"
#include "context/routes/syntax.hpp"

namespace ovra::context::routes {

namespace {

using namespace rules;

enum class Source : unsigned char { first_argument, fixed, api_view };

struct MethodDecorator {
  Source source = Source::fixed;
  std::array<std::string_view, 2> fixed{};
};

// The first decorator in source order that declares methods decides.
constexpr auto kMethodDecorators = table<NameWord, MethodDecorator>({
    {is("require_http_methods"), {Source::first_argument, {}}},
    {is("require_GET"), {Source::fixed, {"GET"}}},
    {is("require_POST"), {Source::fixed, {"POST"}}},
    {is("require_safe"), {Source::fixed, {"GET", "HEAD"}}},
    {is("api_view"), {Source::api_view, {}}},
});

// A class view answers the verbs it defines methods for.
constexpr auto kViewVerbs = words<NameWord>(is("get", "post", "put", "patch", "delete", "head", "options", "trace"));

std::optional<std::vector<std::string>> declared_by(py::Handle decorator, const MethodDecorator& rule) {
  const bool call = kind_of(decorator) == Kind::Call;
  switch (rule.source) {
    case Source::fixed: {
      std::vector<std::string> out;
      for (std::string_view m : rule.fixed) {
        if (!m.empty()) out.emplace_back(m);
      }
      return out;
    }
    case Source::first_argument:
      if (!call) return std::nullopt;
      return str_constants(positional(decorator, 0));
    case Source::api_view:
      if (call) {
        if (auto listed = str_constants(positional(decorator, 0))) return listed;
        if (auto named = str_constants(keyword(decorator, "http_method_names"))) return named;
      }
      return std::vector<std::string>{"GET"};
  }
  return std::nullopt;
}

std::vector<std::string> function_methods(py::Handle function) {
  std::vector<std::string> out;
  py::Ref decorators = py::attr<"decorator_list">(function);
  if (!py::is_list(decorators)) return out;
  for (py::Handle d : py::items(decorators)) {
    const MethodDecorator* rule = kMethodDecorators.first(common::decorator_name(d));
    if (!rule) continue;
    if (std::optional<std::vector<std::string>> declared = declared_by(d, *rule)) {
      add_methods(out, *declared);
      return out;
    }
  }
  return out;
}

std::vector<std::string> class_methods(py::Handle cls) {
  std::vector<std::string> out;
  py::Ref body = py::attr<"body">(cls);
  if (!py::is_list(body)) return out;
  for (py::Handle stmt : py::items(body)) {
    if (kind_of(stmt) != Kind::Assign) continue;
    for (py::Handle target : py::items(py::attr<"targets">(stmt))) {
      if (kind_of(target) == Kind::Name && py::source_text(py::attr<"id">(target)) == "http_method_names") {
        if (auto listed = str_constants(py::attr<"value">(stmt))) {
          add_methods(out, *listed);
          return out;
        }
      }
    }
  }
  for (py::Handle stmt : py::items(body)) {
    const Kind k = kind_of(stmt);
    if (k != Kind::FunctionDef && k != Kind::AsyncFunctionDef) continue;
    std::string name = py::source_text(py::attr<"name">(stmt));
    if (kViewVerbs.any(name)) add_methods(out, {name});
  }
  return out;
}

}  // namespace

std::vector<std::string> django_view_methods(py::Handle function, py::Handle owner) {
  return owner ? class_methods(owner) : function_methods(function);
}

}  // namespace ovra::context::routes
