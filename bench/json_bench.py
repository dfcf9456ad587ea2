"""Cost of writing records as JSON, the command line's last step per file:
every .py file of a tree (Debian's Django by default) is analysed once, the
records kept, then all of them are written with `to_ordered_json` as the
command writes them: compact (--jsonl) and indented by 2, sets sorted, as
bytes.

    python3 bench/json_bench.py [--root DIR] [--repeat N] [--no-callgrind]

Prints the processor time of each pass (best of N) and, under valgrind's
callgrind, the instructions of the JSON calls alone: collection is switched
on only inside the entry function, so the analysis before it is not
counted. Fixed hash seed, address randomisation off. The installed module
is stripped, so callgrind runs the build directory's copy of the companion
module (build/*/_native*.so, left by scripts/setup.sh), which has symbols.
"""
import argparse
import glob
import importlib.util
import os
import re
import subprocess
import sys
import sysconfig
import tempfile
import time

import ovra_python

DJANGO = "/usr/lib/python3/dist-packages/django"

# name: (indent, keyword arguments) of one pass
PASSES = {
    "compact bytes": (-1, {"sort_sets": True, "as_bytes": True}),
    "indented bytes": (2, {"sort_sets": True, "as_bytes": True}),
}

ENTRY = "*to_ordered_json_text*"
HERE = os.path.dirname(os.path.abspath(__file__))


def native_module(path=None):
    """The companion module: the installed one, or the copy at `path`."""
    if path is None:
        from ovra_analyze import _native
        return _native
    spec = importlib.util.spec_from_file_location("ovra_analyze._native", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def unstripped_native():
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    found = sorted(glob.glob(os.path.join(HERE, "..", "build", "*", "_native" + suffix)), key=os.path.getmtime)
    if not found:
        sys.exit("json_bench: no build/*/_native%s: run scripts/setup.sh first" % suffix)
    return os.path.abspath(found[-1])


def files(root):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
        found.extend(os.path.join(dirpath, n) for n in sorted(filenames) if n.endswith(".py"))
    return found


def records(root):
    return [ovra_python.analyze_python_file(path) for path in files(root)]


def write_all(native, values, indent, kwargs):
    size = 0
    for value in values:
        size += len(native.to_ordered_json(value, indent, **kwargs))
    return size


def timed(values, repeat):
    native = native_module()
    for name, (indent, kwargs) in PASSES.items():
        best = float("inf")
        for _ in range(repeat):
            start = time.process_time()
            size = write_all(native, values, indent, kwargs)
            best = min(best, time.process_time() - start)
        print(f"{name:15} {best:.4f} s processor time, {size / 1e6:.1f} MB")


def instructions(root, name, native):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, PYTHONHASHSEED="0")
        subprocess.run(["setarch", "-R", "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        "--collect-atstart=no", f"--toggle-collect={ENTRY}",
                        sys.executable, __file__, "--child", name, root, native],
                       check=True, env=env, capture_output=True)
        with open(out) as f:
            return int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        indent, kwargs = PASSES[sys.argv[2]]
        write_all(native_module(sys.argv[4]), records(sys.argv[3]), indent, kwargs)
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=DJANGO)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()
    values = records(args.root)
    print(f"root: {args.root}: {len(values)} files")
    timed(values, args.repeat)
    if not args.no_callgrind:
        native = unstripped_native()
        for name in PASSES:
            print(f"{name:15} {instructions(args.root, name, native) / 1e6:,.1f} M instructions")


if __name__ == "__main__":
    main()
