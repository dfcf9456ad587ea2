"""`unused_imports` of the job payload against pyflakes' "imported but unused"
(F401) over the standard library.

Both are compared on module-level imports only (the module body and its if,
try and with blocks), one bound name per import; `__init__.py` files, which
import to export, are left out. Prints how many names each flags, how many
both flag, the files on which the two agree exactly, and each difference
with the kind it belongs to (--show N prints N examples of each kind).

    pip install pyflakes
    python3 bench/unused_imports_bench.py [--root DIR] [--show N]
"""
import argparse
import ast
import collections
import json
import os
import sysconfig
import tempfile

import pyflakes.checker
import pyflakes.messages

import ovra_python
from ovra_analyze import _hooks


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__"))
        for name in sorted(filenames):
            if name.endswith(".py") and name != "__init__.py":
                yield os.path.join(dirpath, name)


def module_level_imports(tree):
    """(statement, alias, bound name) of each module-level import, in source order."""
    def walk(statements):
        for stmt in statements:
            if isinstance(stmt, (ast.Import, ast.ImportFrom)):
                if isinstance(stmt, ast.ImportFrom) and stmt.module == "__future__":
                    continue
                for alias in stmt.names:
                    if alias.name == "*":
                        continue
                    bound = alias.asname or (alias.name if isinstance(stmt, ast.ImportFrom)
                                             else alias.name.split(".")[0])
                    yield stmt, alias, bound
            elif isinstance(stmt, ast.If):
                yield from walk(stmt.body)
                yield from walk(stmt.orelse)
            elif isinstance(stmt, (ast.Try, getattr(ast, "TryStar", ast.Try))):
                yield from walk(stmt.body)
                for handler in stmt.handlers:
                    yield from walk(handler.body)
                yield from walk(stmt.orelse)
                yield from walk(stmt.finalbody)
            elif isinstance(stmt, (ast.With, ast.AsyncWith)):
                yield from walk(stmt.body)
    yield from walk(tree.body)


def pyflakes_texts(stmt, alias):
    """The ways pyflakes names the import of `alias` in its message."""
    if isinstance(stmt, ast.Import):
        full = alias.name
    else:
        module = "." * stmt.level + (stmt.module or "")
        full = module + alias.name if module.endswith(".") else module + "." + alias.name
    return [full] + ([full + " as " + alias.asname] if alias.asname else [])


def pyflakes_unused(tree, path):
    """Bound names of module-level imports that pyflakes reports as imported but unused."""
    bound_by = {}
    for stmt, alias, bound in module_level_imports(tree):
        for text in pyflakes_texts(stmt, alias):
            bound_by.setdefault((stmt.lineno, text), bound)
    checker = pyflakes.checker.Checker(tree, filename=path)
    names = []
    for message in checker.messages:
        if not isinstance(message, pyflakes.messages.UnusedImport):
            continue
        bound = bound_by.get((message.lineno, message.message_args[0]))
        if bound is not None and bound not in names:
            names.append(bound)
    return names


def ours_unused(path, scratch):
    """A job names a method the file holds: the file's first, or a copy of a
    file with none is given one (a function that reads no name)."""
    names = ovra_python.get_method_names(path)
    if not names:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        path = os.path.join(scratch, os.path.basename(path))
        with open(path, "w", encoding="utf-8") as f:
            f.write(text + "\n\ndef _bench_probe():\n    pass\n")
        names = ["_bench_probe"]
    payload = json.loads(_hooks.job_payload(path, names[0], None, None, None))
    return payload["module_analysis"]["import_dependencies"]["unused_imports"]


# ---------------------------------------------------------------- kinds of difference

def classify(tree, name, ours):
    """Why the two disagree on `name`: a short label."""
    imports = list(module_level_imports(tree))
    names = [n for n in ast.walk(tree) if isinstance(n, ast.Name) and n.id == name]
    if ours:
        # Nothing reads the name; pyflakes still does not report the import.
        if any(not isinstance(n.ctx, ast.Load) for n in names):
            return ("assigned or deleted after the import (`x = None` in an except block, `del x`): pyflakes "
                    "drops the import's binding then")
        aliased = {alias.name.split(".")[0] for stmt, alias, _ in imports
                   if isinstance(stmt, ast.Import) and alias.asname}
        if name in aliased:
            return "`import a.b` beside a read `import a as x`: pyflakes counts reading x as using a.b"
        return "other"
    if names:
        return ("read only inside functions or classes that bind the name themselves: pyflakes resolves those "
                "reads to the inner binding")
    if name in extended_all(tree):
        return "named by `__all__.extend([...])` or `__all__.append(...)`, which pyflakes does not read as exports"
    return "other"


def extended_all(tree):
    names = set()
    for node in ast.walk(tree):
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                and node.func.attr in ("extend", "append")
                and isinstance(node.func.value, ast.Name) and node.func.value.id == "__all__"):
            names.update(n.value for arg in node.args for n in ast.walk(arg)
                         if isinstance(n, ast.Constant) and isinstance(n.value, str))
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=sysconfig.get_paths()["stdlib"])
    parser.add_argument("--show", type=int, default=0)
    args = parser.parse_args()

    files = agreed = both = ours_only = theirs_only = 0
    kinds = collections.Counter()
    examples = collections.defaultdict(list)
    root = os.path.abspath(args.root)
    # A working directory that is no project keeps the payload's project walk short.
    with tempfile.TemporaryDirectory() as cwd:
        os.chdir(cwd)
        for path in sources(root):
            try:
                with open(path, encoding="utf-8") as f:
                    tree = ast.parse(f.read())
            except (SyntaxError, UnicodeDecodeError, ValueError, OSError):
                continue
            ours = ours_unused(path, cwd)
            theirs = pyflakes_unused(tree, path)
            files += 1
            agreed += set(ours) == set(theirs)
            both += len(set(ours) & set(theirs))
            for name, mine in [(n, True) for n in ours if n not in theirs] + \
                              [(n, False) for n in theirs if n not in ours]:
                ours_only += mine
                theirs_only += not mine
                kind = ("ours only: " if mine else "pyflakes only: ") + classify(tree, name, mine)
                kinds[kind] += 1
                examples[kind].append(f"{os.path.relpath(path, root)}: {name}")

    flagged = both + ours_only + theirs_only
    print(f"files: {files} (no __init__.py), exact agreement on {agreed} ({agreed / files * 100:.1f}%)")
    print(f"names flagged: ours {both + ours_only}, pyflakes {both + theirs_only}, both {both} "
          f"({both / flagged * 100:.1f}% of the {flagged} flagged by either)")
    for kind, n in kinds.most_common():
        print(f"  {n:5d}  {kind}")
        for example in examples[kind][:args.show]:
            print(f"           {example}")


if __name__ == "__main__":
    main()
