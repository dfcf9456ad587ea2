"""The Python files under the paths given on the command line. A directory
is walked depth first in name order, following symbolic links except into
loops and entering each directory once; hidden directories, caches, build
output (`build` and `dist` unless they are packages), installed packages and
virtual environments are not entered."""
import os

from ovra_analyze import _native

class Walk:
    """What the walk found: the files to analyse, sorted and without repeats;
    the directories it could not list, as (path, reason); and how many
    directories it chose not to enter."""

    def __init__(self):
        self.files = []
        self.problems = []
        self.skipped = 0


def identity(path):
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino


def excluded_identities(exclude):
    return {i for i in map(identity, exclude) if i is not None}


def collect(paths, exclude=()):
    """Each path that is a directory contributes its Python files, any other
    path itself. The directories `exclude` are never entered."""
    walk = Walk()
    found = set()
    excluded = excluded_identities(exclude)
    for path in paths:
        if os.path.isdir(path):
            files, problems, skipped = _native.python_files(path, excluded)
            found.update(files)
            walk.problems += problems
            walk.skipped += skipped
        else:
            found.add(path)
    walk.files = sorted(found)
    return walk
