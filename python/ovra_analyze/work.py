"""The work done for one file, in whichever process runs it."""
from dataclasses import dataclass

import ovra_python

from ovra_analyze import _native
from ovra_analyze.summary import Tally


@dataclass(frozen=True)
class Job:
    """What to ask of each file: `mode` is one of "analyze", "method",
    "methods", "count_tests", "summary"; `method` names the method of
    "method"; `indent` < 0 writes compact JSON."""

    mode: str
    method: str = ""
    no_source: bool = False
    indent: int = -1


@dataclass
class Outcome:
    path: str
    failed: bool
    text: bytes = b""  # the record as JSON (UTF-8)
    tally: Tally | None = None  # summary mode: the file's figures
    tests: int = 0  # count_tests mode: the file's count


def result_of(job, path):
    if job.mode in ("analyze", "summary"):
        return ovra_python.analyze_python_file(path)
    if job.mode == "method":
        return ovra_python.analyze_specific_method(path, job.method)
    if job.mode == "methods":
        return ovra_python.get_method_names(path)
    return ovra_python.count_test_methods(path)


def failed(result):
    return isinstance(result, dict) and result.get("success") is not True


def run(job, path):
    """The outcome for one file. Nothing but an interrupt escapes: an error
    raised by the analysis becomes the file's failure record."""
    try:
        result = result_of(job, path)
    except Exception as error:  # noqa: BLE001 - one file never stops the run
        result = {"error": f"{type(error).__name__}: {error}", "success": False}
    if job.mode == "summary":
        return Outcome(path, failed(result), tally=Tally.of(path, result))
    if job.no_source and isinstance(result, dict) and isinstance(result.get("metadata"), dict):
        result["metadata"].pop("original_code", None)
    text = _native.to_ordered_json(result, job.indent).encode("utf-8")
    tests = result if job.mode == "count_tests" and not failed(result) else 0
    return Outcome(path, failed(result), text=text, tests=tests)
