// Detects: Django and Django REST framework views, for function records and
// (through django_view_record) class records.
// Flag `is_django`, record `django_info` (django_record).
// Example:
//   @login_required                      -> framework_type "django_auth",
//   def index(request):                  ->   permission_classes ["login_required"]
//       User.objects.filter(active=1)    -> queryset_operations ["filter"]
#include "frameworks/django.hpp"

#include <string_view>
#include <vector>

#include "common/naming.hpp"
#include "common/text_match.hpp"
#include "frameworks/sections.hpp"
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
};

py::Ref optional_text(bool present, const std::string& text) { return present ? py::str(text) : py::none(); }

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
  DjangoState view;
  view.is_function_based = is_function_based;
  view.is_class_based = static_cast<bool>(class_node);
  apply_decorators(decorator_names, view);
  if (class_node) {
    apply_bases(class_node, view);
    apply_class_attributes(class_node, view);
  }
  std::vector<std::string> queries, contexts;
  scan_django_queries(block, queries, contexts);

  py::Dict record = py::Dict::make();
  record.set_str<"framework_type">(view.framework_type);
  record.set<"view_type">(optional_text(view.has_view_type, view.view_type));
  record.set<"http_methods">(py::List::make());
  record.set<"url_pattern">(Py_None);
  record.set<"model_name">(optional_text(view.has_model_name, view.model_name));
  record.set<"template_name">(Py_None);
  record.set<"form_class">(optional_text(view.has_form_class, view.form_class));
  record.set<"serializer_class">(optional_text(view.has_serializer_class, view.serializer_class));
  py::List permissions = py::List::make();
  if (view.login_required) permissions.append_str("login_required");
  record.set<"permission_classes">(permissions);
  record.set<"authentication_classes">(py::List::make());
  record.set<"throttle_classes">(py::List::make());
  record.set<"queryset_operations">(text_list(queries));
  record.set<"context_processors">(text_list(contexts));
  record.set<"middleware_classes">(py::List::make());
  record.set_bool<"is_generic_view">(view.is_generic_view);
  record.set_bool<"is_api_view">(view.is_api_view);
  record.set_bool<"is_admin_view">(false);
  record.set_bool<"is_function_based">(view.is_function_based);
  record.set_bool<"is_class_based">(view.is_class_based);
  if (view.has_custom_queryset) record.set_bool<"has_custom_queryset">(true);
  return record;
}

py::Ref django_record(const FunctionFacts& facts) {
  // Decorators on Flask, FastAPI or Sanic objects are theirs alone.
  const std::span<const std::string> names = facts.untyped_decorator_names();
  if (!is_django_view(names, py::Handle())) return {};
  return django_view_record(names, !facts.is_async, py::Handle(), facts.block);
}

}  // namespace ovra::frameworks
