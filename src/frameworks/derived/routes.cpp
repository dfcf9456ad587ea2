// Routes of the web sections, read from the decorators' arguments: paths,
// declared HTTP methods, blueprints, error codes.
//
//   @bp.route("/u/<int:uid>", methods=["get", "POST"])
//     flask_info: route_path "/u/<int:uid>", http_methods ["GET", "POST"], blueprint_name "bp"
#include <string>
#include <string_view>
#include <vector>

#include "frameworks/derived/fillers.hpp"

namespace ovra::frameworks::derived {

py::Ref first_or_keyword_str(py::Handle call, const char* keyword) {
  if (py::Ref value = str_arg(first_arg(call))) return value;
  return str_arg(kw_arg(call, keyword));
}

bool add_upper(DistinctList& out, py::Handle e) {
  std::optional<std::vector<std::string>> texts = strs_arg(e);
  if (!texts) return false;
  for (const std::string& t : *texts) out.add_str(upper_ascii(t));
  return true;
}

namespace {

// ---------------------------------------------------------------- Flask

constexpr auto kFlaskRoutes = words<NameWord>(is("route"));
// Hooks that a blueprint registers as well as an application.
constexpr auto kFlaskHooks = words<NameWord>(is("route"), has("request", "errorhandler", "context_processor"));
// Objects that are the application, not a blueprint.
constexpr auto kFlaskApplications = words<CallWord>(is("app", "application"));
constexpr auto kFlaskErrorHandlers = words<NameWord>(has("errorhandler"));
constexpr auto kFlaskCaches = words<NameWord>(has("cached", "memoize"));
constexpr auto kFlaskApiModels = words<NameWord>(is("expect", "marshal_with", "marshal_list_with"));
constexpr auto kFlaskApiDoc = words<NameWord>(is("doc"));

// A str, int, float or bool constant, else nothing.
py::Ref plain_constant(py::Handle e) {
  if (kind_of(e) != Kind::Constant) return {};
  py::Ref value = py::attr<"value">(e);
  PyObject* v = value.get();
  return PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) ? value : py::Ref();
}

}  // namespace

void fill_flask(Inputs& in, py::Dict& info) {
  fill<"http_methods">(info, [&] {
    // The methods each route declares; Flask's implicit HEAD and OPTIONS are not listed.
    DistinctList methods;
    for (const Decorator& d : in.decorators()) {
      if (!d.is_call || !kFlaskRoutes.any(d.name)) continue;
      py::Ref declared = kw_arg(d.node, "methods");
      if (!declared) {
        methods.add_str("GET");
      } else {
        add_upper(methods, declared);
      }
    }
    return unless_empty(methods);
  });
  fill<"route_path">(info, [&]() -> py::Ref {
    const Decorator* route = first_call(in.decorators(), kFlaskRoutes);
    return route ? first_or_keyword_str(route->node, "rule") : py::Ref();
  });
  fill<"blueprint_name">(info, [&]() -> py::Ref {
    for (const Decorator& d : in.decorators()) {
      if (!kFlaskHooks.any(d.name)) continue;
      std::optional<std::string> object = d.object();
      if (object && !kFlaskApplications.any(*object)) return py::str(*object);
    }
    return {};
  });
  fill<"cache_timeout">(info, [&]() -> py::Ref {
    const Decorator* cache = first_call(in.decorators(), kFlaskCaches);
    if (!cache) return {};
    if (py::Ref timeout = int_arg(kw_arg(cache->node, "timeout"))) return timeout;
    return int_arg(first_arg(cache->node));
  });
  fill<"error_codes">(info, [&] {
    DistinctList codes;
    for (const Decorator& d : in.decorators()) {
      if (!d.is_call || !kFlaskErrorHandlers.any(d.name)) continue;
      if (py::Ref code = int_arg(first_arg(d.node))) codes.add(code);
    }
    return unless_empty(codes);
  });
  fill<"api_models">(info, [&]() -> py::Ref {
    py::Dict models = py::Dict::make();
    std::vector<std::string_view> seen;
    for (const Decorator& d : in.decorators()) {
      if (!d.is_call || !kFlaskApiModels.any(d.name)) continue;
      if (std::find(seen.begin(), seen.end(), d.name) != seen.end()) continue;
      seen.push_back(d.name);
      if (std::optional<std::string> model = dotted_arg(first_arg(d.node))) models.set(d.name, py::str(*model));
    }
    return models.size() > 0 ? py::Ref(models) : py::Ref();
  });
  fill<"api_doc">(info, [&]() -> py::Ref {
    const Decorator* doc = first_call(in.decorators(), kFlaskApiDoc);
    if (!doc) return {};
    py::Dict entries = py::Dict::make();
    py::Ref keywords = py::attr<"keywords">(doc->node);
    if (!py::is_list(keywords)) return {};
    for (py::Handle keyword : py::items(keywords)) {
      py::Ref arg = py::attr<"arg">(keyword);
      if (!py::is_str(arg)) continue;  // **kwargs
      if (py::Ref value = plain_constant(py::attr<"value">(keyword))) entries.set(arg, value);
    }
    return entries.size() > 0 ? py::Ref(entries) : py::Ref();
  });
}

}  // namespace ovra::frameworks::derived
