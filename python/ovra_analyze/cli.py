"""The ovra-analyze command: analyse Python files or trees and write their
records as JSON, summarise a tree, or submit a job."""
import os
import sys
import time

from ovra_analyze import _native, cache, tree, work
from ovra_analyze.messages import PROG, warn
from ovra_analyze.output import OutputError, Records, writing
from ovra_analyze.summary import Tally
from ovra_analyze.work import Job, Outcome, run_all

USAGE = f"""\
{PROG} [options] PATH...
       {PROG} --machine
       {PROG} --test-context METHOD FILE
       {PROG} cache {{info,clear}} [--cache-dir DIR]
       {PROG} draft [--method NAME]... [--out DIR] PATH
       {PROG} submit --url URL [--header 'Name: value']... [--config JSON|@FILE] [--deps FILE] [--timeout SECONDS] FILE METHOD"""
INDENT = 2


# The options of an analysis run, in the order of the help: (option, dest,
# what it stores, metavar, help). A flag stores True, or the text given as its
# "store" (--json and --jsonl share a dest); an option with a metavar takes
# one value (converted as CONVERTERS says). EXCLUSIVE groups options that
# exclude one another.
OPTIONS = (
    ("--json", "format", "json", None,
     "one JSON document (the default for a single file; a tree gives an object mapping each path to its record)"),
    ("--jsonl", "format", "jsonl", None,
     'JSON Lines, one {"path": ..., "record": ...} per file (the default for a tree)'),
    ("--method", "method", None, "NAME", "the record of one function or method of each file"),
    ("--methods", "methods", True, None, "the function and method names of each file"),
    ("--qualified", "qualified", True, None, "with --methods: methods of classes as Class.method"),
    ("--count-tests", "count_tests", True, None, "the number of test functions of each file"),
    ("--machine", "machine", True, None, "the machine information, no PATH"),
    ("--summary", "summary", True, None, "a short report of the files instead of records"),
    ("--test-context", "test_context", None, "METHOD",
     "how to test one function or method (NAME or Class.NAME) of one FILE"),
    ("--test-context-all", "test_context_all", True, None,
     'JSON Lines {"path": ..., "method": ..., "context": ...}: how to test every function and method of each file'),
    ("--jobs", "jobs", None, "N", "processes to analyse a tree with (default: the number of cores)"),
    ("--no-progress", "no_progress", True, None, "no progress bar on standard error"),
    ("--no-source", "no_source", True, None, "leave metadata.original_code out of the records"),
    ("--exit-zero", "exit_zero", True, None, "exit status 0 even when files could not be analysed"),
    ("--cache-dir", "cache_dir", None, "DIR",
     f"where records are kept between runs (default: ${cache.ENVIRONMENT}, else {cache.DIRECTORY})"),
    ("--no-cache", "no_cache", True, None, "analyse every file afresh and keep nothing"),
    ("--scheduler", "scheduler", None, "tcp://HOST:PORT",
     "analyse on this Dask distributed cluster instead of local processes (pip install 'ovra-python[dask]')"),
    ("--ship-sources", "ship_sources", True, None,
     "with --scheduler: send each file's bytes to the workers, which need not see the files"),
)
EXCLUSIVE = (("--json", "--jsonl"),
             ("--method", "--methods", "--count-tests", "--machine", "--summary", "--test-context",
              "--test-context-all"))


def positive(text):
    """The positive integer `text` spells, else None."""
    try:
        value = int(text)
    except ValueError:
        return None
    return value if value >= 1 else None


def positive_int(text):
    value = positive(text)
    if value is None:
        import argparse

        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


# The values that are converted: by dest, the quick conversion (None for a
# value refused) and argparse's type.
CONVERTERS = {"jobs": (positive, positive_int)}


def parser():
    import argparse

    from ovra_analyze.arguments import Parser

    class Version(argparse.Action):
        """--version: the module's version, read only when asked for."""

        def __init__(self, option_strings, dest, **kwargs):
            super().__init__(option_strings, argparse.SUPPRESS, default=argparse.SUPPRESS, nargs=0, **kwargs)

        def __call__(self, p, namespace, values, option_string=None):
            import ovra_python

            with writing():
                print(f"{PROG} {ovra_python.__version__}", flush=True)
            p.exit()

    p = Parser(
        prog=PROG, usage=USAGE,
        description="Analyse Python files: a file gives its record, a directory one record per .py file "
                    "(virtual environments, __pycache__, build output and hidden directories are skipped).",
        epilog=f"Exit status: 0 when every file was analysed; 1 when a file or directory could not be read or "
               f"analysed (0 with --exit-zero), when --test-context finds no such file or method, when a "
               f"cluster or the output cannot be used, and when submit fails; 2 for bad arguments; 130 when "
               f"interrupted. '{PROG} submit --help' describes job submission.")
    p.add_argument("--version", action=Version, help="show the version and exit")
    p.add_argument("paths", nargs="*", metavar="PATH", help="a Python file, or a directory to walk")
    groups = {option: group for group in EXCLUSIVE for option in group}
    made = {}
    for option, dest, stores, metavar, text in OPTIONS:
        group = groups.get(option)
        if group is not None and group not in made:
            made[group] = p.add_mutually_exclusive_group()
        where = made[group] if group is not None else p
        if metavar is not None:
            where.add_argument(option, dest=dest, metavar=metavar, help=text,
                               type=CONVERTERS[dest][1] if dest in CONVERTERS else None)
        elif stores is True:
            where.add_argument(option, dest=dest, action="store_true", help=text)
        else:
            where.add_argument(option, dest=dest, action="store_const", const=stores, help=text)
    return p


def quick_arguments(argv):
    """What parser() makes of a plain command line: options spelled out in
    full, each at most once and none excluding another given, each value a
    separate word that is no option, the paths in one run. None for any other
    line (help, abbreviations, --option=value, errors), which parser() reads:
    a plain line costs no argparse."""
    from types import SimpleNamespace

    values = {"paths": []}
    for option, dest, stores, metavar, _ in OPTIONS:
        values[dest] = None if metavar is not None or stores is not True else False
    known = {option: (dest, stores, metavar) for option, dest, stores, metavar, _ in OPTIONS}
    given = set()
    closed = False  # an option came after paths: argparse takes one run of them
    i = 0
    while i < len(argv):
        word = argv[i]
        i += 1
        if not word.startswith("-"):
            if closed:
                return None
            values["paths"].append(word)
            continue
        if word not in known or word in given:
            return None
        closed = bool(values["paths"])
        given.add(word)
        dest, stores, metavar = known[word]
        if metavar is None:
            values[dest] = stores
            continue
        if i == len(argv) or argv[i].startswith("-"):
            return None
        value = argv[i]
        i += 1
        if dest in CONVERTERS:
            value = CONVERTERS[dest][0](value)
            if value is None:
                return None
        values[dest] = value
    if any(len(given.intersection(group)) > 1 for group in EXCLUSIVE):
        return None
    return SimpleNamespace(**values)


def refusal(args):
    """Why the parsed `args` make no run, else None."""
    if args.machine and args.paths:
        return "--machine takes no PATH"
    if not args.machine and not args.paths:
        return "at least one PATH is required"
    if args.test_context is not None and len(args.paths) != 1:
        return "--test-context takes one FILE"
    if args.summary and args.format:
        return "--summary writes a report, not records: drop --json/--jsonl"
    if args.qualified and not args.methods:
        return "--qualified goes with --methods"
    if args.ship_sources and not args.scheduler:
        return "--ship-sources goes with --scheduler"
    if args.test_context_all and args.format:
        return "--test-context-all writes JSON Lines of its own: drop --json/--jsonl"
    if args.test_context_all and args.ship_sources:
        return "--test-context-all reads the project around each file: drop --ship-sources"
    for path in args.paths if args.test_context is None else ():  # its file not found: exit status 1
        if not os.path.lexists(path):
            return f"no such file or directory: {path}"
    return None


def checked_arguments(argv):
    args = quick_arguments(argv)
    if args is None or refusal(args) is not None:
        p = parser()
        args = p.parse_args(argv)
        reason = refusal(args)
        if reason is not None:
            p.error(reason)
    return args


def cores():
    if hasattr(os, "process_cpu_count"):
        return os.process_cpu_count() or 1
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def locally(job, files, jobs):
    """The outcome of each file, in the order of `files`, from this process
    or a pool of `jobs` processes."""
    if min(jobs, len(files)) <= 1:
        return run_all(job, files)
    from ovra_analyze import pool  # only a pool needs the processes machinery

    return pool.outcomes(job, files, jobs)


class Refused(Exception):
    """The command cannot run as asked (a cluster it cannot use)."""


def engine(args, closers):
    """What computes outcomes: a function of (job, files). What must be
    closed after the run (a cluster client) is added to `closers`."""
    if not args.scheduler:
        jobs = args.jobs or cores()
        return lambda job, files: locally(job, files, jobs)
    try:
        import distributed as dask_distributed
    except ImportError:
        raise Refused("--scheduler needs Dask: pip install 'ovra-python[dask]'") from None
    from ovra_analyze import distributed

    try:
        distributed.probe(args.scheduler)
    except distributed.ClusterError as error:
        raise Refused(str(error)) from None
    try:
        client = dask_distributed.Client(args.scheduler, timeout=distributed.WAIT_FOR_WORKERS)
    except (OSError, TimeoutError, ValueError) as error:
        raise Refused(f"cannot reach the scheduler {args.scheduler}: {error}") from None
    closers.append(lambda: distributed.bounded(client.close, timeout=distributed.LEAVE_WAIT))
    try:
        distributed.check_workers(client)
    except distributed.ClusterError as error:
        raise Refused(str(error)) from None
    return lambda job, files: distributed.outcomes(client, job, files, args.ship_sources)


def outcomes(job, files, compute, store):
    """The outcome of each file, in the order of `files`: from the cache
    `store` where it holds the file as it is (its text still packed, but for a
    summary), else from `compute` (and kept). The caller closes the store."""
    if store is None:
        yield from compute(job, files)
        return
    hits = store.lookup(files)
    if job.mode == "summary":
        from json import loads  # only a summary reads stored records
    fresh = compute(job, [path for path, hit in zip(files, hits) if hit is None])
    try:
        for index, path in enumerate(files):
            hit, hits[index] = hits[index], ()  # its packed bytes are not needed after
            if hit is None:
                outcome = next(fresh)
                store.store(path, outcome.stamped, outcome.failed, outcome.tests, outcome.text)
                yield outcome
                continue
            failed, tests, data = hit
            if job.mode != "summary":
                yield Outcome(path, failed, data, tests=tests, packed=True, from_cache=True)
                continue
            try:
                text = _native.unpack(data)
            except ValueError:
                yield analysed_again(job, store, path)
                continue
            yield Outcome(path, failed, text, Tally.of(path, loads(text)), tests, from_cache=True)
    finally:
        if hasattr(fresh, "close"):
            fresh.close()


def analysed_again(job, store, path):
    """The outcome of a file whose stored record is damaged: analysed here, and kept anew."""
    store.damaged_record()
    outcome = work.run(job, path)
    store.store(path, outcome.stamped, outcome.failed, outcome.tests, outcome.text)
    return outcome


class Written:
    """Writes the outcomes of a run in order and adds them up. Records from
    the cache are written a run of them at once (the text unpacked as it is
    written); one whose packed text is damaged is analysed again."""

    RUN = 256  # records from the cache written together

    def __init__(self, job, store, records, progress, tally, failures):
        self.job = job
        self.store = store
        self.records = records
        self.progress = progress
        self.tally = tally
        self.failures = failures
        self.tests = 0
        self.done = 0
        self.from_cache = 0 if store is not None else None
        self.kept = []  # outcomes from the cache not written yet

    def add(self, outcome):
        if outcome.from_cache and outcome.packed:
            self.kept.append(outcome)
            if len(self.kept) >= self.RUN:
                self.write_kept()
            return
        self.write_kept()
        if self.job.mode != "summary":
            self.progress.hide()
            self.records.write(outcome.path, outcome.record_text())
        self.settle(outcome)

    def write_kept(self):
        kept = self.kept
        if kept:
            self.progress.hide()
        while kept:
            written = self.records.write_packed([(outcome.path, outcome.text) for outcome in kept])
            for outcome in kept[:written]:
                self.settle(outcome)
            del kept[:written]
            if kept:
                again = analysed_again(self.job, self.store, kept.pop(0).path)
                self.records.write(again.path, again.record_text())
                self.settle(again)

    def settle(self, outcome):
        self.failures += outcome.failed
        self.tests += outcome.tests
        self.done += 1
        if self.from_cache is not None:
            self.from_cache += outcome.from_cache
        if self.job.mode == "summary":
            self.tally.add(outcome.tally)
        self.progress.update(self.done, self.failures, self.from_cache)


def same_terminal():
    """Whether standard output and standard error are the same terminal."""
    try:
        return sys.stdout.isatty() and os.path.samestat(os.fstat(sys.stdout.fileno()), os.fstat(sys.stderr.fileno()))
    except (OSError, ValueError, AttributeError):
        return False


class Progress:
    """A bar on standard error, redrawn at most ten times a second. When
    records go to the same terminal (`records`), the bar is wiped before each
    is written and drawn only at the start of a line, never beside one."""

    WIDTH = 30

    def __init__(self, total, shown, records=None):
        self.total = total
        self.shown = shown
        self.records = records
        self.drawn = 0.0
        self.on_screen = False

    def hide(self):
        """Wipes the bar before a record is written to the same terminal."""
        if self.on_screen and self.records is not None:
            self.clear()

    def update(self, done, failures, from_cache):
        if not self.shown or (self.records is not None and self.records.line_open):
            return
        now = time.monotonic()
        if now - self.drawn < 0.1 and done < self.total:
            return
        self.drawn = now
        self.on_screen = True
        filled = self.WIDTH * done // self.total
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (self.WIDTH - filled)}] {done}/{self.total} files, "
                         f"{failures} failed" + (f", {from_cache} from the cache" if from_cache is not None else ""))
        sys.stderr.flush()

    def clear(self):
        drawn, self.on_screen = self.on_screen, False
        if self.shown and (drawn or self.records is None):  # never wipes a record's line
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def plural(count, noun, nouns=None):
    return f"{count} {noun if count == 1 else nouns or noun + 's'}"


def mode_of(args):
    if args.method is not None:
        return "method"
    if args.test_context_all:
        return "contexts"
    return next((mode for mode in ("methods", "count_tests", "summary") if getattr(args, mode)), "analyze")


def analyse(args):
    single = len(args.paths) == 1 and not os.path.isdir(args.paths[0])
    mode = mode_of(args)
    layout = "lines" if mode == "contexts" else args.format or ("json" if single else "jsonl")
    if layout == "json" and single:
        layout = "single"
    indent = INDENT if layout not in ("jsonl", "lines") and sys.stdout.isatty() else -1
    where = None if args.no_cache else cache.directory(args.cache_dir)
    job = Job(mode, args.method or "", args.no_source, args.qualified, cached=where is not None)

    exclude = [where] if where else []  # the walk never enters the cache
    start = time.perf_counter()
    closers = []  # run when the run ends, however it ends
    try:
        store = cache.Cache(where, job) if where else None
        if store is not None:
            closers.append(store.close)
        walk = tree.collect(args.paths, exclude=exclude)
        for path, reason in walk.problems:
            warn(f"cannot read directory {path}: {reason}")
        files = walk.files
        if store is not None and mode == "contexts":
            from ovra_analyze import contexts

            store.depends = contexts.project_digests(files)
        records = Records(layout, indent)
        progress = Progress(len(files), not single and not args.no_progress and sys.stderr.isatty(),
                            records if mode != "summary" and same_terminal() else None)
        # An unreadable directory counts once among the failures.
        written = Written(job, store, records, progress, Tally.of_problems(walk.problems), len(walk.problems))
        results = outcomes(job, files, engine(args, closers), store)
        try:
            for outcome in results:
                written.add(outcome)
            written.write_kept()
        finally:
            results.close()
            records.flush(failing=sys.exc_info()[0] is not None)  # what was gathered, however the run ends
    finally:
        for close in reversed(closers):
            close()
    failures, tests, from_cache, tally = written.failures, written.tests, written.from_cache, written.tally
    progress.clear()
    if mode == "summary":
        with writing():
            sys.stdout.write(tally.report(from_cache))
            sys.stdout.flush()
    else:
        records.close()
    line = plural(len(files), "file")
    if from_cache is not None:
        line += f" ({from_cache} from the cache)"
    line += f", {plural(failures, 'failure')}"
    if walk.skipped:
        line += f", {plural(walk.skipped, 'directory', 'directories')} skipped"
    line += f", {time.perf_counter() - start:.2f} s"
    if mode == "count_tests":
        line += f", {plural(tests, 'test')}"
    warn(line)
    return 1 if failures and not args.exit_zero else 0


# The options of the draft command: (option, dest, action, metavar, help).
DRAFT_OPTIONS = (
    ("--method", "methods", "append", "NAME",
     "draft tests of this function or method only (NAME or Class.NAME; repeatable)"),
    ("--out", "out", "store", "DIR",
     "write one test module per source module under DIR, at its suggested test path with the stem suffixed "
     "_draft; an existing file is reported and kept (without --out, a file's draft goes to standard output)"),
)


def draft_parser(prog):
    from ovra_analyze.arguments import Parser

    p = Parser(prog=prog,
               description="Draft pytest modules for the public functions and methods of a Python file, or of "
                           "every file of a tree (test files left out), from static facts: nothing is run.",
               epilog="Exit status: 0, or 1 when a file or directory could not be read or analysed; 2 for bad "
                      "arguments.")
    p.add_argument("path", metavar="PATH", help="a Python file, or a directory to walk (needs --out)")
    for option, dest, action, metavar, text in DRAFT_OPTIONS:
        p.add_argument(option, dest=dest, action=action, metavar=metavar, help=text)
    return p


def test_file(path):
    name = os.path.basename(path)
    return name == "conftest.py" or name.startswith("test_") or name.endswith("_test.py")


def draft_command(prog, argv):
    from ovra_analyze import contexts as shared_contexts
    from ovra_analyze import draft

    p = draft_parser(prog)
    args = p.parse_args(argv)
    if not os.path.lexists(args.path):
        p.error(f"no such file or directory: {args.path}")
    walked = os.path.isdir(args.path)
    if walked and args.out is None:
        p.error("a directory is drafted into --out DIR")
    walk = tree.collect([args.path])
    for path, reason in walk.problems:
        warn(f"cannot read directory {path}: {reason}")
    files = [path for path in walk.files if not (walked and test_file(path))]
    failures, written, kept = len(walk.problems), 0, 0
    # The files of a project share one reading of it.
    with shared_contexts.one_index():
        for path in files:
            contexts, error = draft.gather(path, args.methods)
            if error is not None:
                warn(f"{path}: {error}")
                failures += 1
                continue
            if not contexts:
                if args.methods and not walked:  # no failure, as for --method
                    warn(f"{path}: no function or method {', '.join(args.methods)}")
                continue
            text = draft.draft_module(contexts)
            if args.out is None:
                with writing():
                    sys.stdout.write(text)
                    sys.stdout.flush()
                continue
            suggested = next((c.get("suggested_test_path") for c in contexts.values()
                              if isinstance(c, dict) and c.get("suggested_test_path")), None)
            if suggested is None:
                warn(f"{path}: no test path suggested; not drafted")
                failures += 1
                continue
            stem, extension = os.path.splitext(suggested)
            target = os.path.join(args.out, f"{stem}_draft{extension or '.py'}")
            try:
                os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
                with open(target, "x", encoding="utf-8") as f:
                    f.write(text)
            except FileExistsError:
                warn(f"{target}: exists; kept as it is")
                kept += 1
                continue
            except OSError as error:
                warn(f"{target}: {error.strerror or error}")
                failures += 1
                continue
            written += 1
    line = f"{plural(len(files), 'file')}, {plural(failures, 'failure')}"
    if args.out is not None:
        line += f", {plural(written, 'draft')} written"
        if kept:
            line += f", {kept} existing kept"
    warn(line)
    return 1 if failures else 0


def machine():
    import ovra_python

    indent = INDENT if sys.stdout.isatty() else -1
    with writing():
        sys.stdout.buffer.write(_native.to_ordered_json(ovra_python.get_machine_info(), indent).encode("utf-8") + b"\n")
        sys.stdout.buffer.flush()
    return 0


def test_context(args):
    import ovra_python

    path = args.paths[0]
    if os.path.isdir(path):
        warn(f"{path}: is a directory; --test-context takes a FILE")
        return 1
    record = ovra_python.analyze_test_context(path, args.test_context)
    indent = INDENT if sys.stdout.isatty() else -1
    with writing():
        sys.stdout.buffer.write(_native.to_ordered_json(record, indent, sort_sets=True, as_bytes=True) + b"\n")
        sys.stdout.buffer.flush()
    if not record.get("success"):
        warn(f"{path}: {record.get('error')}")
        return 1
    return 0


def command(argv):
    if argv[:1] == ["submit"]:
        from ovra_analyze.submit import submit

        return submit(f"{PROG} submit", argv[1:])
    if argv[:1] == ["draft"]:  # ./draft is a directory to analyse
        return draft_command(f"{PROG} draft", argv[1:])
    if argv[:1] == ["cache"]:  # ./cache is a directory to analyse
        return cache.command(f"{PROG} cache", argv[1:])
    args = checked_arguments(argv)
    if args.machine:
        return machine()
    if args.test_context is not None:
        return test_context(args)
    try:
        return analyse(args)
    except Refused as error:
        warn(str(error))
        return 1


def run():
    """The installed command: once everything is written, the process ends
    without the interpreter's teardown (nothing is left to release). What
    start-up made is never traversed by the cyclic collector, and the memory
    a file's analysis frees is kept for the next (in the workers too)."""
    import gc

    gc.freeze()
    _native.keep_freed_memory()
    status = main()
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except (OSError, ValueError):
        raise SystemExit(status) from None
    os._exit(status)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        return command(argv)
    except KeyboardInterrupt:
        print(file=sys.stderr)
        warn("interrupted")
        return 130
    except OutputError as error:
        warn(str(error))
        return 1
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
