"""The routes of FastAPI's documentation examples against what the
applications serve.

Takes the path of FastAPI's source distribution (`pip download --no-deps
--no-binary :all: fastapi`), unpacks its `docs_src` into a temporary
directory and imports every example module there, in a few subprocesses
(a module that does not import is passed over). Every route an example's
application serves (mounts followed) whose endpoint is a function defined
in the examples is then looked up in the handler's routes: it counts as
found when some route of the handler has the same full path, kind and
methods. Prints the HTTP and WebSocket routes found out of those served,
the handlers' routes with a full path that no application serves, and
lists the routes not found.

    python3 bench/fastapi_docs_routes.py fastapi-X.tar.gz [--show N]
"""
import argparse
import json
import os
import subprocess
import sys
import tarfile
import tempfile
from collections import defaultdict

from ovra_analyze import _native

import ovra_python

# Run in a subprocess: imports each module given on stdin and prints one
# JSON line per served route of an example-defined endpoint.
SERVED = r"""
import importlib, inspect, json, os, sys, warnings
warnings.simplefilter("ignore")
root = sys.argv[1]
sys.path.insert(0, root)
from fastapi import FastAPI
from starlette.routing import Mount, WebSocketRoute

def one(route, prefix):
    if isinstance(route, WebSocketRoute):
        yield prefix + route.path, "websocket", [], route.endpoint
    elif getattr(route, "methods", None) is not None and hasattr(route, "endpoint"):
        yield prefix + route.path, "http", sorted(set(route.methods) - {"HEAD"}), route.endpoint

def served(app, prefix=""):
    for route in getattr(app, "routes", []):
        if isinstance(route, Mount):
            yield from served(route.app, prefix + route.path)
        elif hasattr(route, "effective_route_contexts"):  # an included router, as FastAPI keeps it
            for included in route.effective_route_contexts():
                if included.starlette_route is not None:
                    yield from one(included.starlette_route, prefix)
                else:
                    yield (prefix + included.path, "http", sorted(set(included.methods) - {"HEAD"}),
                           included.endpoint)
        else:
            yield from one(route, prefix)

docs = os.path.join(root, "docs_src") + os.sep
for name in sys.stdin.read().split():
    try:
        module = importlib.import_module(name)
    except BaseException:
        continue
    for value in list(vars(module).values()):
        if not isinstance(value, FastAPI):
            continue
        for path, kind, methods, endpoint in served(value):
            code = getattr(inspect.unwrap(endpoint), "__code__", None)
            if code is None or not code.co_filename.startswith(docs):
                continue
            print(json.dumps([code.co_filename, endpoint.__qualname__, path, kind, methods]), flush=True)
"""


def unpack(sdist, into):
    with tarfile.open(sdist) as tar:
        members = [m for m in tar.getmembers() if "/docs_src/" in m.name and (m.isfile() or m.isdir())]
        if not members:
            sys.exit(f"{sdist}: no docs_src in it")
        tar.extractall(into, members=members, filter="data")
    (top,) = {m.name.split("/")[0] for m in members}
    root = os.path.join(into, top)
    open(os.path.join(root, "pyproject.toml"), "a").close()  # the project root
    return root


def module_names(root):
    out = []
    for directory, _, files in os.walk(os.path.join(root, "docs_src")):
        for f in sorted(files):
            if f.endswith(".py") and f != "__init__.py":
                rel = os.path.relpath(os.path.join(directory, f), root)
                out.append(rel[:-3].replace(os.sep, "."))
    return sorted(out)


def served_routes(root, names, batch=150):
    routes = set()
    for i in range(0, len(names), batch):
        proc = subprocess.run([sys.executable, "-c", SERVED, root], input="\n".join(names[i:i + batch]),
                              capture_output=True, text=True, cwd=root, timeout=600)
        for line in proc.stdout.splitlines():
            if line.startswith("["):
                file, qualname, path, kind, methods = json.loads(line)
                routes.add((file, qualname, path, kind, tuple(methods)))
    return routes


def handler_routes(file, qualname):
    if "<locals>" in qualname:
        record = ovra_python.analyze_test_context(file, qualname.replace(".<locals>", ""))
        return record.get("routes", [])
    try:
        return _native.routes(file, qualname)
    except ValueError:
        return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sdist")
    parser.add_argument("--show", type=int, default=20, help="routes not found to list")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = unpack(args.sdist, tmp)
        names = module_names(root)
        served = served_routes(root, names)
        by_handler = defaultdict(set)
        for file, qualname, path, kind, methods in served:
            by_handler[(file, qualname)].add((path, kind, methods))
        found = {"http": [0, 0], "websocket": [0, 0]}
        missed, extra = [], 0
        for (file, qualname), expected in sorted(by_handler.items()):
            ours = {(r["full_path"], r.get("kind", "http"), tuple(sorted(r["methods"])))
                    for r in handler_routes(file, qualname)}
            for route in sorted(expected):
                counts = found[route[1]]
                counts[1] += 1
                if route in ours:
                    counts[0] += 1
                else:
                    missed.append((os.path.relpath(file, root), qualname, route))
            extra += sum(1 for r in ours if r[0] is not None and r not in expected)
        print(f"example modules: {len(names)}, handlers served: {len(by_handler)}")
        for kind, (hit, total) in found.items():
            print(f"{kind} routes found: {hit} of {total}")
        print(f"reported routes with a full path no application serves: {extra}")
        for file, qualname, route in missed[:args.show]:
            print(f"  not found: {file} {qualname} {route}")


if __name__ == "__main__":
    main()
