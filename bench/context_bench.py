"""Cost of the test context's project keys against the payload's own project walk.

Generates a project of about 2,000 files (the payload bench's layout, plus a
root conftest, a tests directory and test files that import the target) and
compares, for the method `Repository.save`:

- the payload's project walk (finding the root and describing the project),
- `analyze_test_context` on that file in the project, and
- `analyze_test_context` on the same file alone in a one-file project,

the difference of the last two being what the project keys (routes,
fixtures, existing tests, suggested path) cost; and the same for a Flask
view (`orders` in `shop/web.py`), whose context also searches the project
for its routes. Wall-clock best times by
default; `--instructions` counts instructions under valgrind's callgrind
instead (each measurement in its own process, start-up subtracted), which
is repeatable on a busy machine.

    python3 bench/context_bench.py [--files N] [--repeat N] [--instructions]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from payload_bench import make_project  # noqa: E402
from timing import best_of  # noqa: E402

CONFTEST = '''\
import pytest


@pytest.fixture(scope="session")
def store(tmp_path_factory):
    yield tmp_path_factory.mktemp("store")
'''

TEST = '''\
from shop.area0.part0.orders import Repository


def test_save_{i}(store):
    assert Repository(str(store)).save(None, []) is False
'''


VIEW = '''\
from flask import Blueprint

bp = Blueprint("web", __name__, url_prefix="/web")


@bp.route("/orders")
def orders():
    return "orders"
'''


def make_context_project(root, files):
    target, count = make_project(root, files - 12)
    with open(os.path.join(root, "conftest.py"), "w") as f:
        f.write(CONFTEST)
    os.makedirs(os.path.join(root, "tests"))
    for i in range(10):
        with open(os.path.join(root, "tests", f"test_orders_{i}.py"), "w") as f:
            f.write(TEST.format(i=i))
    with open(os.path.join(os.path.dirname(target), "web.py"), "w") as f:
        f.write(VIEW)
    return target, count + 12


def measures(target, alone):
    from ovra_analyze import _native

    import ovra_python
    return {
        "walk": lambda: _native.project_directory(target),
        "context": lambda: ovra_python.analyze_test_context(target, "Repository.save"),
        "alone": lambda: ovra_python.analyze_test_context(alone, "Repository.save"),
        "view": lambda: ovra_python.analyze_test_context(web(target), "orders"),
        "view_alone": lambda: ovra_python.analyze_test_context(web(alone), "orders"),
    }


def web(path):
    return os.path.join(os.path.dirname(path), "web.py")


def child(name, target, alone, repeat):
    fn = measures(target, alone)[name] if name != "none" else (lambda: None)
    for _ in range(repeat):
        fn()


def instructions(name, target, alone, repeat):
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}/cg", sys.executable, __file__,
                        "--child", name, target, alone, str(repeat)],
                       check=True, capture_output=True, env={**os.environ, "PYTHONHASHSEED": "0"})
        text = subprocess.run(["callgrind_annotate", f"{out}/cg"], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"([\d,]+) \(100.0%\) +PROGRAM TOTALS", text).group(1).replace(",", ""))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--instructions", action="store_true")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as single:
        target, count = make_context_project(root, args.files)
        os.makedirs(os.path.join(single, "shop"))
        open(os.path.join(single, "pytest.ini"), "w").close()
        alone = os.path.join(single, "shop", "orders.py")
        shutil.copy(target, alone)
        shutil.copy(web(target), web(alone))
        if args.instructions:
            base = instructions("none", target, alone, args.repeat)
            cost = {name: (instructions(name, target, alone, args.repeat) - base) / args.repeat
                    for name in ("walk", "context", "alone", "view", "view_alone")}
            unit, scale = "M instructions", 1e-6
        else:
            cost = {name: best_of(args.repeat, fn) for name, fn in measures(target, alone).items()}
            unit, scale = "ms", 1e3

    project_keys = cost["context"] - cost["alone"]
    print(f"project: {count} files; method 'Repository.save'")
    print(f"payload project walk:            {cost['walk'] * scale:10.2f} {unit}")
    print(f"analyze_test_context:            {cost['context'] * scale:10.2f} {unit}")
    print(f"  the same file alone:           {cost['alone'] * scale:10.2f} {unit}")
    print(f"  project keys (the difference): {project_keys * scale:10.2f} {unit}"
          f"  ({project_keys / cost['walk']:.2f}x the payload's walk)")
    view_keys = cost["view"] - cost["view_alone"]
    print(f"analyze_test_context of a view:  {cost['view'] * scale:10.2f} {unit}")
    print(f"  the same file alone:           {cost['view_alone'] * scale:10.2f} {unit}")
    print(f"  project keys (the difference): {view_keys * scale:10.2f} {unit}"
          f"  ({view_keys / cost['walk']:.2f}x the payload's walk)")


if __name__ == "__main__":
    main()
