"""Time and memory of `analyze_test_context` on hostile project trees.

Each tree holds the module `app.py` with a method `index`; the baseline is
the same tree without what makes it hostile:

- `plugins N`: the root conftest lists N `pytest_plugins` names (N = 400 and
  10,000 by default): installed modules, modules that exist nowhere, each
  named over and over, and a project plugin module that names them again.
- `link loops`: 200 directories, each holding links back to the root, to its
  parent and to a sibling, and a link to "/", out of the project.
- `links out`: the root conftest, a `tests` directory and a plugin module
  are links to a large tree outside the project (the interpreter's standard
  library), which is never read.

Every case runs in a process of its own, which reports the best of a few
calls (after one warm-up call) and its peak resident memory; the baseline's
figures are shown beside it.

    python3 bench/hostile_context_bench.py [--names 400,10000] [--repeat N]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile

APP = "def index(request):\n    return request\n"
INSTALLED = ["flask.testing", "pluggy", "werkzeug.test", "jinja2"]

MEASURE = r'''
import json, resource, sys, time
import ovra_python
path, repeat = sys.argv[1], int(sys.argv[2])
record = ovra_python.analyze_test_context(path, "index")
assert record["success"], record
best = float("inf")
for _ in range(repeat):
    start = time.perf_counter()
    ovra_python.analyze_test_context(path, "index")
    best = min(best, time.perf_counter() - start)
print(json.dumps({"seconds": best, "max_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                  "fixtures": len(record["fixtures"])}))
'''


def base_tree(root):
    os.makedirs(root)
    with open(os.path.join(root, "pytest.ini"), "w") as f:
        f.write("[pytest]\n")
    with open(os.path.join(root, "app.py"), "w") as f:
        f.write(APP)


def plugins_tree(root, count):
    base_tree(root)
    names = []
    for i in range(count):
        if i % 4 == 0:
            names.append(INSTALLED[i // 4 % len(INSTALLED)])
        elif i % 4 == 1:
            names.append(f"absent_plugin_{i % 1000}")
        elif i % 4 == 2:
            names.append(f"fixtures.local{i % 50}")
        else:
            names.append(f"absent.deep.plugin_{i}")
    os.makedirs(os.path.join(root, "fixtures"))
    open(os.path.join(root, "fixtures", "__init__.py"), "w").close()
    for i in range(50):
        with open(os.path.join(root, "fixtures", f"local{i}.py"), "w") as f:
            f.write(f"pytest_plugins = {names[:200]!r}\n")
    with open(os.path.join(root, "conftest.py"), "w") as f:
        f.write(f"pytest_plugins = {names!r}\n")


def loops_tree(root, count=200):
    base_tree(root)
    for i in range(count):
        d = os.path.join(root, "pkg", f"d{i}")
        os.makedirs(d)
        with open(os.path.join(d, f"m{i}.py"), "w") as f:
            f.write("x = 1\n")
        os.symlink(root, os.path.join(d, "to_root"))
        os.symlink(os.path.dirname(d), os.path.join(d, "to_parent"))
        os.symlink(os.path.join(root, "pkg", f"d{(i + 1) % count}"), os.path.join(d, "to_sibling"))
        os.symlink("/", os.path.join(d, "to_slash"))


def links_out_tree(root):
    base_tree(root)
    stdlib = sysconfig.get_paths()["stdlib"]
    os.symlink(os.path.join(stdlib, "unittest", "case.py"), os.path.join(root, "conftest.py"))
    os.symlink(stdlib, os.path.join(root, "tests"))
    os.symlink(stdlib, os.path.join(root, "lib"))
    with open(os.path.join(root, "setup.cfg"), "w") as f:
        f.write("")
    os.makedirs(os.path.join(root, "fixtures"))
    open(os.path.join(root, "fixtures", "__init__.py"), "w").close()
    os.symlink(os.path.join(stdlib, "typing.py"), os.path.join(root, "fixtures", "web.py"))


def measure(root, repeat):
    out = subprocess.run([sys.executable, "-c", MEASURE, os.path.join(root, "app.py"), str(repeat)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--names", default="400,10000", help="pytest_plugins list lengths, comma separated")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="hostile-context-")
    try:
        cases = [("baseline", lambda r: base_tree(r))]
        for n in map(int, args.names.split(",")):
            cases.append((f"plugins {n}", lambda r, n=n: plugins_tree(r, n)))
        cases += [("link loops", loops_tree), ("links out", links_out_tree)]
        baseline = None
        print(f"{'tree':<16}{'seconds':>10}{'max RSS MiB':>14}{'fixtures':>10}")
        for name, make in cases:
            root = os.path.join(work, name.replace(" ", "_"))
            make(root)
            result = measure(root, args.repeat)
            baseline = baseline or result
            print(f"{name:<16}{result['seconds']:>10.3f}{result['max_rss_kib'] / 1024:>14.1f}{result['fixtures']:>10}"
                  + ("" if result is baseline else f"   (x{result['seconds'] / baseline['seconds']:.1f} time)"))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
