"""The work done for one file, in whichever process runs it."""
import collections
import contextlib
import gc
import os
import stat
import sys

from ovra_analyze import _native, contexts
from ovra_analyze.cache import read_stamped, unchanged
from ovra_analyze.summary import Tally

# The record of a file whose worker process died (killed, out of memory) on
# it twice, or whose task a cluster gave up on.
WORKER_DIED = {"error": "Worker died while analysing this file", "success": False}


class Job(collections.namedtuple("Job", "mode method no_source qualified cached", defaults=("", False, False, False))):
    """What to ask of each file: `mode` is one of "analyze", "method",
    "methods", "count_tests", "summary", "contexts"; `method` names the method of
    "method"; `qualified` lists "Class.method" names in "methods"; `cached`
    makes outcomes fit for the cache (compressed text, the bytes' stamp)."""

    __slots__ = ()


class Outcome:
    """What became of one file. `failed`: the file could not be read or
    parsed, or its analysis failed; `text`: the record as compact JSON
    (UTF-8), compressed by _native.pack when `packed`; `tally`: the file's
    figures in summary mode; `tests`: its count in count_tests mode;
    `stamped`: (stamp, digest) of the bytes analysed, when the cache may keep
    the record."""

    __slots__ = ("path", "failed", "text", "tally", "tests", "packed", "stamped", "from_cache")

    def __init__(self, path, failed, text=b"", tally=None, tests=0, packed=False, stamped=None, from_cache=False):
        self.path = path
        self.failed = failed
        self.text = text
        self.tally = tally
        self.tests = tests
        self.packed = packed
        self.stamped = stamped
        self.from_cache = from_cache

    def __reduce__(self):  # a worker's answer: a flat tuple pickles fastest
        return Outcome, tuple(getattr(self, name) for name in Outcome.__slots__)

    def record_text(self):
        return _native.unpack(self.text) if self.packed else self.text


def result_of(job, path):
    # ovra_python's analyses, as the companion module offers them: the same
    # code, loaded without the HTTP client.
    if job.mode in ("analyze", "summary"):
        return _native.analyze_python_file(path)
    if job.mode == "method":
        return _native.analyze_specific_method(path, job.method)
    if job.mode == "contexts":
        return contexts.result(path)
    if job.mode == "methods":
        return _native.qualified_method_names(path) if job.qualified else _native.get_method_names(path)
    return _native.count_test_methods(path)


def unparsable(path):
    """Whether the file cannot be read or parsed: the narrow questions answer
    such a file as they answer one without methods or tests ([], 0, not found)."""
    import ast  # only a failed answer needs the parser

    try:
        if not stat.S_ISREG(os.stat(path).st_mode):  # a pipe would block
            return True
        with open(path, "rb") as f:
            ast.parse(f.read())
    except (OSError, SyntaxError, ValueError, RecursionError, MemoryError):
        return True
    return False


def failed(job, path, result):
    """Whether the file could not be analysed. A method not found, no names
    and no tests are answers, unless the file itself could not be read or parsed."""
    if job.mode == "contexts":
        return contexts.failed(result)
    if isinstance(result, dict) and result.get("success") is not True:
        if job.mode == "method" and result.get("error") == f"Method '{job.method}' not found in file":
            return unparsable(path)
        return True
    if job.mode in ("methods", "count_tests") and (result == [] or result == 0):
        return unparsable(path)
    return False


def outcome_of(job, path, result, read_from=None):
    """The outcome for `path` from its result (a record, a list, a count);
    `read_from` is the file that was read, when it is another."""
    is_failed = failed(job, read_from or path, result)
    tally = Tally.of(path, result) if job.mode == "summary" else None
    if job.mode == "summary" and not job.cached:
        return Outcome(path, is_failed, tally=tally)
    # A summary's cached record needs no source.
    if (job.no_source or job.mode == "summary") and isinstance(result, dict) and isinstance(result.get("metadata"), dict):
        result["metadata"].pop("original_code", None)
    if job.mode == "contexts":
        text = contexts.lines(path, result)
    else:
        text = _native.to_ordered_json(result, -1, sort_sets=True, as_bytes=True)
    tests = result if job.mode == "count_tests" and isinstance(result, int) else 0
    if job.cached:
        return Outcome(path, is_failed, _native.pack(text), tally, tests, packed=True)
    return Outcome(path, is_failed, text, tally, tests)


def run(job, path, read_from=None):
    """The outcome for one file. Nothing but an interrupt escapes: an error
    raised by the analysis becomes the file's failure record. With
    `read_from`, that file is read (a copy, or the same file by another
    name) and the record still names `path`."""
    where = read_from or path
    stamped = read_stamped(where) if job.cached else None
    try:
        result = result_of(job, where)
    except Exception as error:  # noqa: BLE001 - one file never stops the run
        result = {"error": f"{type(error).__name__}: {error}", "success": False}
        stamped = None
    if read_from is not None:
        named(result, path)
    outcome = outcome_of(job, path, result, read_from)
    if stamped is not None and unchanged(where, stamped[0]):
        outcome.stamped = stamped
    return outcome


def named(result, path):
    """The record names `path` as the file it describes."""
    metadata = result.get("metadata") if isinstance(result, dict) else None
    if isinstance(metadata, dict) and "file_path" in metadata:
        metadata["file_path"] = path


# Records hold no reference cycles: the cyclic collector only slows the
# analyses down (by a sixth), so it is paused and run on the young objects
# once every so many files.
COLLECT_EVERY = 256


def run_all(job, paths):
    """The outcome of each path, in order. The collector is paused meanwhile
    when this is the interpreter's only thread (another thread may rely on it)."""
    threading = sys.modules.get("threading")  # not imported: no thread was started through it
    paused = (threading is None or threading.active_count() == 1) and gc.isenabled()
    if paused:
        gc.disable()
    try:
        with shared_reads(job):
            for count, path in enumerate(paths, 1):
                yield run(job, path)
                if paused and count % COLLECT_EVERY == 0:
                    gc.collect(1)
    finally:
        if paused:
            gc.enable()


def shared_reads(job):
    """What the files of one run in this process share: the project index of test contexts."""
    return contexts.one_index() if job.mode == "contexts" else contextlib.nullcontext()


def died(job, path):
    """The outcome for a file whose worker died on it."""
    return outcome_of(job, path, dict(WORKER_DIED))
