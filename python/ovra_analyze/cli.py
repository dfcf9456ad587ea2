"""The ovra-analyze command: analyse Python files or trees and write their
records as JSON, summarise a tree, or submit a job."""
import argparse
import contextlib
import functools
import os
import signal
import sys
import time

import ovra_python

from ovra_analyze import _native, tree
from ovra_analyze.submit import submit
from ovra_analyze.summary import Tally
from ovra_analyze.work import Job, run

PROG = "ovra-analyze"
USAGE = f"""\
{PROG} [options] PATH...
       {PROG} --machine
       {PROG} --test-context METHOD FILE
       {PROG} submit --url URL [--header 'Name: value']... [--config JSON|@FILE] [--deps FILE] FILE METHOD"""
INDENT = 2


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def parser():
    p = argparse.ArgumentParser(
        prog=PROG, usage=USAGE,
        description="Analyse Python files: a file gives its record, a directory one record per .py file "
                    "(virtual environments, __pycache__, build output and hidden directories are skipped).",
        epilog=f"'{PROG} submit --help' describes job submission.")
    p.add_argument("paths", nargs="*", metavar="PATH", help="a Python file, or a directory to walk")
    output = p.add_mutually_exclusive_group()
    output.add_argument("--json", dest="format", action="store_const", const="json",
                        help="one JSON document (the default for a single file; a tree gives an object "
                             "mapping each path to its record)")
    output.add_argument("--jsonl", dest="format", action="store_const", const="jsonl",
                        help='JSON Lines, one {"path": ..., "record": ...} per file (the default for a tree)')
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--method", metavar="NAME", help="the record of one function or method of each file")
    mode.add_argument("--methods", action="store_true", help="the function and method names of each file")
    mode.add_argument("--count-tests", action="store_true", help="the number of test functions of each file")
    mode.add_argument("--machine", action="store_true", help="the machine information, no PATH")
    mode.add_argument("--summary", action="store_true", help="a short report of the files instead of records")
    mode.add_argument("--test-context", metavar="METHOD",
                      help="how to test one function or method (NAME or Class.NAME) of one FILE")
    p.add_argument("--jobs", type=positive_int, metavar="N",
                   help="processes to analyse a tree with (default: the number of cores)")
    p.add_argument("--no-progress", action="store_true", help="no progress bar on standard error")
    p.add_argument("--no-source", action="store_true", help="leave metadata.original_code out of the records")
    return p


def checked_arguments(argv):
    p = parser()
    args = p.parse_args(argv)
    if args.machine and args.paths:
        p.error("--machine takes no PATH")
    if not args.machine and not args.paths:
        p.error("at least one PATH is required")
    if args.test_context is not None and (len(args.paths) != 1 or os.path.isdir(args.paths[0])):
        p.error("--test-context takes one FILE")
    if args.summary and args.format:
        p.error("--summary writes a report, not records: drop --json/--jsonl")
    for path in args.paths:
        if not os.path.lexists(path):
            p.error(f"no such file or directory: {path}")
    return args


def cores():
    if hasattr(os, "process_cpu_count"):
        return os.process_cpu_count() or 1
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def ignore_interrupts():
    """Workers leave Ctrl-C to the main process, which stops the pool."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def outcomes(job, files, jobs):
    """The outcome of each file, in the order of `files`."""
    jobs = min(jobs, len(files))
    if jobs <= 1:
        yield from (run(job, path) for path in files)
        return
    from concurrent.futures import ProcessPoolExecutor  # only a pool needs it

    pool = ProcessPoolExecutor(max_workers=jobs, initializer=ignore_interrupts)
    try:
        # Chunks small enough to keep every worker busy to the end.
        chunk = max(1, min(16, len(files) // (jobs * 8)))
        yield from pool.map(functools.partial(run, job), files, chunksize=chunk)
    finally:
        pool.shutdown(cancel_futures=True)


class Progress:
    """A bar on standard error, redrawn at most ten times a second."""

    WIDTH = 30

    def __init__(self, total, shown):
        self.total = total
        self.shown = shown
        self.drawn = 0.0

    def update(self, done, failures):
        now = time.monotonic()
        if not self.shown or (now - self.drawn < 0.1 and done < self.total):
            return
        self.drawn = now
        filled = self.WIDTH * done // self.total
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (self.WIDTH - filled)}] {done}/{self.total} files, "
                         f"{failures} failed")
        sys.stderr.flush()

    def clear(self):
        if self.shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


class Records:
    """Writes records to standard output as they come: `layout` is "single"
    (the record alone), "jsonl" or "json" (an object keyed by path)."""

    def __init__(self, layout, indent):
        self.out = sys.stdout.buffer
        self.layout = layout
        self.indent = indent
        self.count = 0

    def write(self, path, text):
        if self.layout == "single":
            self.out.write(text + b"\n")
            return
        key = _native.to_json(path).encode("utf-8")
        if self.layout == "jsonl":
            self.out.write(b'{"path":' + key + b',"record":' + text + b"}\n")
        elif self.indent < 0:
            self.out.write((b"," if self.count else b"{") + key + b":" + text)
        else:
            margin = b"\n" + b" " * self.indent
            self.out.write((b"," if self.count else b"{") + margin + key + b": " + text.replace(b"\n", margin))
        self.count += 1

    def close(self):
        if self.layout == "json":
            self.out.write(b"{}\n" if not self.count else b"\n}\n" if self.indent >= 0 else b"}\n")
        self.out.flush()


def plural(count, noun):
    return f"{count} {noun}{'' if count == 1 else 's'}"


def mode_of(args):
    if args.method is not None:
        return "method"
    return next((mode for mode in ("methods", "count_tests", "summary") if getattr(args, mode)), "analyze")


def analyse(args):
    single = len(args.paths) == 1 and not os.path.isdir(args.paths[0])
    layout = args.format or ("json" if single else "jsonl")
    if layout == "json" and single:
        layout = "single"
    indent = INDENT if layout != "jsonl" and sys.stdout.isatty() else -1
    mode = mode_of(args)
    job = Job(mode, args.method or "", args.no_source, indent)

    start = time.perf_counter()
    problems = []
    files = tree.collect(args.paths, problems)
    for path, reason in problems:
        print(f"{PROG}: cannot read directory {path}: {reason}", file=sys.stderr)
    progress = Progress(len(files), not single and not args.no_progress and sys.stderr.isatty())
    records = Records(layout, indent)
    tally = Tally()
    failures = len(problems)
    tests = 0
    with contextlib.closing(outcomes(job, files, args.jobs or cores())) as results:
        for done, outcome in enumerate(results, 1):
            failures += outcome.failed
            tests += outcome.tests
            if mode == "summary":
                tally.add(outcome.tally)
            else:
                records.write(outcome.path, outcome.text)
            progress.update(done, failures)
    progress.clear()
    if mode == "summary":
        sys.stdout.write(tally.report())
        sys.stdout.flush()
    else:
        records.close()
    line = f"{PROG}: {plural(len(files), 'file')}, {plural(failures, 'failure')}, {time.perf_counter() - start:.2f} s"
    if mode == "count_tests":
        line += f", {plural(tests, 'test')}"
    print(line, file=sys.stderr)
    return 0


def machine():
    indent = INDENT if sys.stdout.isatty() else -1
    sys.stdout.buffer.write(_native.to_ordered_json(ovra_python.get_machine_info(), indent).encode("utf-8") + b"\n")
    sys.stdout.buffer.flush()
    return 0


def test_context(args):
    record = ovra_python.analyze_test_context(args.paths[0], args.test_context)
    indent = INDENT if sys.stdout.isatty() else -1
    sys.stdout.buffer.write(_native.to_ordered_json(record, indent).encode("utf-8") + b"\n")
    sys.stdout.buffer.flush()
    if not record.get("success"):
        print(f"{PROG}: {record.get('error')}", file=sys.stderr)
        return 1
    return 0


def command(argv):
    if argv[:1] == ["submit"]:
        return submit(f"{PROG} submit", argv[1:])
    args = checked_arguments(argv)
    if args.test_context is not None:
        return test_context(args)
    return machine() if args.machine else analyse(args)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        return command(argv)
    except KeyboardInterrupt:
        print(f"\n{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
