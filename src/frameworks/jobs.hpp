// Background job detection: Celery, RQ, Dramatiq, APScheduler, django-q, arq,
// taskiq, huey, Ray, Dask, Prefect and Airflow.
#pragma once

#include <span>
#include <string_view>

#include "frameworks/facts.hpp"
#include "host/py.hpp"

namespace ovra::frameworks {

// Whether a call or attribute name looks like job submission or management.
bool is_job_call(std::string_view text);

// Whether a block walk holds a job-like Expr or Assign call or attribute.
bool body_has_job_calls(std::span<const BlockStatement> block);

// The JobRecord of a function.
py::Dict analyze_job_function(const FunctionFacts& facts);

}  // namespace ovra::frameworks
