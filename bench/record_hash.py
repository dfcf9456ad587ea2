"""One SHA-256 over the records of every .py file of a tree (the standard
library by default): run it with the same hash seed before and after a
change that must leave every record as it was, and compare the two lines.

    PYTHONHASHSEED=0 python3 bench/record_hash.py [--root DIR]

Prints the number of files analysed and the digest.
"""
import argparse
import hashlib
import os
import sysconfig

import ovra_python


def files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__"))
        for name in sorted(filenames):
            if name.endswith(".py"):
                yield os.path.join(dirpath, name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=sysconfig.get_paths()["stdlib"])
    root = parser.parse_args().root
    digest = hashlib.sha256()
    count = 0
    for path in files(root):
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except (UnicodeDecodeError, OSError):
            continue
        record = ovra_python.analyze_python_code(text, os.path.relpath(path, root))
        digest.update(path.encode("utf-8", "surrogatepass"))
        digest.update(repr(record).encode("utf-8", "surrogatepass"))
        count += 1
    print(count, digest.hexdigest())


if __name__ == "__main__":
    main()
