"""Times `ovra-analyze` over a tree with the record cache: a cold run (empty
cache), warm runs (nothing changed), and a run after one file's content
changed; checks each output against a run without the cache.

Prints the wall and processor times (best of --repeat for the warm run, of
--cold-repeat for the cold run, each on an empty cache; the run without the
cache shows what keeping the records costs a cold run), the
ratio warm/cold (the target is at most 0.1; on a busy machine wall time mostly
measures the other processes), how many records came from the cache each time,
and the machine's load. The tree is copied to a temporary directory first, so
one of its files can be changed.

    python3 bench/cache_bench.py [--repeat N] [--cold-repeat N] [--root DIR] [--jobs N]
"""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def run(args, out):
    """Wall time of one run and its closing line; the output goes to the file `out`."""
    out.seek(0)
    out.truncate()
    start, cpu = time.perf_counter(), children_cpu()
    result = subprocess.run([sys.executable, "-m", "ovra_analyze", "--no-progress", *args], stdout=out,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONHASHSEED="0"))
    wall = time.perf_counter() - start
    out.seek(0)
    return wall, children_cpu() - cpu, result.stderr.strip().splitlines()[-1], out.read()


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def from_cache(line):
    found = re.search(r"\((\d+) from the cache\)", line)
    return int(found.group(1)) if found else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cold-repeat", type=int, default=3)
    parser.add_argument("--root", default="/usr/lib/python3/dist-packages/django")
    parser.add_argument("--jobs", default="2")
    args = parser.parse_args()

    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as work, tempfile.TemporaryFile() as out:
        tree = os.path.join(work, "tree")
        shutil.copytree(args.root, tree, symlinks=True)
        cache = os.path.join(work, "cache")
        common = ["--jobs", args.jobs, "--cache-dir", cache, tree]
        plain, plain_cpu, _, reference = run(["--no-cache", "--jobs", args.jobs, tree], out)
        colds = []
        for _ in range(args.cold_repeat):
            shutil.rmtree(cache, ignore_errors=True)
            colds.append(run(common, out))
        cold, cold_cpu, cold_line, cold_out = min(colds)
        warm, warm_cpu, warm_line, warm_out = min(run(common, out) for _ in range(args.repeat))
        changed_file = sorted(os.path.join(d, n) for d, _, names in os.walk(tree) for n in names
                              if n.endswith(".py"))[0]
        with open(changed_file, "a", encoding="utf-8") as f:
            f.write("\n\ndef added_by_the_bench():\n    return 1\n")
        *_, changed_reference = run(["--no-cache", "--jobs", args.jobs, tree], out)
        changed, _, changed_line, changed_out = run(common, out)
    load_after = os.getloadavg()[0]

    print(f"root:             {args.root} (copied)")
    print(f"without cache:    {plain:.3f} s wall, {plain_cpu:.3f} s processor")
    print(f"cold (best of {args.cold_repeat}): {cold:.3f} s wall, {cold_cpu:.3f} s processor  [{cold_line}]")
    print(f"warm (best of {args.repeat}): {warm:.3f} s wall, {warm_cpu:.3f} s processor  [{warm_line}]")
    print(f"warm/cold:        {warm / cold:.3f} wall, {warm_cpu / cold_cpu:.3f} processor (target <= 0.1)")
    print(f"one file changed: {changed:.3f} s, {from_cache(changed_line)} from the cache  [{changed_line}]")
    print(f"same output as without the cache: cold {cold_out == reference}, warm {warm_out == reference}, "
          f"after the change {changed_out == changed_reference}")
    print(f"cores:            {os.cpu_count()}, load average {load_before:.1f} before, {load_after:.1f} after")


if __name__ == "__main__":
    main()
