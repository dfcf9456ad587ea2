"""--test-context-all: the test context of every function and method of every
file, written as JSON Lines {"path", "method", "context"}. The project around
the files is read once per project root and process (one index for the
files of a project a process analyses in a run), and a file's row in the cache holds
while the file and the project it reads are as they were."""
import contextlib
import os

from ovra_analyze import _native
from ovra_analyze.cache import digest
from ovra_analyze.output import json_key

# Within a run: the project root of the files analysed last in this process
# and the index they share (None outside a run).
_shared = None

# Files of a project root, beside its Python files, that change its contexts.
CONFIGURATION = ("pytest.ini", ".pytest.ini", "pyproject.toml", "tox.ini", "setup.cfg", "setup.py")


@contextlib.contextmanager
def one_index():
    """The files of one project analysed meanwhile in this process share a
    project index; a file of another project starts a new one (files come in
    path order, so the index of one project at a time is kept). Nested uses
    keep the outer one."""
    global _shared
    if _shared is not None:
        yield
        return
    _shared = [None, None]
    try:
        yield
    finally:
        _shared = None


def sharing():
    """Whether the files analysed now share a project index."""
    return _shared is not None


def result(path):
    """The contexts of every function and method of the file, by name, or
    the file's failure record."""
    if _shared is None:
        return _native.test_contexts(path, None)
    try:
        root = _native.context_root(path)
    except (OSError, ValueError):
        root = None
    if root is None or root != _shared[0]:
        _shared[:] = root, _native.project_index()
    return _native.test_contexts(path, _shared[1])


def failed(result):
    """Whether the result is the failure record of a file that could not be read or parsed."""
    return result.get("success") is False


def lines(path, result):
    """The JSON Lines of a result: one per method, or one with "method" null
    for a file that could not be read or parsed."""
    head = b'{"path":' + json_key(path) + b',"method":'
    if failed(result):
        return head + b'null,"context":' + _native.to_ordered_json(result, -1, sort_sets=True, as_bytes=True) + b"}\n"
    return b"".join(
        head + json_key(name) + b',"context":' + _native.to_ordered_json(record, -1, sort_sets=True, as_bytes=True)
        + b"}\n"
        for name, record in result.items())


def project_digests(files):
    """By file, a digest of what the project around it gives its contexts:
    the project's Python files (their names and stamps) and its pytest
    configuration. A file outside any project gets b""."""
    by_root = {}
    out = {}
    for path in files:
        try:
            root = _native.context_root(path)
        except (OSError, ValueError, TypeError):
            out[path] = b""
            continue
        if root not in by_root:
            by_root[root] = project_digest(path, root)
        out[path] = by_root[root]
    return out


def project_digest(path, root):
    project = _native.context_project(path)
    names = [os.path.join(root, name) for name in project["python_files"]]
    names += [os.path.join(root, name) for name in CONFIGURATION]
    stamps = _native.file_stamps(names)
    text = repr((project["complete"], list(zip(names, stamps))))
    return digest(os.fsencode(text) if text.isascii() else text.encode("utf-8", "surrogatepass"))
