// Pyramid section: Pyramid views (view_config, view_defaults and their
// variants) and Pyramid request/response calls made at the top level of the
// body. Flag `is_pyramid`, record `pyramid_info`.
//
//   @view_config(route_name="home", renderer="json")   -> is_view
//   def home(request):
//       name = request.params.get("name")               -> request_operations ["request.params.get"]
//       return HTTPFound(location="/")                  -> response_operations ["HTTPFound"]
#include <array>
#include <string_view>

#include "frameworks/sections.hpp"
#include "frameworks/web.hpp"

namespace ovra::frameworks {

namespace {

// A Pyramid view decorator name contains one of these.
constexpr std::array<NameWord, 3> kViewDecoratorFragments{"pyramid", "view_config", "view_defaults"};
static_assert(minimal_contains(kViewDecoratorFragments));

bool is_pyramid_view_decorator(std::string_view name) { return contains_any(name, kViewDecoratorFragments); }

// The section fires when a top-level callee contains one of these.
constexpr std::array<CallWord, 2> kPyramidCallFragments{"pyramid.", "request."};
static_assert(minimal_contains(kPyramidCallFragments));

}  // namespace

void pyramid_section(const FunctionFacts& facts, py::Dict& record) {
  const bool view = any_decorator(facts, is_pyramid_view_decorator);
  const bool fires = view || any_top_level_callee(facts, [](std::string_view callee) {
                       return contains_any(callee, kPyramidCallFragments);
                     });
  if (!fires) {
    record.set_bool<"is_pyramid">(false);
    return;
  }
  CallOperations operations = request_response_calls(facts, "HTTP");

  py::Dict info = py::Dict::make();
  info.set_bool<"is_view">(view);
  info.set<"route_name">(Py_None);
  info.set<"route_path">(Py_None);
  info.set<"http_methods">(py::List::make());
  info.set<"renderer">(Py_None);
  info.set<"permission">(Py_None);
  info.set<"context">(Py_None);
  info.set<"request_operations">(operations.requests);
  info.set<"response_operations">(operations.responses);

  record.set<"pyramid_info">(info);
  record.set_bool<"is_pyramid">(true);
}

}  // namespace ovra::frameworks
