"""Times `ovra-analyze --jsonl` over a tree against a single-process
`ast.parse` of the same files.

Prints the number of files, the output size, the time to read and parse
every file with `ast.parse` in one process, the wall time of the command with
--jobs 1 and --jobs 2 (output written to a file), the ratio of --jobs 2 to
`ast.parse`, and the speed-up from --jobs 1 to --jobs 2. Runs are interleaved
and the best of each is kept, which damps the noise of a shared machine.

    python3 bench/cli_bench.py [--repeat N] [--root DIR]
"""
import argparse
import ast
import os
import subprocess
import sys
import tempfile
import time
import warnings

from ovra_analyze import tree
from timing import best_of


def parse_all(files):
    for path in files:
        try:
            with open(path, "rb") as f:
                ast.parse(f.read())
        except (SyntaxError, ValueError, OSError):
            pass


def run_command(root, jobs, out):
    """The wall time of one run, its output written to the file `out`."""
    out.seek(0)
    out.truncate()
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "ovra_analyze", "--jsonl", "--no-progress", "--jobs", str(jobs), root],
                   stdout=out, stderr=subprocess.DEVNULL, check=True, env=dict(os.environ, PYTHONHASHSEED="0"))
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--root", default="/usr/lib/python3/dist-packages/django")
    args = parser.parse_args()

    files = tree.collect([args.root], [])
    warnings.simplefilter("ignore")
    best = {"parse": float("inf"), 1: float("inf"), 2: float("inf")}
    outputs = {}
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryFile() as out:
        for _ in range(args.repeat):
            best["parse"] = min(best["parse"], best_of(1, lambda: parse_all(files)))
            for jobs in (1, 2):
                best[jobs] = min(best[jobs], run_command(args.root, jobs, out))
                out.seek(0)
                outputs[jobs] = out.read()
    load_after = os.getloadavg()[0]

    print(f"root:               {args.root}")
    print(f"files:              {len(files)}")
    print(f"output:             {len(outputs[1])} bytes, same for both --jobs: {outputs[1] == outputs[2]}")
    print(f"ast.parse:          {best['parse']:.3f} s (read and parse, one process, best of {args.repeat})")
    print(f"--jobs 1:           {best[1]:.3f} s (wall, best of {args.repeat})")
    print(f"--jobs 2:           {best[2]:.3f} s (wall, best of {args.repeat})")
    print(f"--jobs 2/ast.parse: {best[2] / best['parse']:.2f}")
    print(f"speed-up 1 -> 2:    {best[1] / best[2]:.2f}")
    print(f"cores:              {os.cpu_count()}, load average {load_before:.1f} before, {load_after:.1f} after")


if __name__ == "__main__":
    main()
