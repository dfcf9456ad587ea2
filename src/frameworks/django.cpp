// Detects: Django and Django REST framework views, for function records and
// (through django_view_record) class records.
// Flag `is_django`, record `django_info` (django_record).
// Example:
//   @login_required                      -> framework_type "django_auth",
//   def index(request):                  ->   permission_classes ["login_required"]
//       User.objects.filter(active=1)    -> queryset_operations ["filter"]
#include "frameworks/django.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/naming.hpp"
#include "common/text_match.hpp"
#include "frameworks/record_keys.hpp"
#include "frameworks/sections.hpp"
#include "frameworks/route_model.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks {

namespace {

// A decorator name equals or contains one of these.
constexpr auto kViewDecorators =
    words<NameWord>(is("APIView", "authentication_classes", "throttle_classes", "action", "detail_route", "list_route",
                       "cache_page", "cache_control", "login_required", "user_passes_test"),
                    has("django", "api_view", "permission_"));

// A base's dotted name ends with one of these.
constexpr auto kViewBases = words<CallWord>(ends("View"));

// A call whose name contains "objects." is a queryset call; the first of
// the queryset words it contains is recorded.
constexpr auto kQuerysetCalls = words<CallWord>(has("objects."));
constexpr auto kQuerysetWords = words<CallWord>(has("filter", "exclude", "get", "all", "create", "update", "delete"));
// A call whose name contains this is a context call.
constexpr auto kContextCalls = words<CallWord>(has("context"));

struct DjangoState {
  std::string_view framework_type = "unknown";
  std::string view_type;  // empty: None
  bool has_view_type = false;
  std::string model_name, form_class, serializer_class;
  bool has_model_name = false, has_form_class = false, has_serializer_class = false;
  bool login_required = false;
  bool is_generic_view = false;
  bool is_api_view = false;
  bool is_function_based = false;
  bool is_class_based = false;
  bool has_custom_queryset = false;
  std::vector<std::string> permissions, queries, contexts;
};

// A text member as a str when its flag is set, else None.
template <auto Present, auto Text>
struct OptionalOf {
  py::Ref operator()(const DjangoState& view) const { return view.*Present ? py::str(view.*Text) : py::none(); }
};
template <auto Present, auto Text>
inline constexpr OptionalOf<Present, Text> optional_of{};

// The id of a Name, the dotted name of an Attribute, else "Unknown".
std::string value_name(py::Handle expr) {
  switch (kind_of(expr)) {
    case Kind::Name: {
      py::Ref id = py::opt_attr<"id">(expr);
      if (!id || !py::is_str(id)) return "Unknown";
      return std::string(py::utf8(id));
    }
    case Kind::Attribute:
      return common::dotted_name(expr);
    default:
      return "Unknown";
  }
}

// An effect sets only what it names.
struct DjangoEffect {
  std::string_view framework_type;
  bool api_view = false, login_required = false;

  void apply(DjangoState& view) const {
    view.framework_type = framework_type;
    view.is_api_view = view.is_api_view || api_view;
    view.login_required = view.login_required || login_required;
  }
};

// The row a decorator name equals applies.
constexpr auto kDecoratorRules = table<NameWord, DjangoEffect>({
    {is("api_view", "action"), {.framework_type = "django_rest_framework", .api_view = true}},
    {is("login_required"), {.framework_type = "django_auth", .login_required = true}},
    {is("permission_required"), {.framework_type = "django_auth"}},
    {is("cache_page"), {.framework_type = "django_cache"}},
});

void apply_decorators(std::span<const std::string> decorator_names, DjangoState& view) {
  for (std::string_view name : decorator_names) {
    if (const DjangoEffect* e = kDecoratorRules.first(name)) e->apply(view);
  }
}

// The first row a base's dotted name matches applies.
constexpr auto kBaseRules = table<CallWord, DjangoEffect>({
    {has("APIView"), {.framework_type = "django_rest_framework", .api_view = true}},
    {has("View"), {.framework_type = "django"}},
});
constexpr auto kGenericBases = words<CallWord>(has("Generic"));

void apply_bases(py::Handle class_node, DjangoState& view) {
  py::Ref bases = py::attr<"bases">(class_node);
  if (!py::is_list(bases)) return;
  for (py::Handle base : py::items(bases)) {
    std::string name = common::dotted_name(base);
    if (const DjangoEffect* e = kBaseRules.first(name)) e->apply(view);
    if (kGenericBases.any(name)) view.is_generic_view = true;
    view.view_type = std::move(name);
    view.has_view_type = true;
  }
}

void apply_class_attributes(py::Handle class_node, DjangoState& view) {
  py::Ref body = py::attr<"body">(class_node);
  if (!py::is_list(body)) return;
  for (py::Handle stmt : py::items(body)) {
    if (kind_of(stmt) != Kind::Assign) continue;
    py::Ref targets = py::attr<"targets">(stmt);
    if (!py::is_list(targets) || PyList_GET_SIZE(targets.get()) == 0) continue;
    py::Handle first = PyList_GET_ITEM(targets.get(), 0);
    if (kind_of(first) != Kind::Name) continue;
    py::Ref id = py::attr<"id">(first);
    if (!py::is_str(id)) continue;
    std::string_view name = py::utf8(id);
    if (name == "model") {
      view.model_name = value_name(py::attr<"value">(stmt));
      view.has_model_name = true;
    } else if (name == "form_class") {
      view.form_class = value_name(py::attr<"value">(stmt));
      view.has_form_class = true;
    } else if (name == "serializer_class") {
      view.serializer_class = value_name(py::attr<"value">(stmt));
      view.has_serializer_class = true;
    } else if (name == "queryset") {
      view.has_custom_queryset = true;
    }
  }
}

// The queryset words and context calls of the block's Expr and Assign calls.
void scan_django_queries(std::span<const BlockStatement> block, std::vector<std::string>& queries,
                         std::vector<std::string>& contexts) {
  for_each_statement_call(block, [&](const std::string& name) {
    if (kQuerysetCalls.any(name)) {
      if (std::string_view word = kQuerysetWords.first_word(name); !word.empty()) queries.emplace_back(word);
    }
    if (kContextCalls.any(name)) contexts.push_back(name);
  });
}

// ---------------------------------------------------------------- declared facts

// The HTTP methods a view accepts, the template it renders, its DRF
// permission, authentication and throttle classes, admin-only views:
//   @require_http_methods(["GET", "POST"])   -> http_methods ["GET", "POST"]
//   def edit(request): return render(request, "edit.html")   -> template_name "edit.html"
//
//   class Books(APIView):
//       permission_classes = [IsAuthenticated]   -> permission_classes [..., "IsAuthenticated"]
//       def get(self, request): ...              -> http_methods ["GET"]

using derived::Decorator;
using derived::DeepCall;
using derived::dotted_arg;
using derived::first_arg;
using derived::kw_arg;
using derived::positional_args;
using derived::str_arg;

// What the fillers read: a function view's inputs, or a class view's body.
struct ViewInputs {
  derived::Inputs* function = nullptr;
  py::Ref class_body;  // a list, or empty
};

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
  derived::DistinctList classes;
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
py::Ref decorator_listing(derived::Inputs& in, const Names& names) {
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

// A class attribute's value as last assigned in the class body, or nothing.
py::Ref assigned(const ViewInputs& in, std::string_view name) {
  return in.class_body ? routes::last_class_assignment(in.class_body, name) : py::Ref();
}

py::Ref http_methods(ViewInputs& in) {
  if (in.function) {
    std::vector<py::Handle> nodes;
    for (const Decorator& d : in.function->decorators_for(std::nullopt)) nodes.push_back(d.node);
    std::optional<std::vector<std::string>> methods = routes::django_function_methods(nodes);
    return methods ? text_list(*methods) : py::Ref();
  }
  if (!in.class_body) return {};
  const std::vector<std::string> methods = routes::django_class_methods(in.class_body);
  return methods.empty() ? py::Ref() : py::Ref(text_list(methods));
}

py::Ref template_name(ViewInputs& in) {
  if (!in.function) return str_arg(assigned(in, "template_name"));
  for (const DeepCall& c : in.function->deep_calls()) {
    if (!kRenderers.any(c.last())) continue;
    if (py::Ref name = rendered_template(c.call())) return name;
  }
  return {};
}

// The classes a view lists under K: by a decorator `Names` accepts, or by a
// class attribute of the same name.
template <py::Name K, class Names>
py::Ref listed_classes(ViewInputs& in, const py::Dict& record, const Names& names) {
  return appended_classes<K>(record, in.function ? decorator_listing(*in.function, names) : assigned(in, K.view()));
}

py::Ref permission_classes(ViewInputs& in, const py::Dict& record) {
  return listed_classes<"permission_classes">(in, record, kPermissionDecorators);
}
py::Ref authentication_classes(ViewInputs& in, const py::Dict& record) {
  return listed_classes<"authentication_classes">(in, record, kAuthenticationDecorators);
}
py::Ref throttle_classes(ViewInputs& in, const py::Dict& record) {
  return listed_classes<"throttle_classes">(in, record, kThrottleDecorators);
}

py::Ref is_admin_view(ViewInputs& in) {
  if (!in.function) return {};
  return derived::first_named(in.function->decorators_for(std::nullopt), kAdminDecorators) ? py::boolean(true)
                                                                                           : py::Ref();
}

// The DjangoRecord of a view.
py::Dict view_record(std::span<const std::string> decorator_names, bool is_function_based, py::Handle class_node,
                     std::span<const BlockStatement> block, ViewInputs& in) {
  DjangoState view;
  view.is_function_based = is_function_based;
  view.is_class_based = static_cast<bool>(class_node);
  apply_decorators(decorator_names, view);
  if (class_node) {
    apply_bases(class_node, view);
    apply_class_attributes(class_node, view);
  }
  scan_django_queries(block, view.queries, view.contexts);
  if (view.login_required) view.permissions.emplace_back("login_required");

  using S = DjangoState;
  py::Dict record = state_record<
      Field<"framework_type", &S::framework_type>, Field<"view_type", optional_of<&S::has_view_type, &S::view_type>>,
      Field<"http_methods", start::empty_list, http_methods>, Field<"url_pattern", start::none>,
      Field<"model_name", optional_of<&S::has_model_name, &S::model_name>>,
      Field<"template_name", start::none, template_name>,
      Field<"form_class", optional_of<&S::has_form_class, &S::form_class>>,
      Field<"serializer_class", optional_of<&S::has_serializer_class, &S::serializer_class>>,
      Field<"permission_classes", &S::permissions, permission_classes>,
      Field<"authentication_classes", start::empty_list, authentication_classes>,
      Field<"throttle_classes", start::empty_list, throttle_classes>, Field<"queryset_operations", &S::queries>,
      Field<"context_processors", &S::contexts>, Field<"middleware_classes", start::empty_list>,
      Field<"is_generic_view", &S::is_generic_view>, Field<"is_api_view", &S::is_api_view>,
      Field<"is_admin_view", start::no, is_admin_view>, Field<"is_function_based", &S::is_function_based>,
      Field<"is_class_based", &S::is_class_based>>(view, in);
  if (view.has_custom_queryset) record.set_bool<"has_custom_queryset">(true);
  return record;
}

}  // namespace

bool is_django_view(std::span<const std::string> decorator_names, py::Handle class_node) {
  for (std::string_view name : decorator_names) {
    if (kViewDecorators.any(name)) return true;
  }
  if (class_node) {
    py::Ref bases = py::attr<"bases">(class_node);
    if (py::is_list(bases)) {
      for (py::Handle base : py::items(bases)) {
        if (kViewBases.any(common::dotted_name(base))) return true;
      }
    }
  }
  return false;
}

py::Dict django_view_record(std::span<const std::string> decorator_names, bool is_function_based, py::Handle class_node,
                            std::span<const BlockStatement> block) {
  ViewInputs in;
  if (class_node) {
    py::Ref body = py::optional_step([&] { return py::attr<"body">(class_node); });
    if (py::is_list(body)) in.class_body = std::move(body);
  }
  return view_record(decorator_names, is_function_based, class_node, block, in);
}

py::Ref django_record(const FunctionFacts& facts, derived::Inputs& in) {
  // Decorators on Flask, FastAPI or Sanic objects are theirs alone.
  const std::span<const std::string> names = facts.untyped_decorator_names();
  if (!is_django_view(names, py::Handle())) return {};
  ViewInputs view_inputs{&in};
  return view_record(names, !facts.is_async, py::Handle(), facts.block, view_inputs);
}

}  // namespace ovra::frameworks
