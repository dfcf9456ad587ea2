// Detects: Pyramid views (view_config, view_defaults and their variants) and
// Pyramid request/response calls made at the top level of the body.
// Flag `is_pyramid`, record `pyramid_info` (pyramid_record).
// Example:
//   @view_config(route_name="home", renderer="json")   -> is_view
//   def home(request):
//       name = request.params.get("name")               -> request_operations ["request.params.get"]
//       return HTTPFound(location="/")                  -> response_operations ["HTTPFound"]
#include <string_view>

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

}  // namespace

py::Ref pyramid_record(const FunctionFacts& facts) {
  const bool view = any_untyped_decorator(facts, kViewDecorators);
  if (!view && !any_top_level_callee(facts, kPyramidCalls)) return {};
  py::Dict info = py::Dict::make();
  info.set_bool<"is_view">(view);
  info.set<"route_name">(Py_None);
  info.set<"route_path">(Py_None);
  info.set<"http_methods">(py::List::make());
  info.set<"renderer">(Py_None);
  info.set<"permission">(Py_None);
  info.set<"context">(Py_None);
  store_request_response_calls(facts, kPyramidResponses, info);

  return info;
}

}  // namespace ovra::frameworks
