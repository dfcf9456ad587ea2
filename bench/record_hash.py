"""One SHA-256 over the records of every .py file of a tree (the standard
library by default): run it with the same hash seed before and after a
change that must leave every record as it was, and compare the two lines.

    PYTHONHASHSEED=0 python3 bench/record_hash.py [--root DIR] [--json]

Prints the number of files analysed and the digest. With --json, the digests
are of the JSON text the command line writes for each record instead, one per
layout: compact bytes with sets sorted (the command's --jsonl), indented by
2 with sets sorted, and compact with sets in their own order; for a change
to the JSON writer that must leave every byte as it was.
"""
import argparse
import hashlib
import os
import sysconfig

import ovra_python
from ovra_analyze import _native

# name: (indent, keyword arguments) of to_ordered_json
LAYOUTS = {
    "compact": (-1, {"sort_sets": True, "as_bytes": True}),
    "indented": (2, {"sort_sets": True}),
    "unsorted": (-1, {}),
}


def files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__"))
        for name in sorted(filenames):
            if name.endswith(".py"):
                yield os.path.join(dirpath, name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=sysconfig.get_paths()["stdlib"])
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    root = args.root
    digest = hashlib.sha256()
    texts = {name: hashlib.sha256() for name in LAYOUTS}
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
        for name, (indent, kwargs) in LAYOUTS.items() if args.json else ():
            text = _native.to_ordered_json(record, indent, **kwargs)
            texts[name].update(text if isinstance(text, bytes) else text.encode("utf-8", "surrogatepass"))
        count += 1
    if args.json:
        print(count, " ".join(f"{name} {texts[name].hexdigest()}" for name in LAYOUTS))
    else:
        print(count, digest.hexdigest())


if __name__ == "__main__":
    main()
