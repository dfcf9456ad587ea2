"""Cost of a handler's routes against the payload's own project walk.

Generates a project of about 2,000 files in a temporary directory (packages
of plain modules, a Flask blueprint registered by app.py, a FastAPI router
included by main.py, a Django URL configuration) and prints the best time
of the payload's project walk (finding the root and describing the
project), of the routes of a plain function, of a blueprint's handler, of a
router's handler and of a Django view, and of the whole test context of the
blueprint's handler, each with its ratio to the walk. With
`--instructions`, each case is counted instead under valgrind's callgrind
(a repeatable count on a shared machine): a process that runs it twice less
one that runs it once, so start-up and first-call costs cancel.

With `--hostile`, it times instead the routes of handlers in configurations
that multiply (URL modules that each include the next six times, blueprints
each registered six times on the next), growing level by level, with the
routes listed and the peak memory of a process that does nothing else: the
time should grow with the configuration's size, not with the ways through it.

    python3 bench/routes_bench.py [--files N] [--repeat N] [--instructions | --hostile]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

import ovra_python
from timing import best_of
from ovra_analyze import _native

PLAIN = "import os\nimport json\n\n" + "".join(
    f"def f{i}(x):\n    return os.path.join(str(x), json.dumps({i}))\n\n" for i in range(40))

SPECIAL = {
    "pyproject.toml": "",
    "manage.py": "",
    "web/__init__.py": "",
    "web/views.py": "from flask import Blueprint\nbp = Blueprint('items', __name__, url_prefix='/items')\n"
                    "@bp.get('/<int:id>')\ndef show(id): ...\n",
    "app.py": "from flask import Flask\nfrom web.views import bp\napp = Flask(__name__)\n"
              "app.register_blueprint(bp, url_prefix='/v1')\n",
    "api/__init__.py": "",
    "api/users.py": "from fastapi import APIRouter\nrouter = APIRouter(prefix='/users')\n"
                    "@router.get('/{uid}')\ndef user(uid: int): ...\n",
    "main.py": "from fastapi import FastAPI\nfrom api import users\napp = FastAPI()\n"
               "app.include_router(users.router, prefix='/v1')\n",
    "site/__init__.py": "",
    "site/settings.py": "ROOT_URLCONF = 'site.urls'\n",
    "site/urls.py": "from django.urls import include, path\nurlpatterns = [path('shop/', include('shop.urls'))]\n",
    "shop/__init__.py": "",
    "shop/urls.py": "from django.urls import path\nfrom . import views\napp_name = 'shop'\n"
                    "urlpatterns = [path('item/<int:pk>/', views.item, name='item')]\n",
    "shop/views.py": "from django.http import HttpResponse\ndef item(request, pk): ...\n",
}


def make_project(root, files):
    count = 0
    for name, text in SPECIAL.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)) or root, exist_ok=True)
        with open(os.path.join(root, name), "w") as f:
            f.write(text)
        count += 1
    package = 0
    while count < files:
        base = os.path.join(root, f"pkg{package // 10}", f"sub{package % 10}")
        os.makedirs(base, exist_ok=True)
        for parent in (os.path.dirname(base), base):
            open(os.path.join(parent, "__init__.py"), "a").close()
        for m in range(9):
            with open(os.path.join(base, f"mod{m}.py"), "w") as f:
                f.write(PLAIN)
        count += 11 if package % 10 == 0 else 10
        package += 1
    return count


def cases(root):
    at = lambda name: os.path.join(root, name)  # noqa: E731
    return {
        "payload project walk": lambda: _native.project_directory(at("web/views.py")),
        "routes of a plain function": lambda: _native.routes(at("pkg0/sub0/mod0.py"), "f1"),
        "routes of a blueprint handler": lambda: _native.routes(at("web/views.py"), "show"),
        "routes of a router handler": lambda: _native.routes(at("api/users.py"), "user"),
        "routes of a Django view": lambda: _native.routes(at("shop/views.py"), "item"),
        "test context of the handler": lambda: ovra_python.analyze_test_context(at("web/views.py"), "show"),
    }


def instructions(root, label, runs):
    """Instructions of a process that runs a case `runs` times, under callgrind."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(["setarch", "-R", "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        sys.executable, __file__, "--child", root, label, str(runs)],
                       check=True, env=dict(os.environ, PYTHONHASHSEED="0"), capture_output=True)
        with open(out) as f:
            return int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))


def django_tree(root, levels):
    files = {
        "pyproject.toml": "", "site/__init__.py": "", "app/__init__.py": "",
        "site/settings.py": "ROOT_URLCONF = 'site.u0'\n",
        "app/views.py": "from django.http import HttpResponse\ndef v(request): ...\n",
    }
    for i in range(levels):
        last = i + 1 == levels
        entries = ", ".join(f"path('{p}/', views.v)" if last else f"path('{p}/', include('site.u{i + 1}'))"
                            for p in "abcdef")
        files[f"site/u{i}.py"] = ("from django.urls import include, path\nfrom app import views\n"
                                  f"urlpatterns = [{entries}]\n")
    write_files(root, files)
    return os.path.join(root, "app/views.py"), "v"


def flask_tree(root, levels):
    files = {"pyproject.toml": "", "views.py": "from flask import Blueprint\nbp0 = Blueprint('b0', __name__)\n"
                                               "@bp0.get('/x')\ndef handler(): ...\n"}
    for i in range(1, levels + 1):
        parent = "app" if i == levels else f"bp{i}"
        ctor = "Flask(__name__)" if i == levels else f"Blueprint('b{i}', __name__)"
        source = "views" if i == 1 else f"level{i - 1}"
        files[f"level{i}.py"] = (f"from flask import Flask, Blueprint\nfrom {source} import bp{i - 1}\n"
                                 f"{parent} = {ctor}\n" + "".join(
                                     f"{parent}.register_blueprint(bp{i - 1}, url_prefix='/{p}', name='{p}')\n"
                                     for p in "abcdef"))
    write_files(root, files)
    return os.path.join(root, "views.py"), "handler"


def write_files(root, files):
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)) or root, exist_ok=True)
        with open(os.path.join(root, name), "w") as f:
            f.write(text)


def hostile(repeat):
    for label, make in (("Django URL modules", django_tree), ("Flask blueprints", flask_tree)):
        for levels in (2, 4, 6, 8):
            with tempfile.TemporaryDirectory() as root:
                path, handler = make(root, levels)
                out = subprocess.run([sys.executable, __file__, "--hostile-child", path, handler, str(repeat)],
                                     check=True, capture_output=True, text=True).stdout.split()
                print(f"{label:20} {levels} levels  {out[0]:>3} routes (truncated {out[1]})  "
                      f"{float(out[2]) * 1e3:8.2f} ms  peak {int(out[3]) // 1024:4d} MiB")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        for _ in range(int(sys.argv[4])):
            cases(sys.argv[2])[sys.argv[3]]()
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--hostile-child":
        import resource

        path, handler, repeat = sys.argv[2], sys.argv[3], int(sys.argv[4])
        record = ovra_python.analyze_test_context(path, handler)
        took = best_of(repeat, lambda: _native.routes(path, handler))
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(len(record["routes"]), record["routes_truncated"], took, peak)
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--instructions", action="store_true")
    parser.add_argument("--hostile", action="store_true")
    args = parser.parse_args()
    if args.hostile:
        hostile(min(args.repeat, 5))
        return
    with tempfile.TemporaryDirectory() as root:
        count = make_project(root, args.files)
        print(f"project of {count} files")
        table = cases(root)
        if args.instructions:
            cost = {label: instructions(root, label, 2) - instructions(root, label, 1) for label in table}
            unit, scale = "M instructions", 1e6
        else:
            cost = {label: best_of(args.repeat, fn) for label, fn in table.items()}
            unit, scale = "ms", 1e-3
        walk = cost["payload project walk"]
        for label, c in cost.items():
            print(f"{label:30} {c / scale:10.2f} {unit}  {c / walk:5.2f}x the walk")


if __name__ == "__main__":
    main()
