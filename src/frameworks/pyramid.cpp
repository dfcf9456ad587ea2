// Detects: Pyramid views (view_config, view_defaults and their variants) and
// Pyramid request/response calls made at the top level of the body.
// Flag `is_pyramid`, record `pyramid_info` (pyramid_record).
// Example:
//   @view_config(route_name="home", renderer="json")   -> is_view
//   def home(request):
//       name = request.params.get("name")               -> request_operations ["request.params.get"]
//       return HTTPFound(location="/")                  -> response_operations ["HTTPFound"]
#include <optional>
#include <string>
#include <string_view>

#include "frameworks/record_keys.hpp"
#include "frameworks/sections.hpp"
#include "frameworks/web.hpp"

namespace ovra::frameworks {

namespace {

// A Pyramid view decorator name contains one of these.
constexpr auto kViewDecorators = words<NameWord>(has("pyramid", "view_config", "view_defaults"));

// The section fires, too, when a top-level callee contains one of these.
constexpr auto kPyramidCalls = words<CallWord>(has("pyramid.", "request."));

// Other top-level callees holding this are response operations.
constexpr auto kPyramidResponses = words<CallWord>(has("HTTP"));

// ---------------------------------------------------------------- view arguments

// What a view_config call declares:
//   @view_config(route_name="home", renderer="json", request_method="POST")
//     route_name "home", renderer "json", http_methods ["POST"]
constexpr auto kPyramidViews = words<NameWord>(is("view_config"));

using derived::Decorator;
using derived::Inputs;

const Decorator* view_config(Inputs& in) { return derived::first_call(in.decorators_for(std::nullopt), kPyramidViews); }

// The str constant of a view_config keyword.
py::Ref view_keyword(Inputs& in, const char* keyword) {
  const Decorator* d = view_config(in);
  return d ? derived::str_arg(derived::kw_arg(d->node, keyword)) : py::Ref();
}

py::Ref route_name(Inputs& in) { return view_keyword(in, "route_name"); }
py::Ref renderer(Inputs& in) { return view_keyword(in, "renderer"); }
py::Ref permission(Inputs& in) { return view_keyword(in, "permission"); }

py::Ref declared_methods(Inputs& in) {
  const Decorator* d = view_config(in);
  if (!d) return {};
  py::Ref declared = derived::kw_arg(d->node, "request_method");
  derived::DistinctList methods;
  if (py::Ref one = derived::str_arg(declared)) {
    methods.add_str(derived::upper_ascii(py::source_text(one)));
  } else {
    derived::add_upper(methods, declared);
  }
  return derived::unless_empty(methods);
}

py::Ref view_context(Inputs& in) {
  const Decorator* d = view_config(in);
  if (!d) return {};
  py::Ref context = derived::kw_arg(d->node, "context");
  if (std::optional<std::string> name = derived::dotted_arg(context)) return py::str(*name);
  return derived::str_arg(context);
}

struct PyramidState : RequestResponseCalls {
  bool is_view = false;
};

}  // namespace

py::Ref pyramid_record(const FunctionFacts& facts, derived::Inputs& in) {
  const bool view = any_untyped_decorator(facts, kViewDecorators);
  if (!view && !any_top_level_callee(facts, kPyramidCalls)) return {};
  PyramidState s{request_response_calls(facts, kPyramidResponses)};
  s.is_view = view;
  using S = PyramidState;
  return state_record<Field<"is_view", &S::is_view>, Field<"route_name", start::none, route_name>,
                      Field<"route_path", start::none>, Field<"http_methods", start::empty_list, declared_methods>,
                      Field<"renderer", start::none, renderer>,
                      Field<"permission", start::none, permission>,
                      Field<"context", start::none, view_context>,
                      Field<"request_operations", &S::request_operations>,
                      Field<"response_operations", &S::response_operations>>(
      s, in);
}

}  // namespace ovra::frameworks
