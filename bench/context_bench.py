"""Cost of the test context's project keys against the payload's own project walk.

Generates a project of about 2,000 files (the payload bench's layout, plus a
root conftest, a tests directory and test files that import the target) and
compares, for the method `Repository.save`:

- the payload's project walk (finding the root and describing the project),
- `analyze_test_context` on that file in the project, and
- `analyze_test_context` on the same file alone in a one-file project.

What the project keys (routes, fixtures, existing tests, suggested path)
cost is the first call less the part of it that does not depend on the
project. The difference of the two calls alone would hide the work the keys
do in any project, the one-file one included: reading the fixtures of
pytest and of the installed plugins, a fixed cost. So the lone file's
project keys are measured on their own (the fixtures through the test hook
`_native.context_fixtures`, and for a view also `_native.routes`) and added
back:

    project keys = context - alone + keys of the lone file

The same for a Flask view (`orders` in `shop/web.py`), whose context also
searches the project for its routes. Wall-clock best times by default;
`--instructions` counts instructions under valgrind's callgrind instead
(each measurement in its own process, a process making the call once
subtracted, so start-up and first-call imports cancel), which is repeatable
on a busy machine.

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

    def lone_keys(path, method, routes):
        test_path = os.path.join(os.path.dirname(os.path.dirname(path)), TEST_PATH_ALONE[method])
        return lambda: (_native.context_fixtures(path, test_path), routes and _native.routes(path, method))

    return {
        "walk": lambda: _native.project_directory(target),
        "context": lambda: ovra_python.analyze_test_context(target, "Repository.save"),
        "alone": lambda: ovra_python.analyze_test_context(alone, "Repository.save"),
        "alone_keys": lone_keys(alone, "Repository.save", False),
        "view": lambda: ovra_python.analyze_test_context(web(target), "orders"),
        "view_alone": lambda: ovra_python.analyze_test_context(web(alone), "orders"),
        "view_alone_keys": lone_keys(web(alone), "orders", True),
    }


# Where the lone file's context suggests its test (checked in main).
TEST_PATH_ALONE = {"Repository.save": "shop/test_orders.py", "orders": "shop/test_web.py"}


def web(path):
    return os.path.join(os.path.dirname(path), "web.py")


def child(name, target, alone, repeat):
    fn = measures(target, alone)[name]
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
        import ovra_python
        for path, method in ((alone, "Repository.save"), (web(alone), "orders")):
            suggested = ovra_python.analyze_test_context(path, method)["suggested_test_path"]
            assert suggested == TEST_PATH_ALONE[method], suggested
        names = list(measures(target, alone))
        if args.instructions:
            # Start-up and first calls (imports, warm caches) cancel out.
            cost = {name: (instructions(name, target, alone, args.repeat + 1)
                           - instructions(name, target, alone, 1)) / args.repeat for name in names}
            unit, scale = "M instructions", 1e-6
        else:
            cost = {name: best_of(args.repeat, fn) for name, fn in measures(target, alone).items()}
            unit, scale = "ms", 1e3

    def report(title, context, alone):
        keys = cost[context] - cost[alone] + cost[alone + "_keys"]
        print(f"{title:33s}{cost[context] * scale:10.2f} {unit}")
        print(f"  the same file alone:           {cost[alone] * scale:10.2f} {unit}")
        print(f"  its project keys:              {cost[alone + '_keys'] * scale:10.2f} {unit}")
        print(f"  project keys:                  {keys * scale:10.2f} {unit}"
              f"  ({keys / cost['walk']:.2f}x the payload's walk)")

    print(f"project: {count} files; method 'Repository.save'")
    print(f"payload project walk:            {cost['walk'] * scale:10.2f} {unit}")
    report("analyze_test_context:", "context", "alone")
    report("analyze_test_context of a view:", "view", "view_alone")


if __name__ == "__main__":
    main()
