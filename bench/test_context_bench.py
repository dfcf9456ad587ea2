"""Cost of the test context of one method against `analyze_specific_method`
on the same method, and of the job payload with the context against the
payload without it.

    python3 bench/test_context_bench.py [--root DIR] [--every N] [--instructions]

Over every N-th .py file of a tree (the standard library by default), each
top-level function and each method of a top-level class is asked for with
both functions; the ratio is the sum of the costs. The payload half uses the
module of bench/payload_bench.py in a project of 2,000 files. Costs are the
best of a few wall-clock runs, or with --instructions the instructions
counted by valgrind's callgrind (each mode in its own process, a run that
only loads the work subtracted), repeatable on a busy machine.
"""
import argparse
import ast
import os
import subprocess
import sys
import sysconfig
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

MODES = ("load", "method", "context", "payload", "payload_context")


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


def main():
    if sys.argv[1:2] == ["--child"]:
        child(*sys.argv[2:5])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=sysconfig.get_paths()["stdlib"])
    parser.add_argument("--every", type=int, default=40)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--instructions", action="store_true")
    args = parser.parse_args()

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
    print(f"payload:                 {cost['payload']:,.6g}")
    print(f"payload with context:    {cost['payload_context']:,.6g}  "
          f"({cost['payload_context'] / cost['payload']:.3f}x)")


if __name__ == "__main__":
    main()
