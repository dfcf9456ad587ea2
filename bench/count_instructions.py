"""Instruction counts (valgrind's callgrind) of `ast.parse` and of
`analyze_python_code` over every N-th .py file of a tree: a repeatable
ratio on a shared or noisy machine, where wall-clock times are not.

    python3 bench/count_instructions.py [--root DIR] [--every N]

Each mode runs in its own process under callgrind with a fixed hash seed; a
third run that only reads the files gives the start-up cost to subtract.
"""
import argparse
import os
import re
import subprocess
import sys
import sysconfig
import tempfile

MODES = ("read", "parse", "parse_paused", "analyze")


def files(root, every):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__"))
        found.extend(os.path.join(dirpath, n) for n in sorted(filenames) if n.endswith(".py"))
    return found[::every]


def run(mode, paths):
    import ast
    import gc

    import ovra_python

    texts = []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                texts.append((path, f.read()))
        except (UnicodeDecodeError, OSError):
            pass
    if mode == "parse_paused":
        gc.disable()  # as the analysis pauses the collector while it works
    for path, text in texts:
        if mode in ("parse", "parse_paused"):
            try:
                ast.parse(text)
            except (SyntaxError, ValueError, RecursionError, MemoryError):
                pass
        elif mode == "analyze":
            ovra_python.analyze_python_code(text, path)


def count(mode, list_file):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, PYTHONHASHSEED="0")
        subprocess.run(["setarch", "-R", "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        sys.executable, __file__, "--child", mode, list_file],
                       check=True, env=env, capture_output=True)
        with open(out) as f:
            return int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        with open(sys.argv[3]) as f:
            run(sys.argv[2], f.read().splitlines())
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=sysconfig.get_paths()["stdlib"])
    parser.add_argument("--every", type=int, default=10)
    args = parser.parse_args()
    paths = files(args.root, args.every)
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("\n".join(paths))
    try:
        counts = {mode: count(mode, f.name) for mode in MODES}
    finally:
        os.unlink(f.name)
    parse = counts["parse"] - counts["read"]
    paused = counts["parse_paused"] - counts["read"]
    analyze = counts["analyze"] - counts["read"]
    print(f"root: {args.root}, every {args.every}th file: {len(paths)} files")
    print(f"ast.parse:               {parse / 1e6:,.1f} M instructions")
    print(f"ast.parse, gc paused:    {paused / 1e6:,.1f} M instructions")
    print(f"analyze_python_code:     {analyze / 1e6:,.1f} M instructions")
    print(f"ratio:                   {analyze / parse:.3f} (to ast.parse), {analyze / paused:.3f} (gc paused)")


if __name__ == "__main__":
    main()
