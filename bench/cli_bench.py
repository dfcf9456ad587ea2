"""Times `ovra-analyze --jsonl` over a tree against a single-process
`ast.parse` of the same files.

Prints the number of files, the output size, the time to read and parse
every file with `ast.parse` in one process, the wall time of the command with
--jobs 1 and --jobs 2 (output written to a file), the ratio of --jobs 2 to
`ast.parse`, and the speed-up from --jobs 1 to --jobs 2. Runs are interleaved
and the best of each is kept, which damps the noise of a shared machine; the
processor time of each (user and system, all processes) is shown beside it,
since on a busy machine wall time mostly measures the other processes.

    python3 bench/cli_bench.py [--repeat N] [--root DIR]
"""
import argparse
import ast
import os
import resource
import subprocess
import sys
import tempfile
import time
import warnings

from ovra_analyze import tree


def parse_all(files):
    for path in files:
        try:
            with open(path, "rb") as f:
                ast.parse(f.read())
        except (SyntaxError, ValueError, OSError):
            pass


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed_parse(files):
    """Wall and processor time of parsing every file in this process."""
    wall, cpu = time.perf_counter(), time.process_time()
    parse_all(files)
    return time.perf_counter() - wall, time.process_time() - cpu


def run_command(root, jobs, out):
    """Wall and processor time of one run, its output written to the file `out`."""
    out.seek(0)
    out.truncate()
    wall, cpu = time.perf_counter(), children_cpu()
    subprocess.run([sys.executable, "-m", "ovra_analyze", "--jsonl", "--no-progress", "--no-cache", "--jobs", str(jobs), root],
                   stdout=out, stderr=subprocess.DEVNULL, check=True, env=dict(os.environ, PYTHONHASHSEED="0"))
    return time.perf_counter() - wall, children_cpu() - cpu


def best(times, new):
    return tuple(min(a, b) for a, b in zip(times, new))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--root", default="/usr/lib/python3/dist-packages/django")
    args = parser.parse_args()

    files = tree.collect([args.root]).files
    warnings.simplefilter("ignore")
    times = dict.fromkeys(("parse", 1, 2), (float("inf"), float("inf")))  # (wall, cpu)
    outputs = {}
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryFile() as out:
        for _ in range(args.repeat):
            times["parse"] = best(times["parse"], timed_parse(files))
            for jobs in (1, 2):
                times[jobs] = best(times[jobs], run_command(args.root, jobs, out))
                out.seek(0)
                outputs[jobs] = out.read()
    load_after = os.getloadavg()[0]
    (parse, parse_cpu), (one, one_cpu), (two, two_cpu) = times["parse"], times[1], times[2]

    print(f"root:               {args.root}")
    print(f"files:              {len(files)}")
    print(f"output:             {len(outputs[1])} bytes, same for both --jobs: {outputs[1] == outputs[2]}")
    print(f"best of {args.repeat}:          wall, processor time")
    print(f"ast.parse:          {parse:.3f} s, {parse_cpu:.3f} s (read and parse, one process)")
    print(f"--jobs 1:           {one:.3f} s, {one_cpu:.3f} s")
    print(f"--jobs 2:           {two:.3f} s, {two_cpu:.3f} s")
    print(f"--jobs 2/ast.parse: {two / parse:.2f} (wall)")
    print(f"speed-up 1 -> 2:    {one / two:.2f} (wall)")
    print(f"cores:              {os.cpu_count()}, load average {load_before:.1f} before, {load_after:.1f} after")


if __name__ == "__main__":
    main()
