// Detects: background jobs: Celery, RQ, Dramatiq, APScheduler, django-q, arq,
// taskiq, huey, Ray, Dask, Prefect, Airflow.
// Flag `is_job`, record `job_info` (job_record).
// Example:
//   @shared_task(bind=True)              -> job_system "celery", job_type "shared_task"
//   def send(self, uid):
//       self.retry()                     -> retry_patterns ["self.retry"]
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "frameworks/record_keys.hpp"
#include "frameworks/sections.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks {

namespace {

// ---------------------------------------------------------------- firing

// A decorator name equals or contains one of these.
constexpr auto kJobDecorators =
    words<NameWord>(is("actor", "interval"), has("task", "job", "worker", "async", "queue", "schedule", "cron",
                                                 "periodic", "background", "celery", "dramatiq", "huey", "rq"));

// A function name of a job.
constexpr auto kJobNames = words<NameWord>(
    ends("_task", "_job", "_worker", "_async", "_process", "_handler", "_queue", "_scheduled", "_background",
         "_periodic", "_cron"),
    starts("task_", "job_", "worker_", "async_", "process_", "handle_", "queue_", "schedule_", "background_",
           "periodic_", "cron_"),
    has("_task_", "_job_", "_worker_", "_async_", "_process_", "_handle_", "_queue_", "_schedule_", "_background_",
        "_periodic_", "_cron_", "celery", "dramatiq", "huey", "rq", "taskiq", "scheduler"),
    is("task", "job", "worker", "process", "handle", "queue", "schedule", "execute", "run", "perform"));

// A call name of job submission or management.
constexpr auto kJobCalls =
    words<CallWord>(has("current_task", "task_id", "dramatiq.actor", "ctx.job_id", "ctx.job_try", "ctx.enqueue_time"),
                    has("queue").and_also(has("add", "put", "enqueue", "push")),
                    has("task").and_also(has("run", "execute", "perform", "process")),
                    has("job").and_also(has("start", "stop", "cancel", "retry", "status")),
                    has("async").and_also(has("run", "execute", "process")),
                    has("background", "schedule", "cron", "periodic", "interval"));

// ---------------------------------------------------------------- record state

enum class Flag { celery, rq, dramatiq, scheduled, periodic, async, ray, dask, prefect, airflow, count };

// Collects what the rules find for one function. job_system and job_type start as "unknown", and
// each later rule that sets them overwrites them, so the decorators (applied after the name in
// job_record) decide over the name. The string_views point at literals in the constant tables.
struct JobState {
  std::string_view job_system = "unknown";
  std::string_view job_type = "unknown";
  // Indexed by Flag. job_record seeds only the async bit; rules after that only ever set bits,
  // never clear them.
  FlagSet<Flag> flags;
  // has_self_param is set only by a parameter named exactly self. The other three are set by the
  // first kParamRules row that a non-self parameter matches.
  bool has_self_param = false, has_context_param = false, has_queue_param = false, has_job_param = false;
  // Every parameter name except self, in the order the parameters are given.
  std::vector<std::string> job_params;
  // Call names filed by classify_job_call. One name can land in several lists, because the pattern
  // rules apply every match. It lands in job_operations only when a system rule matches.
  // error_handling_patterns also gets one "try_except" for each try with handlers.
  std::vector<std::string> job_operations, queue_operations, retry_patterns, error_handling_patterns, chaining_patterns;
};

// What a name, decorator or call rule sets: each part when given.
struct JobEffect {
  // For example, the row {has("schedule", "cron"), .flag = scheduled} leaves both system and type
  // as earlier rules set them.
  std::string_view system;    // empty: unchanged
  std::string_view job_type;  // empty: unchanged
  // Flag::count marks "no flag". With `also`, one row can set two flags, as periodic_task sets
  // both celery and periodic.
  Flag flag = Flag::count, also = Flag::count;

  // Writes only the parts the row gives. Because rows are applied in sequence, the last row naming
  // a system or type wins, while flags accumulate.
  void apply(JobState& s) const {
    if (!system.empty()) s.job_system = system;
    if (!job_type.empty()) s.job_type = job_type;
    if (flag != Flag::count) s.flags[flag] = true;
    if (also != Flag::count) s.flags[also] = true;
  }
};

// ---------------------------------------------------------------- name rules

// The first row the function name matches applies.
constexpr auto kNameRules = table<NameWord, JobEffect>({
    {has("task").and_also(has("periodic", "cron")), {.job_type = "periodic_task", .flag = Flag::periodic}},
    {has("task").and_also(has("scheduled")), {.job_type = "scheduled_job", .flag = Flag::scheduled}},
    {has("task"), {.job_type = "task"}},
    {has("job").and_also(has("cron")), {.job_type = "cron_job", .flag = Flag::scheduled}},
    {has("job"), {.job_type = "job"}},
    {has("worker"), {.job_type = "worker"}},
    {has("process"), {.job_type = "processor"}},
    {has("handle"), {.job_type = "handler"}},
    {has("queue"), {.job_type = "queue"}},
    {has("schedule"), {.job_type = "scheduled", .flag = Flag::scheduled}},
    {has("background"), {.job_type = "background"}},
    {has("async"), {.job_type = "async", .flag = Flag::async}},
});

// ---------------------------------------------------------------- decorator rules

// The first row a decorator name matches applies: exact names, then
// fragments (which leave the job type unchanged).
constexpr auto kDecoratorRules = table<NameWord, JobEffect>({
    {is("task"), {"celery", "celery_task", Flag::celery}},
    {is("shared_task"), {"celery", "shared_task", Flag::celery}},
    {is("periodic_task"), {"celery", "periodic_task", Flag::celery, Flag::periodic}},
    {is("job"), {"rq", "rq_job", Flag::rq}},
    {is("actor"), {"dramatiq", "dramatiq_actor", Flag::dramatiq}},
    {is("scheduled_job"), {"apscheduler", "scheduled_job", Flag::scheduled}},
    {is("cron"), {"apscheduler", "cron_job", Flag::scheduled}},
    {is("interval"), {"apscheduler", "interval_job", Flag::scheduled}},
    {is("async_task"), {"django-q", "async_task", Flag::async}},
    {is("schedule"), {"django-q", "scheduled_task", Flag::scheduled}},
    {is("cron_job"), {"arq", "arq_cron", Flag::scheduled, Flag::async}},
    {has("celery"), {.system = "celery", .flag = Flag::celery}},
    {has("rq"), {.system = "rq", .flag = Flag::rq}},
    {has("dramatiq"), {.system = "dramatiq", .flag = Flag::dramatiq}},
    {has("huey"), {.system = "huey"}},
    {has("taskiq"), {.system = "taskiq"}},
    {has("schedule", "cron"), {.flag = Flag::scheduled}},
    {has("periodic"), {.flag = Flag::periodic}},
    {has("async"), {.flag = Flag::async}},
});

// ---------------------------------------------------------------- parameter rules

// The first row a parameter name (other than self) matches sets its flag.
constexpr auto kParamRules = table<NameWord, bool JobState::*>({
    {has("context", "ctx"), &JobState::has_context_param},
    {has("queue"), &JobState::has_queue_param},
    {has("job", "task"), &JobState::has_job_param},
});

// Leaves the state untouched when facts.parameters() holds nothing. Only the first matching row
// sets a flag, so a parameter named "ctx_queue" sets has_context_param and leaves has_queue_param
// false.
void apply_parameters(const FunctionFacts& facts, JobState& s) {
  const auto& parameters = facts.parameters();
  if (!parameters) return;
  for (const Parameter& p : *parameters) {
    const std::string_view name = p.name;
    if (name == "self") {
      s.has_self_param = true;
      continue;
    }
    s.job_params.emplace_back(name);
    // first() yields a pointer to the row's member pointer, or null. `s.** flag` reads as s .*
    // (*flag): dereference to the member pointer, then apply it to s.
    if (bool JobState::* const* flag = kParamRules.first(name)) s.** flag = true;
  }
}

// ---------------------------------------------------------------- body scan

// The first row a call name matches names its job system.
constexpr auto kSystemRules = table<CallWord, JobEffect>({
    {has("ray.remote", "ray.get", "ray.put", "ray.wait"), {.system = "ray", .flag = Flag::ray}},
    {has("dask.delayed", "dask.compute", "client.submit", "client.map", "client.scatter", "client.gather"),
     {.system = "dask", .flag = Flag::dask}},
    {has("flow.run", "task.submit"), {.system = "prefect", .flag = Flag::prefect}},
    {has("dag.add_task", "airflow."), {.system = "airflow", .flag = Flag::airflow}},
});

using Patterns = std::vector<std::string> JobState::*;

// Every row a call name matches files it.
constexpr auto kPatternRules = table<CallWord, Patterns>({
    {has("retry"), &JobState::retry_patterns},
    {has("queue"), &JobState::queue_operations},
    {has("chain", "group", "chord"), &JobState::chaining_patterns},
    {has("raise", "exception"), &JobState::error_handling_patterns},
});

// System rules take only the first match, and only then does the name join job_operations;
// "ray.get" sets system "ray" and the ray flag. Pattern rules file every match, so "retry_queue"
// goes into both retry_patterns and queue_operations. A later statement matching another system
// overwrites job_system.
void classify_job_call(const std::string& name, JobState& s) {
  if (const JobEffect* e = kSystemRules.first(name)) {
    e->apply(s);
    s.job_operations.push_back(name);
  }
  kPatternRules.each(name, [&](Patterns list) { (s.*list).push_back(name); });
}

// Expr and Assign calls are classified; a try with handlers is error handling.
void scan_job_body(std::span<const BlockStatement> block, JobState& s) {
  // Expr and Assign count only when their value is a Call; stmt.name is the call name that is
  // classified. Two try blocks with handlers give two "try_except" entries.
  for (const BlockStatement& stmt : block) {
    switch (stmt.kind) {
      case Kind::Expr:
      case Kind::Assign:
        if (stmt.value_kind == Kind::Call) classify_job_call(stmt.name, s);
        break;
      case Kind::Try:
        if (stmt.has_handlers) s.error_handling_patterns.emplace_back("try_except");
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------- task options

// The options a task decorator gives its job:
//   @app.task(bind=True, max_retries=3, autoretry_for=(IOError,), queue="mail")
//     task_options {"bind": True, "max_retries": 3, "autoretry_for": ["IOError"], "queue": "mail"}

using derived::Decorator;
using derived::dotted_arg;
using derived::first_call;
using derived::int_arg;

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
      // The Python constant object is returned as it is, so True stays a bool and 3 stays an int.
      return py::attr<"value">(e);
    case Kind::UnaryOp:
      // Only when int_arg yields a number, as for -1. Other unary operations such as `not x` fall
      // through to source text.
      if (py::Ref number = int_arg(e)) return number;
      break;
    case Kind::Name:
    case Kind::Attribute:
      // IOError becomes the string "IOError". When dotted_arg gives nothing, the value falls
      // through to source text.
      if (std::optional<std::string> name = dotted_arg(e)) return py::str(*name);
      break;
    case Kind::List:
    case Kind::Tuple: {
      py::Ref elements = py::attr<"elts">(e);
      // An elts that is not a list falls back to source text.
      if (!py::is_list(elements)) break;
      py::List values = py::List::make();
      // Each element is converted recursively, so the tuple (IOError, ValueError) becomes the list
      // ["IOError", "ValueError"].
      for (py::Handle element : py::items(elements)) values.append(option_value(element));
      return values;
    }
    default:
      break;
  }
  // Any other expression, such as a call or a lambda, is kept as its source text.
  return py::str(FunctionFacts::source_of(e));
}

// Only the decorator that first_call picks from in.decorators() against kTaskDecorators is read.
// No such decorator, or keywords that are not a list, gives an empty Ref.
py::Ref task_options(derived::Inputs& in) {
  const Decorator* task = first_call(in.decorators(), kTaskDecorators);
  if (!task) return {};
  py::Ref keywords = py::attr<"keywords">(task->node);
  if (!py::is_list(keywords)) return {};
  py::Dict options = py::Dict::make();
  for (py::Handle keyword : py::items(keywords)) {
    py::Ref arg = py::attr<"arg">(keyword);
    // A `**options` keyword has no string arg, so it adds nothing.
    if (!py::is_str(arg)) continue;  // **options
    options.set(arg, option_value(py::attr<"value">(keyword)));
  }
  // An empty dict, as from @shared_task() with no keywords, becomes an empty Ref, the same as
  // having no task decorator.
  return options.size() > 0 ? py::Ref(options) : py::Ref();
}

// Any one of the three tests is enough, tried in this order and stopping at the first that holds.
// A plain `def run():` with no decorators fires through kJobNames alone.
bool fires(const FunctionFacts& facts) {
  return any_decorator(facts, kJobDecorators) || kJobNames.any(facts.name) ||
         any_statement_name(facts.block, [](std::string_view name) { return kJobCalls.any(name); });
}

}  // namespace

// Returns an empty Ref when fires fails. The order of steps matters: async from the def, then the
// first name rule, then each decorator, then parameters, then the body. For `@shared_task def
// send_task`, the name sets job_type "task", and the decorator then sets system "celery" and type
// "shared_task".
py::Ref job_record(const FunctionFacts& facts, derived::Inputs& in) {
  if (!fires(facts)) return {};
  JobState s;
  // Seeded from whether the def is async. The rules below can only add the flag.
  s.flags[Flag::async] = facts.is_async;
  // First match only: "periodic_task_run" takes the periodic_task row, not the plain task row.
  if (const JobEffect* e = kNameRules.first(facts.name)) e->apply(s);
  for (std::string_view name : facts.decorator_names) {
    // Each decorator applies its own first matching row. With two matching decorators, the last
    // one's system and type stand.
    if (const JobEffect* e = kDecoratorRules.first(name)) e->apply(s);
  }
  apply_parameters(facts, s);
  scan_job_body(facts.block, s);

  using S = JobState;
  // The has_* fields come from whether each list is non-empty. task_options is computed from the
  // decorators through `in`, not from s.
  return state_record<Field<"job_system", &S::job_system>,
                      Field<"job_type", &S::job_type>,
                      Field<"is_celery_task", flag_of<&S::flags, Flag::celery>>,
                      Field<"is_rq_job", flag_of<&S::flags, Flag::rq>>,
                      Field<"is_dramatiq_actor", flag_of<&S::flags, Flag::dramatiq>>,
                      Field<"is_scheduled_job", flag_of<&S::flags, Flag::scheduled>>,
                      Field<"is_periodic_task", flag_of<&S::flags, Flag::periodic>>,
                      Field<"is_async_job", flag_of<&S::flags, Flag::async>>,
                      Field<"is_ray_task", flag_of<&S::flags, Flag::ray>>,
                      Field<"is_dask_task", flag_of<&S::flags, Flag::dask>>,
                      Field<"is_prefect_flow", flag_of<&S::flags, Flag::prefect>>,
                      Field<"is_airflow_dag", flag_of<&S::flags, Flag::airflow>>,
                      Field<"has_retry_logic", not_empty<&S::retry_patterns>>,
                      Field<"has_queue_operations", not_empty<&S::queue_operations>>,
                      Field<"has_error_handling", not_empty<&S::error_handling_patterns>>,
                      Field<"has_job_chaining", not_empty<&S::chaining_patterns>>,
                      Field<"has_self_param", &S::has_self_param>,
                      Field<"has_context_param", &S::has_context_param>,
                      Field<"has_queue_param", &S::has_queue_param>,
                      Field<"has_job_param", &S::has_job_param>,
                      Field<"job_params", &S::job_params>,
                      Field<"task_options", start::empty_dict, task_options>,
                      Field<"job_operations", &S::job_operations>,
                      Field<"queue_operations", &S::queue_operations>,
                      Field<"retry_patterns", &S::retry_patterns>,
                      Field<"error_handling_patterns", &S::error_handling_patterns>,
                      Field<"chaining_patterns", &S::chaining_patterns>>(s, in);
}

}  // namespace ovra::frameworks
