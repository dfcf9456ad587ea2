// The HTTP methods a Django view declares: by its decorators for a function
// (`@require_POST`, `@require_http_methods(["GET", "POST"])`, DRF's
// `@api_view([...])`), by `http_method_names` or its verb methods for a class.
#include "context/routes/django_methods.hpp"

#include "frameworks/route_model.hpp"

namespace ovra::context::routes {

std::vector<std::string> django_view_methods(py::Handle function, py::Handle owner) {
  if (owner) return frameworks::routes::django_class_methods(py::attr<"body">(owner));
  std::vector<py::Handle> decorators;
  py::Ref list = py::attr<"decorator_list">(function);
  if (py::is_list(list)) {
    for (py::Handle d : py::items(list)) decorators.push_back(d);
  }
  return frameworks::routes::django_function_methods(decorators).value_or(std::vector<std::string>());
}

}  // namespace ovra::context::routes
