"""Cost of the test context of one method against `analyze_specific_method`
on the same method, and of the job payload with the context against the
payload without it.

    python3 bench/test_context_bench.py [--root DIR] [--every N] [--instructions]
    python3 bench/test_context_bench.py --tree PACKAGE_DIR [--every N]

Over every N-th .py file of a tree (the standard library by default), each
top-level function and each method of a top-level class is asked for with
both functions, and with `analyze_test_contexts` once per file; the ratio is
the sum of the costs. The payload half uses the
module of bench/payload_bench.py in a project of 2,000 files. Costs are the
best of a few wall-clock runs, or with --instructions the instructions
counted by valgrind's callgrind (each mode in its own process, a run that
only loads the work subtracted), repeatable on a busy machine.

With --tree, the package is copied into a project of its own: the command's
--test-context-all against its plain analysis (--jobs 1 both, no cache),
then cold and warm with the cache, and one analyze_test_context per method
of every N-th file against the job payload of the same method.
"""
import argparse
import ast
import os
import subprocess
import sys
import sysconfig
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

MODES = ("load", "method", "context", "contexts", "payload", "payload_context")


def methods(root, every):
    """(path, name) of the functions and methods of every N-th file."""
    found = []
    paths = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__", "test", "tests"))
        paths.extend(os.path.join(dirpath, n) for n in sorted(filenames) if n.endswith(".py"))
    for path in paths[::every]:
        try:
            with open(path, encoding="utf-8") as f:
                tree = ast.parse(f.read())
        except (SyntaxError, ValueError, UnicodeDecodeError, OSError, RecursionError):
            continue
        for node in tree.body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                found.append((path, node.name))
            elif isinstance(node, ast.ClassDef):
                found.extend((path, f"{node.name}.{m.name}") for m in node.body
                             if isinstance(m, (ast.FunctionDef, ast.AsyncFunctionDef)))
    return found


def work(mode, cases, project_target):
    import ovra_python
    from ovra_analyze import _hooks

    if mode == "method":
        return lambda: [ovra_python.analyze_specific_method(p, n) for p, n in cases]
    if mode == "context":
        return lambda: [ovra_python.analyze_test_context(p, n) for p, n in cases]
    if mode == "contexts":
        by_file = {}
        for p, n in cases:
            by_file.setdefault(p, []).append(n)
        return lambda: [ovra_python.analyze_test_contexts(p, names) for p, names in by_file.items()]
    if mode in ("payload", "payload_context"):
        flag = mode == "payload_context"
        return lambda: _hooks.job_payload(project_target, "save", {"model": "x"}, None, None,
                                           include_test_context=flag)
    return lambda: None


def project():
    import payload_bench

    root = tempfile.mkdtemp(prefix="context-bench-")
    target, _ = payload_bench.make_project(root, 2000)
    return root, target


def child(mode, list_file, target):
    with open(list_file, encoding="utf-8") as f:
        cases = [tuple(line.rstrip("\n").split("\t")) for line in f if line.strip()]
    work(mode, cases, target)()


def instructions(mode, list_file, target):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, PYTHONHASHSEED="0")
        subprocess.run(["setarch", "-R", "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        sys.executable, __file__, "--child", mode, list_file, target],
                       check=True, env=env, capture_output=True)
        with open(out, encoding="utf-8") as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
    raise RuntimeError("callgrind gave no total")


def command(*args, cache_dir=None):
    """Wall time of one ovra-analyze run (records thrown away)."""
    import time

    env = dict(os.environ, PYTHONHASHSEED="0")
    if cache_dir:
        env["OVRA_CACHE_DIR"] = cache_dir
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "ovra_analyze", "--no-progress", *args], check=False, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def tree_report(args):
    """A real tree copied into a project: contexts of every function against
    the plain analysis by the command, cold and warm; one call per method
    against its payload and against analyze_test_contexts."""
    import shutil

    from timing import best_of
    from ovra_analyze import _hooks
    import ovra_python

    base = tempfile.mkdtemp(prefix="context-tree-")
    try:
        root = os.path.join(base, "project")
        shutil.copytree(args.tree, os.path.join(root, os.path.basename(args.tree.rstrip("/"))),
                        ignore=shutil.ignore_patterns("__pycache__"))
        open(os.path.join(root, "pyproject.toml"), "w").close()
        cache_dir = os.path.join(base, "cache")
        plain = command("--no-cache", "--jobs", "1", root)
        contexts = command("--no-cache", "--jobs", "1", "--test-context-all", root)
        cold = command("--jobs", "1", "--test-context-all", root, cache_dir=cache_dir)
        warm = command("--jobs", "1", "--test-context-all", root, cache_dir=cache_dir)
        print(f"{args.tree}: {sum(len(f) for _, _, f in os.walk(root))} files (seconds, --jobs 1)")
        print(f"plain analysis:             {plain:.3f}")
        print(f"--test-context-all:         {contexts:.3f}  ({contexts / plain:.2f}x)")
        print(f"  with the cache, cold:     {cold:.3f}")
        print(f"  warm:                     {warm:.3f}  ({warm / cold:.3f}x of cold)")
        cases = methods(root, args.every)
        single = best_of(args.repeat, lambda: [ovra_python.analyze_test_context(p, n) for p, n in cases])
        payload = best_of(args.repeat, lambda: [_hooks.job_payload(p, n, {"model": "x"}, None, None)
                                                for p, n in cases])
        print(f"{len(cases)} methods of every {args.every}th file:")
        print(f"payload:                    {payload:.3f}")
        print(f"analyze_test_context:       {single:.3f}  ({single / payload:.2f}x the payload)")
    finally:
        shutil.rmtree(base, ignore_errors=True)


def main():
    if sys.argv[1:2] == ["--child"]:
        child(*sys.argv[2:5])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=sysconfig.get_paths()["stdlib"])
    parser.add_argument("--every", type=int, default=40)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--instructions", action="store_true")
    parser.add_argument("--tree", help="a package to copy into a project and compare the command's runs on")
    args = parser.parse_args()
    if args.tree:
        tree_report(args)
        return

    cases = methods(args.root, args.every)
    root, target = project()
    try:
        with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False, encoding="utf-8") as f:
            f.write("".join(f"{p}\t{n}\n" for p, n in cases))
            list_file = f.name
        if args.instructions:
            base = instructions("load", list_file, target)
            cost = {mode: instructions(mode, list_file, target) - base for mode in MODES[1:]}
            unit = "instructions"
        else:
            from timing import best_of

            cost = {mode: best_of(args.repeat, work(mode, cases, target)) for mode in MODES[1:]}
            unit = "seconds"
        os.unlink(list_file)
    finally:
        import shutil

        shutil.rmtree(root, ignore_errors=True)

    print(f"{len(cases)} functions and methods from every {args.every}th file of {args.root} ({unit})")
    print(f"analyze_specific_method: {cost['method']:,.6g}")
    print(f"analyze_test_context:    {cost['context']:,.6g}  ({cost['context'] / cost['method']:.2f}x)")
    print(f"analyze_test_contexts:   {cost['contexts']:,.6g}  ({cost['contexts'] / cost['method']:.2f}x, "
          f"{cost['contexts'] / cost['context']:.3f}x of one call per method)")
    print(f"payload:                 {cost['payload']:,.6g}")
    print(f"payload with context:    {cost['payload_context']:,.6g}  "
          f"({cost['payload_context'] / cost['payload']:.3f}x)")


if __name__ == "__main__":
    main()
