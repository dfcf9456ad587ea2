// Background jobs: Celery, RQ, Dramatiq, APScheduler, django-q, arq, taskiq,
// huey, Ray, Dask, Prefect, Airflow. Flag: `is_job`, with `job_info` when it
// fires. Example: `@shared_task(bind=True) def send(self, uid): self.retry()`
// gives job_system "celery", job_type "shared_task" and retry_patterns
// ["self.retry"].
#include "frameworks/jobs.hpp"

#include <array>
#include <string>
#include <vector>

#include "common/text_match.hpp"
#include "common/vocabulary.hpp"
#include "frameworks/sections.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks {

namespace {

using match::contains;

// ---------------------------------------------------------------- firing

// A decorator name equals one of these...
constexpr std::array<NameWord, 2> kJobDecorators{"actor", "interval"};
// ...or contains one of these.
constexpr std::array<NameWord, 13> kJobDecoratorFragments{
    "task", "job", "worker", "async", "queue", "schedule", "cron", "periodic", "background", "celery",
    "dramatiq", "huey", "rq",
};
static_assert(minimal_contains(kJobDecoratorFragments) && none_holds_any(kJobDecorators, kJobDecoratorFragments));

// The function name ends with one of these, starts with one of these,
// contains one of these or equals one of these.
constexpr std::array<NameWord, 11> kJobNameSuffixes{
    "_task", "_job", "_worker", "_async", "_process", "_handler", "_queue", "_scheduled", "_background",
    "_periodic", "_cron",
};
constexpr std::array<NameWord, 11> kJobNamePrefixes{
    "task_", "job_", "worker_", "async_", "process_", "handle_", "queue_", "schedule_", "background_",
    "periodic_", "cron_",
};
constexpr std::array<NameWord, 17> kJobNameFragments{
    "_task_", "_job_",  "_worker_", "_async_", "_process_", "_handle_", "_queue_", "_schedule_", "_background_",
    "_periodic_", "_cron_", "celery", "dramatiq", "huey", "rq", "taskiq", "scheduler",
};
constexpr std::array<NameWord, 10> kJobNames{
    "task", "job", "worker", "process", "handle", "queue", "schedule", "execute", "run", "perform",
};
static_assert(minimal_suffixes(kJobNameSuffixes) && minimal_prefixes(kJobNamePrefixes) &&
              minimal_contains(kJobNameFragments) && minimal_equals(kJobNames));
static_assert(none_holds_any(kJobNameSuffixes, kJobNameFragments) &&
              none_holds_any(kJobNamePrefixes, kJobNameFragments) && none_holds_any(kJobNames, kJobNameFragments));

bool job_name(std::string_view name) {
  return ends_with_any(name, kJobNameSuffixes) || starts_with_any(name, kJobNamePrefixes) ||
         contains_any(name, kJobNameFragments) || equals_any(name, kJobNames);
}

// A call name containing one of these is a job call...
constexpr std::array<CallWord, 6> kJobCallFragments{
    "current_task", "task_id", "dramatiq.actor", "ctx.job_id", "ctx.job_try", "ctx.enqueue_time",
};
// ...or one holding a word together with one of its companions...
struct WordPair {
  CallWord word;
  Words<CallWord, 5> companions;
};
constexpr std::array<WordPair, 4> kJobCallPairs{{
    {"queue", {"add", "put", "enqueue", "push"}},
    {"task", {"run", "execute", "perform", "process"}},
    {"job", {"start", "stop", "cancel", "retry", "status"}},
    {"async", {"run", "execute", "process"}},
}};
// ...or one containing one of these alone.
constexpr std::array<CallWord, 5> kJobCallWords{"background", "schedule", "cron", "periodic", "interval"};
static_assert(minimal_contains(kJobCallFragments) && minimal_contains(kJobCallWords) &&
              none_holds_any(kJobCallFragments, kJobCallWords));

// ---------------------------------------------------------------- record state

enum Flag { kCelery, kRq, kDramatiq, kScheduled, kPeriodic, kAsync, kRay, kDask, kPrefect, kAirflow, kFlagCount };

struct JobState {
  std::string_view job_system = "unknown";
  std::string_view job_type = "unknown";
  std::array<bool, kFlagCount> flags{};
  bool has_self_param = false, has_context_param = false, has_queue_param = false, has_job_param = false;
  std::vector<std::string> job_params;
  std::vector<std::string> job_operations, queue_operations, retry_patterns, error_handling_patterns,
      chaining_patterns;
};

// ---------------------------------------------------------------- name rules

void apply_name_rules(std::string_view name, JobState& s) {
  if (contains(name, "task")) {
    s.job_type = "task";
    if (contains(name, "periodic") || contains(name, "cron")) {
      s.flags[kPeriodic] = true;
      s.job_type = "periodic_task";
    } else if (contains(name, "scheduled")) {
      s.flags[kScheduled] = true;
      s.job_type = "scheduled_job";
    }
  } else if (contains(name, "job")) {
    s.job_type = "job";
    if (contains(name, "cron")) {
      s.flags[kScheduled] = true;
      s.job_type = "cron_job";
    }
  } else if (contains(name, "worker")) {
    s.job_type = "worker";
  } else if (contains(name, "process")) {
    s.job_type = "processor";
  } else if (contains(name, "handle")) {
    s.job_type = "handler";
  } else if (contains(name, "queue")) {
    s.job_type = "queue";
  } else if (contains(name, "schedule")) {
    s.job_type = "scheduled";
    s.flags[kScheduled] = true;
  } else if (contains(name, "background")) {
    s.job_type = "background";
  } else if (contains(name, "async")) {
    s.job_type = "async";
    s.flags[kAsync] = true;
  }
}

// ---------------------------------------------------------------- decorator rules

struct DecoratorRow {
  Words<NameWord, 1> names;  // equals
  std::string_view system;
  std::array<Flag, 2> flags;  // kFlagCount marks an unused slot
  std::string_view job_type;
};

// Exact names, tried top to bottom.
constexpr std::array<DecoratorRow, 11> kDecoratorNames{{
    {{"task"}, "celery", {kCelery, kFlagCount}, "celery_task"},
    {{"shared_task"}, "celery", {kCelery, kFlagCount}, "shared_task"},
    {{"periodic_task"}, "celery", {kCelery, kPeriodic}, "periodic_task"},
    {{"job"}, "rq", {kRq, kFlagCount}, "rq_job"},
    {{"actor"}, "dramatiq", {kDramatiq, kFlagCount}, "dramatiq_actor"},
    {{"scheduled_job"}, "apscheduler", {kScheduled, kFlagCount}, "scheduled_job"},
    {{"cron"}, "apscheduler", {kScheduled, kFlagCount}, "cron_job"},
    {{"interval"}, "apscheduler", {kScheduled, kFlagCount}, "interval_job"},
    {{"async_task"}, "django-q", {kAsync, kFlagCount}, "async_task"},
    {{"schedule"}, "django-q", {kScheduled, kFlagCount}, "scheduled_task"},
    {{"cron_job"}, "arq", {kScheduled, kAsync}, "arq_cron"},
}};

struct DecoratorFallback {
  Words<NameWord, 2> fragments;  // contains
  std::string_view system;       // empty: unchanged
  Flag flag;                     // kFlagCount: none
};

// Tried after the exact names, top to bottom; the job type stays unchanged.
constexpr std::array<DecoratorFallback, 8> kDecoratorFragments{{
    {{"celery"}, "celery", kCelery},
    {{"rq"}, "rq", kRq},
    {{"dramatiq"}, "dramatiq", kDramatiq},
    {{"huey"}, "huey", kFlagCount},
    {{"taskiq"}, "taskiq", kFlagCount},
    {{"schedule", "cron"}, "", kScheduled},
    {{"periodic"}, "", kPeriodic},
    {{"async"}, "", kAsync},
}};

void apply_decorator(std::string_view name, JobState& s) {
  for (const DecoratorRow& row : kDecoratorNames) {
    if (!equals_any(name, row.names)) continue;
    s.job_system = row.system;
    for (Flag f : row.flags) {
      if (f != kFlagCount) s.flags[f] = true;
    }
    s.job_type = row.job_type;
    return;
  }
  for (const DecoratorFallback& row : kDecoratorFragments) {
    if (!contains_any(name, row.fragments)) continue;
    if (!row.system.empty()) s.job_system = row.system;
    if (row.flag != kFlagCount) s.flags[row.flag] = true;
    return;
  }
}

// ---------------------------------------------------------------- parameter rules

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
    if (contains(name, "context") || contains(name, "ctx")) {
      s.has_context_param = true;
    } else if (contains(name, "queue")) {
      s.has_queue_param = true;
    } else if (contains(name, "job") || contains(name, "task")) {
      s.has_job_param = true;
    }
  }
}

// ---------------------------------------------------------------- body scan

struct SystemRow {
  Words<CallWord, 6> fragments;  // contains any
  std::string_view system;
  Flag flag;
};

// Tried top to bottom; the first row that matches decides.
constexpr std::array<SystemRow, 4> kSystems{{
    {{"ray.remote", "ray.get", "ray.put", "ray.wait"}, "ray", kRay},
    {{"dask.delayed", "dask.compute", "client.submit", "client.map", "client.scatter", "client.gather"}, "dask",
     kDask},
    {{"flow.run", "task.submit"}, "prefect", kPrefect},
    {{"dag.add_task", "airflow."}, "airflow", kAirflow},
}};

constexpr std::array<CallWord, 1> kRetryFragments{"retry"};
constexpr std::array<CallWord, 1> kQueueFragments{"queue"};
constexpr std::array<CallWord, 3> kChainingFragments{"chain", "group", "chord"};
constexpr std::array<CallWord, 2> kErrorFragments{"raise", "exception"};

void classify_job_call(const std::string& name, JobState& s) {
  for (const SystemRow& row : kSystems) {
    if (!contains_any(name, row.fragments)) continue;
    s.job_system = row.system;
    s.flags[row.flag] = true;
    s.job_operations.push_back(name);
    break;
  }
  if (contains_any(name, kRetryFragments)) s.retry_patterns.push_back(name);
  if (contains_any(name, kQueueFragments)) s.queue_operations.push_back(name);
  if (contains_any(name, kChainingFragments)) s.chaining_patterns.push_back(name);
  if (contains_any(name, kErrorFragments)) s.error_handling_patterns.push_back(name);
}

// Expr and Assign calls are classified; a try with handlers is error handling.
void scan_job_body(std::span<const BlockStatement> block, JobState& s) {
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

bool fires(const FunctionFacts& facts) {
  for (std::string_view name : facts.decorator_names) {
    if (equals_any(name, kJobDecorators) || contains_any(name, kJobDecoratorFragments)) return true;
  }
  return job_name(facts.name) || body_has_job_calls(facts.block);
}

}  // namespace

bool is_job_call(std::string_view text) {
  if (contains_any(text, kJobCallFragments)) return true;
  for (const WordPair& pair : kJobCallPairs) {
    if (contains(text, pair.word.text) && contains_any(text, pair.companions)) return true;
  }
  return contains_any(text, kJobCallWords);
}

bool body_has_job_calls(std::span<const BlockStatement> block) {
  return any_statement_name(block, [](std::string_view name) { return is_job_call(name); });
}

py::Dict analyze_job_function(const FunctionFacts& facts) {
  JobState s;
  s.flags[kAsync] = facts.is_async;
  apply_name_rules(facts.name, s);
  for (std::string_view name : facts.decorator_names) apply_decorator(name, s);
  apply_parameters(facts, s);
  scan_job_body(facts.block, s);

  py::Dict record = py::Dict::make();
  record.set_str<"job_system">(s.job_system);
  record.set_str<"job_type">(s.job_type);
  record.set_bool<"is_celery_task">(s.flags[kCelery]);
  record.set_bool<"is_rq_job">(s.flags[kRq]);
  record.set_bool<"is_dramatiq_actor">(s.flags[kDramatiq]);
  record.set_bool<"is_scheduled_job">(s.flags[kScheduled]);
  record.set_bool<"is_periodic_task">(s.flags[kPeriodic]);
  record.set_bool<"is_async_job">(s.flags[kAsync]);
  record.set_bool<"is_ray_task">(s.flags[kRay]);
  record.set_bool<"is_dask_task">(s.flags[kDask]);
  record.set_bool<"is_prefect_flow">(s.flags[kPrefect]);
  record.set_bool<"is_airflow_dag">(s.flags[kAirflow]);
  record.set_bool<"has_retry_logic">(!s.retry_patterns.empty());
  record.set_bool<"has_queue_operations">(!s.queue_operations.empty());
  record.set_bool<"has_error_handling">(!s.error_handling_patterns.empty());
  record.set_bool<"has_job_chaining">(!s.chaining_patterns.empty());
  record.set_bool<"has_self_param">(s.has_self_param);
  record.set_bool<"has_context_param">(s.has_context_param);
  record.set_bool<"has_queue_param">(s.has_queue_param);
  record.set_bool<"has_job_param">(s.has_job_param);
  record.set<"job_params">(text_list(s.job_params));
  record.set<"task_options">(py::Dict::make());
  record.set<"job_operations">(text_list(s.job_operations));
  record.set<"queue_operations">(text_list(s.queue_operations));
  record.set<"retry_patterns">(text_list(s.retry_patterns));
  record.set<"error_handling_patterns">(text_list(s.error_handling_patterns));
  record.set<"chaining_patterns">(text_list(s.chaining_patterns));
  return record;
}

void job_section(const FunctionFacts& facts, py::Dict& record) {
  const bool fired = fires(facts);
  if (fired) record.set<"job_info">(analyze_job_function(facts));
  record.set_bool<"is_job">(fired);
}

}  // namespace ovra::frameworks
