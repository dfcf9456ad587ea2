// The options a task decorator gives its job.
//
//   @app.task(bind=True, max_retries=3, autoretry_for=(IOError,), queue="mail")
//     task_options {"bind": True, "max_retries": 3, "autoretry_for": ["IOError"], "queue": "mail"}
#include <optional>
#include <string>

#include "frameworks/derived/fillers.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks::derived {

namespace {

// Decorators that register a task and take its options as keywords.
constexpr auto kTaskDecorators =
    words<NameWord>(is("task", "shared_task", "periodic_task", "job", "actor", "scheduled_job", "cron", "async_task",
                       "db_task", "db_periodic_task"));

// A keyword value as an option: a constant (or a negative int) as itself, a
// name as its dotted name, a list or tuple element by element, anything else
// as its source text.
py::Ref option_value(py::Handle e) {
  py::DepthGuard guard;
  switch (kind_of(e)) {
    case Kind::Constant:
      return py::attr<"value">(e);
    case Kind::UnaryOp:
      if (py::Ref number = int_arg(e)) return number;
      break;
    case Kind::Name:
    case Kind::Attribute:
      if (std::optional<std::string> name = dotted_arg(e)) return py::str(*name);
      break;
    case Kind::List:
    case Kind::Tuple: {
      py::Ref elements = py::attr<"elts">(e);
      if (!py::is_list(elements)) break;
      py::List values = py::List::make();
      for (py::Handle element : py::items(elements)) values.append(option_value(element));
      return values;
    }
    default:
      break;
  }
  return py::str(FunctionFacts::source_of(e));
}

}  // namespace

void fill_job(Inputs& in, py::Dict& info) {
  fill<"task_options">(info, [&]() -> py::Ref {
    const Decorator* task = first_call(in.decorators(), kTaskDecorators);
    if (!task) return {};
    py::Ref keywords = py::attr<"keywords">(task->node);
    if (!py::is_list(keywords)) return {};
    py::Dict options = py::Dict::make();
    for (py::Handle keyword : py::items(keywords)) {
      py::Ref arg = py::attr<"arg">(keyword);
      if (!py::is_str(arg)) continue;  // **options
      options.set(arg, option_value(py::attr<"value">(keyword)));
    }
    return options.size() > 0 ? py::Ref(options) : py::Ref();
  });
}

}  // namespace ovra::frameworks::derived
