// Django and Django REST framework views. Flag: `is_django`, with
// `django_info` when it fires (class records use the same detection).
// Example: `@login_required def index(request): User.objects.filter(...)`
// gives framework_type "django_auth", permission_classes ["login_required"]
// and queryset_operations ["filter"].
#include "frameworks/django.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "common/naming.hpp"
#include "common/text_match.hpp"
#include "common/vocabulary.hpp"
#include "frameworks/sections.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks {

namespace {

// A decorator name equals one of these...
constexpr std::array<NameWord, 10> kViewDecorators{
    "APIView",    "authentication_classes", "throttle_classes", "action",         "detail_route",
    "list_route", "cache_page",             "cache_control",    "login_required", "user_passes_test",
};
// ...or contains one of these.
constexpr std::array<NameWord, 3> kViewDecoratorFragments{"django", "api_view", "permission_"};
static_assert(minimal_equals(kViewDecorators) && minimal_contains(kViewDecoratorFragments));
static_assert(none_holds_any(kViewDecorators, kViewDecoratorFragments));

// A base's dotted name ends with one of these.
constexpr std::array<CallWord, 1> kViewBaseSuffixes{"View"};

// The first word that a queryset call name contains is recorded.
constexpr std::array<CallWord, 7> kQuerysetWords{"filter", "exclude", "get", "all", "create", "update", "delete"};

struct DjangoView {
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

py::Ref optional_text(bool present, const std::string& text) {
  return present ? py::str(text) : py::none();
}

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

void apply_decorators(std::span<const std::string> decorator_names, DjangoView& view) {
  for (std::string_view name : decorator_names) {
    if (name == "api_view" || name == "action") {
      view.framework_type = "django_rest_framework";
      view.is_api_view = true;
    } else if (name == "login_required") {
      view.framework_type = "django_auth";
      view.login_required = true;
    } else if (name == "permission_required") {
      view.framework_type = "django_auth";
    } else if (name == "cache_page") {
      view.framework_type = "django_cache";
    }
  }
}

void apply_bases(py::Handle class_node, DjangoView& view) {
  py::Ref bases = py::attr<"bases">(class_node);
  if (!py::is_list(bases)) return;
  for (py::Handle base : py::items(bases)) {
    std::string name = common::dotted_name(base);
    if (match::contains(name, "APIView")) {
      view.framework_type = "django_rest_framework";
      view.is_api_view = true;
    } else if (match::contains(name, "View")) {
      view.framework_type = "django";
    }
    if (match::contains(name, "Generic")) view.is_generic_view = true;
    view.view_type = std::move(name);
    view.has_view_type = true;
  }
}

void apply_class_attributes(py::Handle class_node, DjangoView& view) {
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
    if (match::contains(name, "objects.")) {
      if (std::string_view word = first_contained(name, kQuerysetWords); !word.empty()) queries.emplace_back(word);
    }
    if (match::contains(name, "context")) contexts.push_back(name);
  });
}

}  // namespace

bool is_django_view(std::span<const std::string> decorator_names, py::Handle class_node) {
  for (std::string_view name : decorator_names) {
    if (equals_any(name, kViewDecorators) || contains_any(name, kViewDecoratorFragments)) return true;
  }
  if (class_node) {
    py::Ref bases = py::attr<"bases">(class_node);
    if (py::is_list(bases)) {
      for (py::Handle base : py::items(bases)) {
        if (ends_with_any(common::dotted_name(base), kViewBaseSuffixes)) return true;
      }
    }
  }
  return false;
}

py::Dict analyze_django_view(std::span<const std::string> decorator_names, bool is_function_based,
                             py::Handle class_node, std::span<const BlockStatement> block) {
  DjangoView view;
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

void django_section(const FunctionFacts& facts, py::Dict& record) {
  const bool fires = is_django_view(facts.decorator_names, py::Handle());
  if (fires) {
    record.set<"django_info">(analyze_django_view(facts.decorator_names, !facts.is_async, py::Handle(), facts.block));
  }
  record.set_bool<"is_django">(fires);
}

}  // namespace ovra::frameworks
