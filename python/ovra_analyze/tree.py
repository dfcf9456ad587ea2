"""The Python files under the paths given on the command line. A directory
is walked depth first in name order, following symbolic links except into
loops and entering each directory once; hidden directories, caches, build
output (`build` and `dist` unless they are packages), installed packages and
virtual environments are not entered."""
import os

from ovra_analyze import _native

class Walk:
    """What the walk found: the files to analyse, sorted and without repeats;
    the directories it could not list, as (path, reason); how many
    directories it chose not to enter; and, when asked for, the listings of
    each directory walked, for the next walk."""

    def __init__(self):
        self.files = []
        self.problems = []
        self.skipped = 0
        self.listings = {}


def identity(path):
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino


def excluded_identities(exclude):
    return {i for i in map(identity, exclude) if i is not None}


def first_files(paths, exclude=(), count=0):
    """Up to `count` files of the first directory of `paths`, in the order the
    walk finds them (collect() sorts them): work to hand out before the walk ends."""
    directory = next((path for path in paths if os.path.isdir(path)), None)
    return [] if directory is None else _native.first_python_files(directory, excluded_identities(exclude), count)


def collect(paths, exclude=(), known=None):
    """Each path that is a directory contributes its Python files, any other
    path itself. The directories `exclude` are never entered. With `known`
    (the listings of an earlier walk, by path: bytes, b"" for none), what is
    unchanged since is not listed again, and walk.listings is filled."""
    walk = Walk()
    found = set()
    excluded = excluded_identities(exclude)
    for path in paths:
        if os.path.isdir(path):
            listings = None if known is None else known.get(path, b"")
            files, problems, skipped, listings = _native.python_files(path, excluded, listings=listings)
            found.update(files)
            walk.problems += problems
            walk.skipped += skipped
            if listings is not None:
                walk.listings[path] = listings
        else:
            found.add(path)
    walk.files = sorted(found)
    return walk
