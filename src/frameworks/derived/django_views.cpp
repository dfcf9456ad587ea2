// Django views: the HTTP methods they accept, the template they render, their
// DRF permission, authentication and throttle classes, admin-only views.
//
//   @require_http_methods(["GET", "POST"])   -> http_methods ["GET", "POST"]
//   def edit(request): return render(request, "edit.html")   -> template_name "edit.html"
//
//   class Books(APIView):
//       permission_classes = [IsAuthenticated]   -> permission_classes [..., "IsAuthenticated"]
//       def get(self, request): ...              -> http_methods ["GET"]
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "frameworks/derived/fillers.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks::derived {

namespace {

// The last component of a callee that renders a template.
constexpr auto kRenderers = words<NameWord>(is("render", "render_to_response", "render_to_string", "TemplateResponse"));

constexpr auto kAdminDecorators = words<NameWord>(is("staff_member_required", "superuser_required"));

// The DRF decorators that list a view's classes.
constexpr auto kPermissionDecorators = words<NameWord>(is("permission_classes"));
constexpr auto kAuthenticationDecorators = words<NameWord>(is("authentication_classes"));
constexpr auto kThrottleDecorators = words<NameWord>(is("throttle_classes"));

// The classes the record lists under K, then the elements of a List or Tuple
// of classes by their dotted names; nothing when `listing` is neither.
template <py::Name K>
py::Ref appended_classes(const py::Dict& info, py::Handle listing) {
  if (!listing) return {};
  const Kind kind = kind_of(listing);
  if (kind != Kind::List && kind != Kind::Tuple) return {};
  py::Ref elements = py::attr<"elts">(listing);
  if (!py::is_list(elements)) return {};
  DistinctList classes;
  if (py::Handle before = info.find<K>(); py::is_list(before)) {
    for (py::Handle c : py::items(before)) classes.add(c);
  }
  for (py::Handle element : py::items(elements)) {
    if (std::optional<std::string> name = dotted_arg(element)) classes.add_str(*name);
  }
  return classes.list();
}

// The first positional List or Tuple of the first decorator call that `names`
// accepts and that has one (the outermost decorator is applied last and wins).
template <class Names>
py::Ref decorator_listing(Inputs& in, const Names& names) {
  for (const Decorator& d : in.decorators_for(std::nullopt)) {
    if (!d.is_call || !names.any(d.name)) continue;
    py::Ref first = first_arg(d.node);
    const Kind kind = first ? kind_of(first) : Kind::Other;
    if (kind == Kind::List || kind == Kind::Tuple) return first;
  }
  return {};
}

// The template a render call names: its `template_name` keyword, else its
// first str-constant positional argument.
py::Ref rendered_template(py::Handle call) {
  if (py::Ref name = str_arg(kw_arg(call, "template_name"))) return name;
  for (const py::Ref& arg : positional_args(call)) {
    if (py::Ref name = str_arg(arg)) return name;
  }
  return {};
}

}  // namespace

void fill_django_function(Inputs& in, py::Dict& info) {
  fill<"http_methods">(info, [&]() -> py::Ref {
    std::vector<py::Handle> nodes;
    for (const Decorator& d : in.decorators_for(std::nullopt)) nodes.push_back(d.node);
    std::optional<std::vector<std::string>> methods = routes::django_function_methods(nodes);
    return methods ? text_list(*methods) : py::Ref();
  });
  fill<"template_name">(info, [&]() -> py::Ref {
    for (const DeepCall& c : in.deep_calls()) {
      if (!kRenderers.any(c.last())) continue;
      if (py::Ref name = rendered_template(c.call())) return name;
    }
    return {};
  });
  fill<"permission_classes">(
      info, [&] { return appended_classes<"permission_classes">(info, decorator_listing(in, kPermissionDecorators)); });
  fill<"authentication_classes">(info, [&] {
    return appended_classes<"authentication_classes">(info, decorator_listing(in, kAuthenticationDecorators));
  });
  fill<"throttle_classes">(
      info, [&] { return appended_classes<"throttle_classes">(info, decorator_listing(in, kThrottleDecorators)); });
  fill<"is_admin_view">(info, [&]() -> py::Ref {
    return first_named(in.decorators_for(std::nullopt), kAdminDecorators) ? py::boolean(true) : py::Ref();
  });
}

void fill_django_class(py::Handle class_node, py::Dict& info) {
  py::Ref body = py::optional_step([&] { return py::attr<"body">(class_node); });
  if (!py::is_list(body)) return;
  fill<"http_methods">(info, [&]() -> py::Ref {
    const std::vector<std::string> methods = routes::django_class_methods(body);
    return methods.empty() ? py::Ref() : py::Ref(text_list(methods));
  });
  auto assigned = [&](std::string_view name) { return routes::last_class_assignment(body, name); };
  fill<"template_name">(info, [&] { return str_arg(assigned("template_name")); });
  fill<"permission_classes">(
      info, [&] { return appended_classes<"permission_classes">(info, assigned("permission_classes")); });
  fill<"authentication_classes">(
      info, [&] { return appended_classes<"authentication_classes">(info, assigned("authentication_classes")); });
  fill<"throttle_classes">(info,
                           [&] { return appended_classes<"throttle_classes">(info, assigned("throttle_classes")); });
}

}  // namespace ovra::frameworks::derived
