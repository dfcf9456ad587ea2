"""Drafted tests, measured: projects of our own making and copies of a few
pure-Python packages installed here are drafted module by module, then

- the share of drafts that import and collect under pytest;
- the share of drafted tests that pass on their first run, with sockets
  blocked and writes outside the project refused (by a guard conftest this
  bench writes at the project root; the drafts hold none of it);
- whether each drafted raises test runs the line of its raise (traced);
- the share of simple mutants the drafts kill: a comparison in a guard
  flipped, a raised message changed, a raise removed, a route's method changed;
- the time of drafting against the plain analysis of the same files.

    .venv/bin/python bench/draft_bench.py [--packages packaging,textwrap,...] [--mutants N]
"""
import argparse
import ast
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import xml.etree.ElementTree as ElementTree

import ovra_python
from ovra_analyze import draft

GUARD = '''\
"""Written by the bench: no network, no writes outside the project, no
processes; lines run by raises tests are traced."""
import json
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.abspath(__file__))
TMP = os.path.realpath(os.environ.get("TMPDIR", "/tmp"))


ACTIVE = []  # refusing while a test runs (set up, called, torn down)


def refuse(event, args):
    if not ACTIVE:
        return
    if event == "socket.connect" or event == "socket.getaddrinfo":
        raise ConnectionRefusedError(f"blocked by the bench: {event}")
    if event == "subprocess.Popen" or event == "os.system":
        raise PermissionError(f"blocked by the bench: {event}")
    if event == "open" and len(args) > 1 and args[1] and any(c in str(args[1]) for c in "wax+"):
        where = args[0]
        if isinstance(where, int):
            return
        path = os.path.realpath(os.fsdecode(where))
        if not path.startswith(ROOT) and path != os.devnull:
            raise PermissionError(f"blocked by the bench: writing {path}")
    if event in ("os.remove", "os.rename", "os.rmdir", "shutil.rmtree", "os.mkdir"):
        path = os.path.realpath(os.fsdecode(args[0])) if isinstance(args[0], (str, bytes, os.PathLike)) else ROOT
        if not path.startswith(ROOT):
            raise PermissionError(f"blocked by the bench: {event} {path}")


sys.addaudithook(refuse)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    ACTIVE.append(item)
    try:
        yield
    finally:
        ACTIVE.clear()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    out = os.environ.get("DRAFT_TRACE")
    if not out or "_raises_" not in item.name:
        yield
        return
    seen = set()

    def local(frame, event, arg):
        if event == "line":
            seen.add((frame.f_code.co_filename, frame.f_lineno))
        return local

    def tracer(frame, event, arg):
        name = frame.f_code.co_filename
        if name.startswith(ROOT) and "_draft" not in name and "conftest" not in name:
            return local
        return None

    sys.settrace(tracer)
    try:
        yield
    finally:
        sys.settrace(None)
        with open(out, "a") as f:
            f.write(json.dumps({"test": item.name, "file": str(item.fspath),
                                "lines": sorted(seen)}) + "\\n")
'''

OWN = {
    "shop/__init__.py": "",
    "shop/pricing.py": """\
        import time
        import urllib.request

        MAX_ITEMS = 50


        class PriceError(ValueError):
            pass


        def total(price: int, quantity: int, discount: float = 0.0) -> float:
            if quantity <= 0:
                raise PriceError(f"bad quantity {quantity}")
            if quantity > MAX_ITEMS:
                raise PriceError("too many items")
            if price >= 10000:
                raise ValueError("too expensive")
            urllib.request.urlopen("http://prices.example/log")
            time.sleep(1)
            return price * quantity * (1 - discount)


        def grade(score: int) -> str:
            if score < 0 or score > 100:
                raise ValueError("score out of range")
            if score >= 90:
                return "A"
            return "B"


        def label(name: str, kind: str = "item") -> str:
            if not name:
                raise ValueError("a label needs a name")
            if kind not in ("item", "box"):
                raise KeyError(kind)
            return f"{kind}:{name}"
        """,
    "shop/account.py": """\
        import logging
        from datetime import datetime

        LIMIT = 500


        class AccountError(Exception):
            pass


        class Account:
            fee = 2

            def __init__(self, owner, ledger):
                self.owner = owner
                self.ledger = ledger

            def withdraw(self, amount: int) -> int:
                if amount <= 0:
                    raise AccountError("amount must be positive")
                if amount > LIMIT:
                    raise AccountError("over the limit")
                self.ledger.record(self.owner, -amount, datetime.now())
                return amount + self.fee

            @staticmethod
            def check(code: str) -> bool:
                if len(code) != 4:
                    raise ValueError("codes have four characters")
                return code.isdigit()
        """,
    "shop/feeds.py": """\
        import json
        import os
        import random
        import subprocess
        import urllib.request
        from datetime import datetime


        def fetch(url: str) -> dict:
            reply = urllib.request.urlopen(url, timeout=5)
            return {"body": reply.read(), "at": datetime.now().isoformat(), "key": os.environ["FEED_KEY"]}


        def save(feed: dict, folder: str) -> str:
            path = os.path.join("/var/feeds", f"{random.randint(1, 9)}.json")
            with open(path, "w") as out:
                json.dump(feed, out)
            subprocess.run(["sync"])
            return path


        async def poll(times: int) -> int:
            if times < 1:
                raise ValueError("poll at least once")
            return times
        """,
    "web/__init__.py": "",
    "web/posts.py": """\
        from flask import Blueprint, jsonify

        bp = Blueprint("posts", __name__, url_prefix="/posts")


        @bp.route("/<int:post_id>", methods=["GET"])
        def show(post_id):
            if post_id > 1000:
                raise LookupError("no such post")
            return jsonify({"id": post_id})


        @bp.route("/", methods=["POST"])
        def create():
            return jsonify({"ok": True}), 201
        """,
    "web/app.py": """\
        from flask import Flask

        from web.posts import bp


        def create_app():
            app = Flask(__name__)
            app.register_blueprint(bp, url_prefix="/v1/posts")
            return app
        """,
    "api/__init__.py": "",
    "api/main.py": """\
        import time

        from fastapi import APIRouter, FastAPI

        app = FastAPI()
        router = APIRouter(prefix="/items")


        @router.get("/{item_id}")
        async def read_item(item_id: int):
            time.sleep(2)
            return {"id": item_id}


        @router.put("/{item_id}")
        def update_item(item_id: int):
            return {"updated": item_id}


        app.include_router(router)
        """,
    "tests/__init__.py": "",
    "tests/conftest.py": """\
        import pytest

        from web.app import create_app


        @pytest.fixture
        def client():
            return create_app().test_client()
        """,
}

# The real sources drafted by default: installed pure-Python packages and
# single-file modules of the standard library.
PACKAGES = "packaging,itsdangerous,click,textwrap,shlex,fnmatch,colorsys,calendar,string,getopt,graphlib,base64,quopri"

# Mutant operators: a comparison and the one it becomes.
FLIPS = {ast.Lt: "<=", ast.LtE: "<", ast.Gt: ">=", ast.GtE: ">", ast.Eq: "!=", ast.NotEq: "==",
         ast.In: "not in", ast.NotIn: "in"}
VERBS = {"get": "post", "post": "put", "put": "get", "delete": "get", "patch": "get"}


def write_tree(root, files):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))


def copy_package(name, root):
    """Copies an installed package, or a single-file module (from the standard
    library, say) into a package named after it, into `root`. The top folder
    copied, or None."""
    spec = importlib.util.find_spec(name)
    if spec is None:
        return None
    if spec.submodule_search_locations:
        source = list(spec.submodule_search_locations)[0]
        shutil.copytree(source, os.path.join(root, name), ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.c"))
        return name
    if not (spec.origin or "").endswith(".py"):
        return None
    top = f"{name}_copy"
    os.makedirs(os.path.join(root, top), exist_ok=True)
    open(os.path.join(root, top, "__init__.py"), "w").close()
    shutil.copy(spec.origin, os.path.join(root, top, f"{name}.py"))
    return top


def pytest_run(root, args, **env):
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **env)
    environment.pop("PYTEST_ADDOPTS", None)
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", *args], cwd=root,
                          capture_output=True, text=True, env=environment, timeout=600)


def sources(root, packages):
    found = []
    for top in packages:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(".py") and not name.startswith(("test_", "conftest")):
                    found.append(os.path.relpath(os.path.join(folder, name), root))
    return found


def junit(path):
    """(passed, failed, skipped) of a junit report."""
    if not os.path.exists(path):
        return 0, 0, 0
    passed = failed = skipped = 0
    for case in ElementTree.parse(path).iter("testcase"):
        kinds = {child.tag for child in case}
        if "skipped" in kinds:
            skipped += 1
        elif kinds & {"failure", "error"}:
            failed += 1
        else:
            passed += 1
    return passed, failed, skipped


def mutants(path, targets, raise_lines):
    """(description, new text, whether a drafted test aims at it) of simple
    mutants of the source at `path`, inside the functions named in `targets`
    (qualified names); a raise at one of `raise_lines`, its guard and a
    route's method are aimed at."""
    text = open(path, encoding="utf-8").read()
    lines = text.splitlines(keepends=True)
    offsets = [0]
    for line in lines:
        offsets.append(offsets[-1] + len(line))
    tree = ast.parse(text)

    def at(node, end=False):
        return offsets[(node.end_lineno if end else node.lineno) - 1] + (node.end_col_offset if end else node.col_offset)

    found = []

    def visit(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                visit(node.body, prefix + node.name + ".")
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and prefix + node.name in targets:
                mutate_function(node)

    def mutate_function(function):
        for deco in function.decorator_list:
            if isinstance(deco, ast.Call):
                for keyword in deco.keywords:
                    if keyword.arg == "methods" and isinstance(keyword.value, ast.List) and keyword.value.elts:
                        first = keyword.value.elts[0]
                        if isinstance(first, ast.Constant) and isinstance(first.value, str):
                            other = "POST" if first.value != "POST" else "PUT"
                            found.append(("route method", at(first), at(first, True), repr(other), True))
                func = deco.func
                if isinstance(func, ast.Attribute) and func.attr in VERBS:
                    start = at(func, True) - len(func.attr)
                    found.append(("route method", start, at(func, True), VERBS[func.attr], True))
        for node in ast.walk(function):
            if isinstance(node, ast.If) and any(isinstance(s, ast.Raise) for s in node.body):
                aimed = any(isinstance(s, ast.Raise) and s.lineno in raise_lines for s in node.body)
                for compare in ast.walk(node.test):
                    if isinstance(compare, ast.Compare) and type(compare.ops[0]) in FLIPS:
                        left, right = compare.left, compare.comparators[0]
                        found.append(("guard flipped", at(left, True), at(right),
                                      f" {FLIPS[type(compare.ops[0])]} ", aimed))
                        break
            if isinstance(node, ast.Raise) and node.exc is not None:
                aimed = node.lineno in raise_lines
                found.append(("raise removed", at(node), at(node, True), "pass", aimed))
                call = node.exc
                if isinstance(call, ast.Call) and call.args:
                    first = call.args[0]
                    if isinstance(first, (ast.Constant, ast.JoinedStr)) and not (
                            isinstance(first, ast.Constant) and not isinstance(first.value, str)):
                        found.append(("raised constant", at(first), at(first, True), repr("changed"), aimed))

    visit(tree.body, "")
    found.sort(key=lambda m: not m[4])  # those aimed at first
    for kind, start, end, new, aimed in found:
        mutated = text[:start] + new + text[end:]
        try:
            ast.parse(mutated)
        except SyntaxError:
            continue
        yield kind, mutated, aimed


def drafted_targets(text, contexts):
    """The qualified names a draft holds tests for."""
    return {name for name in contexts if re.search(rf"^def test_{draft.identifier(name)}_", text, re.M)}


def measure(root, modules, mutant_cap, figures):
    trace = os.path.join(root, ".trace.jsonl")
    stems = set()
    for module_path in modules:
        absolute = os.path.join(root, module_path)
        start = time.perf_counter()
        contexts, error = draft.gather(absolute)
        text = draft.draft_module(contexts) if contexts else None
        figures["draft_seconds"] += time.perf_counter() - start
        start = time.perf_counter()
        ovra_python.analyze_python_file(absolute)
        figures["analysis_seconds"] += time.perf_counter() - start
        if not text or "\ndef test_" not in text:
            figures["without_tests"] += 1
            continue
        figures["modules"] += 1
        # Where the command puts it, unless a draft of the same name is there already.
        suggested = next(iter(contexts.values())).get("suggested_test_path") or "test_module.py"
        stem = os.path.basename(suggested)[:-3]
        draft_path = os.path.join(root, os.path.dirname(suggested), f"{stem}_draft.py")
        if stem in stems:
            draft_path = os.path.join(root, os.path.dirname(suggested), f"{stem}_{len(stems)}_draft.py")
        stems.add(stem)
        os.makedirs(os.path.dirname(draft_path), exist_ok=True)
        with open(draft_path, "w", encoding="utf-8") as f:
            f.write(text)
        relative = os.path.relpath(draft_path, root)
        if pytest_run(root, ["--collect-only", relative]).returncode in (0, 5):
            figures["collected"] += 1
        else:
            figures["not_collected"].append(module_path)
            continue
        report = os.path.join(root, ".report.xml")
        if os.path.exists(trace):
            os.remove(trace)
        run = pytest_run(root, [relative, f"--junitxml={report}"], DRAFT_TRACE=trace)
        passed, failed, skipped = junit(report)
        figures["passed"] += passed
        figures["failed"] += failed
        figures["skipped"] += skipped
        if failed:
            figures["failures"].append((module_path, re.findall(r"^FAILED (.*)$", run.stdout, re.M)[:5]))
        claims = dict(re.findall(r"^#   (test_\w+): .*? reaches the raise of \S+ at line (\d+)$", text, re.M))
        traced = {}
        if os.path.exists(trace):
            for line in open(trace):
                entry = json.loads(line)
                traced[entry["test"]] = {tuple(x) for x in entry["lines"]}
        for test, line in claims.items():
            figures["raises_tests"] += 1
            if (os.path.realpath(absolute), int(line)) in {(os.path.realpath(f), n) for f, n in traced.get(test, ())}:
                figures["raises_reached"] += 1
            else:
                figures["raises_missed"].append(f"{module_path}:{line} {test}")
        if failed:
            continue  # a mutant is judged against a draft that passes
        original = open(absolute, encoding="utf-8").read()
        targets = drafted_targets(text, contexts)
        try:
            for count, (kind, mutated, aimed) in enumerate(mutants(absolute, targets, set(map(int, claims.values())))):
                if count >= mutant_cap:
                    break
                with open(absolute, "w", encoding="utf-8") as f:
                    f.write(mutated)
                killed = pytest_run(root, [relative, "-x"]).returncode != 0
                tally = figures["mutants"].setdefault(kind, [0, 0])
                tally[0] += killed
                tally[1] += 1
                tally = figures["aimed" if aimed else "not_aimed"]
                tally[0] += killed
                tally[1] += 1
        finally:
            with open(absolute, "w", encoding="utf-8") as f:
                f.write(original)


def share(part, whole):
    return f"{part}/{whole} ({100 * part / whole:.1f}%)" if whole else f"{part}/0"


def report(title, figures):
    print(f"== {title}")
    print(f"  modules drafted with tests: {figures['modules']} (without tests: {figures['without_tests']})")
    print(f"  import and collect:  {share(figures['collected'], figures['modules'])}")
    runs = figures["passed"] + figures["failed"]
    print(f"  tests passing first run: {share(figures['passed'], runs)} ({figures['skipped']} skipped)")
    print(f"  raises tests reaching their raise: {share(figures['raises_reached'], figures['raises_tests'])}")
    killed = sum(k for k, _ in figures["mutants"].values())
    total = sum(n for _, n in figures["mutants"].values())
    print(f"  mutants killed: {share(killed, total)}")
    for kind, (k, n) in sorted(figures["mutants"].items()):
        print(f"    {kind}: {share(k, n)}")
    print(f"    at a drafted raise, its guard or a route: {share(*figures['aimed'])}; "
          f"elsewhere in a drafted target: {share(*figures['not_aimed'])}")
    ratio = figures["draft_seconds"] / figures["analysis_seconds"] if figures["analysis_seconds"] else 0
    print(f"  drafting {figures['draft_seconds']:.2f} s, plain analysis {figures['analysis_seconds']:.2f} s "
          f"({ratio:.1f}x; contexts gathered one method at a time)")
    for module, failed in figures["failures"]:
        print(f"  failing in {module}: {', '.join(failed)}")
    for module in figures["not_collected"]:
        print(f"  not collected: {module}")
    for missed in figures["raises_missed"]:
        print(f"  raise not reached: {missed}")


def fresh():
    return {"modules": 0, "without_tests": 0, "collected": 0, "passed": 0, "failed": 0, "skipped": 0,
            "raises_tests": 0, "raises_reached": 0, "mutants": {}, "aimed": [0, 0], "not_aimed": [0, 0], "draft_seconds": 0.0, "analysis_seconds": 0.0,
            "failures": [], "not_collected": [], "raises_missed": []}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--packages", default=PACKAGES,
                        help="installed pure-Python packages to copy and draft (comma-separated)")
    parser.add_argument("--mutants", type=int, default=6, help="mutants tried per module at most")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="draft-bench-") as top:
        own = os.path.join(top, "own")
        write_tree(own, OWN)
        open(os.path.join(own, "pyproject.toml"), "w").close()
        write_tree(own, {"conftest.py": GUARD})
        figures = fresh()
        measure(own, sources(own, ["shop", "web", "api"]), args.mutants, figures)
        report("projects of our own making", figures)
        real = os.path.join(top, "real")
        os.makedirs(real)
        open(os.path.join(real, "pyproject.toml"), "w").close()
        write_tree(real, {"conftest.py": GUARD})
        names = [top for top in (copy_package(name, real) for name in args.packages.split(",") if name) if top]
        figures = fresh()
        measure(real, sources(real, names), args.mutants, figures)
        report(f"copies of installed packages ({', '.join(names)})", figures)


if __name__ == "__main__":
    main()
