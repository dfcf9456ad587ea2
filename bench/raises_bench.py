"""How many `raises[].exception` values of the test context import to an
exception class.

    python3 bench/raises_bench.py [--root DIR ...] [--every N] [--show N]

Over the standard library (without its tests) and the directories of the
installed packages named in PACKAGES (or the trees given with --root), each
top-level function and each method of a top-level class that holds a raise
or an assert is asked for its `raises` (through the test hook
`_native.context_raises`, which leaves out the project keys). Each exception
name is then imported in a child process, the longest importable module
prefix first and the rest looked up as attributes, and counted when it is a
subclass of BaseException. Entries given as expressions (`exception` None)
are counted apart, and so are names whose module raises when imported here
(a library it needs is not installed: GDAL for django.contrib.gis). The
packages are also summed. --show lists the most frequent names that do not
import to an exception class.
"""
import argparse
import ast
import collections
import importlib.util
import json
import os
import subprocess
import sys
import sysconfig
import time

PACKAGES = ("flask", "werkzeug", "jinja2", "click", "itsdangerous", "django", "fastapi", "starlette", "pydantic",
            "sanic", "sanic_routing", "pyramid", "dask", "distributed", "requests", "urllib3", "httpx", "celery")
SKIPPED_DIRS = {"site-packages", "dist-packages", "__pycache__", "test", "tests", "testing", "idle_test"}

CHECKER = r"""
import builtins, importlib, json, os, sys
os.environ.pop("DISPLAY", None)
try:
    import django
    from django.conf import settings
    settings.configure()
    django.setup()
except Exception:
    pass
names = json.load(sys.stdin)
out = {}
for name in names:
    parts = name.split(".")
    obj, found = None, False
    if len(parts) == 1:
        obj, found = getattr(builtins, name, None), hasattr(builtins, name)
    else:
        broken = None
        for i in range(len(parts) - 1, 0, -1):
            try:
                obj = importlib.import_module(".".join(parts[:i]))
            except ModuleNotFoundError as e:
                if e.name and not ".".join(parts[:i]).startswith(e.name):
                    broken = broken or f"{type(e).__name__}: {e}"
                continue
            except BaseException as e:
                broken = broken or f"{type(e).__name__}: {e}"
                continue
            try:
                for p in parts[i:]:
                    obj = getattr(obj, p)
                found = True
            except BaseException:
                pass
            break
    if not found and len(parts) > 1 and broken:
        out[name] = "its module fails to import here: " + broken[:80]
    elif not found:
        out[name] = "does not import"
    elif isinstance(obj, type) and issubclass(obj, BaseException):
        out[name] = "ok"
    else:
        out[name] = "not an exception class: " + type(obj).__name__
sys.stdout.write(json.dumps(out))
"""

# Modules that do something when imported.
NEVER_IMPORTED = ("antigravity", "this", "idlelib.idle", "turtledemo", "__main__")


def trees(args):
    if args.root:
        return [(os.path.basename(os.path.normpath(r)) or r, r) for r in args.root]
    out = [("stdlib", sysconfig.get_paths()["stdlib"])]
    for name in PACKAGES:
        spec = importlib.util.find_spec(name)
        if spec and spec.submodule_search_locations:
            out.append((name, list(spec.submodule_search_locations)[0]))
    return out


def files_of(root):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_DIRS and not d.startswith("."))
        found.extend(os.path.join(dirpath, n) for n in sorted(filenames) if n.endswith(".py"))
    return found


def raising_methods(tree):
    def raises(node):
        return any(isinstance(n, (ast.Raise, ast.Assert)) for n in ast.walk(node))

    functions = (ast.FunctionDef, ast.AsyncFunctionDef)
    names = []
    for stmt in tree.body:
        if isinstance(stmt, functions) and raises(stmt):
            names.append(stmt.name)
        elif isinstance(stmt, ast.ClassDef):
            names.extend(f"{stmt.name}.{m.name}" for m in stmt.body if isinstance(m, functions) and raises(m))
    # The hook finds a plain name among the functions first, like the context.
    return list(dict.fromkeys(names))


def exception_values(root, every):
    from ovra_analyze import _native

    values, expressions, seconds = [], 0, 0.0
    for path in files_of(root)[::every]:
        try:
            with open(path, "rb") as f:
                tree = ast.parse(f.read())
        except (SyntaxError, ValueError, OSError, RecursionError):
            continue
        names = raising_methods(tree)
        if not names:
            continue
        start = time.perf_counter()
        found = _native.context_raises(path, names)
        seconds += time.perf_counter() - start
        for entries in found or []:
            for entry in entries or []:
                exception = entry["exception"]
                if exception is None:
                    expressions += 1
                else:
                    values.extend([exception] if isinstance(exception, str) else exception)
    return values, expressions, seconds


def check(names):
    names = sorted({n for n in names if not n.startswith(NEVER_IMPORTED)} - {""})
    done = subprocess.run([sys.executable, "-c", CHECKER], input=json.dumps(names), capture_output=True, text=True,
                          timeout=600, cwd="/")
    if done.returncode != 0:
        sys.exit(f"the checker failed: {done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", action="append", help="a tree to read instead of the default ones")
    parser.add_argument("--every", type=int, default=1, help="read every N-th file")
    parser.add_argument("--show", type=int, default=0, help="list the N most frequent failures of each tree")
    args = parser.parse_args()
    sums = collections.Counter()

    def report(label, ok, total, broken, expressions):
        share = 100.0 * ok / total if total else 100.0
        here = 100.0 * ok / (total - broken) if total > broken else 100.0
        print(f"{label:14} {ok:6} of {total:6} exception values import to an exception class ({share:.1f}%; "
              f"{here:.1f}% of those whose module imports here); {expressions} given as expressions", flush=True)

    for label, root in trees(args):
        values, expressions, seconds = exception_values(root, args.every)
        verdicts = check(values)
        ok = sum(1 for v in values if verdicts.get(v) == "ok")
        broken = sum(1 for v in values if verdicts.get(v, "").startswith("its module fails"))
        report(label, ok, len(values), broken, expressions)
        if label != "stdlib":
            sums.update(ok=ok, total=len(values), broken=broken, expressions=expressions)
        if args.show:
            failing = collections.Counter((v, verdicts.get(v, "never imported")) for v in values
                                          if verdicts.get(v) != "ok")
            for (name, why), count in failing.most_common(args.show):
                print(f"    {count:5}  {name}  ({why})")
    if sums and not args.root:
        report("packages", sums["ok"], sums["total"], sums["broken"], sums["expressions"])


if __name__ == "__main__":
    main()
