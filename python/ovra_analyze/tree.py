"""The Python files under the paths given on the command line."""
import os

# Directories never entered below a given path (besides hidden ones):
# caches, build output, installed packages and virtual environments.
SKIPPED_DIRECTORIES = frozenset({
    "__pycache__", "__pypackages__", "_build", "buck-out", "node_modules", "site-packages", "venv", "virtualenv",
})
# Build output only when it is not a package: `build` and `dist` are also
# ordinary package names (pip's `_internal/operations/build`).
OUTPUT_DIRECTORIES = frozenset({"build", "dist"})
# A directory holding one of these is a virtual environment, whatever its name.
ENVIRONMENT_MARKERS = ("pyvenv.cfg", "conda-meta")


class Walk:
    """What the walk found: the files to analyse, sorted and without repeats;
    the directories it could not list, as (path, reason); and how many
    directories it chose not to enter."""

    def __init__(self):
        self.files = []
        self.problems = []
        self.skipped = 0


def skipped(entry):
    name = entry.name
    if name.startswith(".") or name in SKIPPED_DIRECTORIES or name.endswith(".egg-info"):
        return True
    return name in OUTPUT_DIRECTORIES and not os.path.isfile(os.path.join(entry.path, "__init__.py"))


def loops(link, directory):
    """Whether the symbolic link `link` in `directory` leads to the directory
    itself or one of its ancestors."""
    target = os.path.realpath(link)
    here = os.path.realpath(directory)
    return here == target or here.startswith(target.rstrip(os.sep) + os.sep)


def identity(path):
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino


def python_files(root, walk, excluded=frozenset()):
    """Paths of the .py files under the directory `root`, as the file system
    names them. Symbolic links are followed except into loops, and each
    directory is entered once; a directory that cannot be listed is added to
    `walk.problems`, one skipped by the rules above or `excluded` (a set of
    (device, inode)) counts in `walk.skipped`."""
    seen = set()
    inodes = {inode for _, inode in excluded}
    stack = [root]
    while stack:
        directory = stack.pop()
        try:
            info = os.stat(directory)
            if (info.st_dev, info.st_ino) in seen:
                continue
            seen.add((info.st_dev, info.st_ino))
            with os.scandir(directory) as listing:
                entries = sorted(listing, key=lambda entry: entry.name)
        except OSError as error:
            walk.problems.append((directory, error.strerror or str(error)))
            continue
        if directory != root and any(entry.name in ENVIRONMENT_MARKERS for entry in entries):
            walk.skipped += 1
            continue
        subdirectories = []
        for entry in entries:
            try:
                is_directory = entry.is_dir()
            except OSError:
                is_directory = False
            if is_directory:
                # The directory entry's inode costs nothing; a stat confirms a match.
                if skipped(entry) or (excluded and entry.inode() in inodes and identity(entry.path) in excluded):
                    walk.skipped += 1
                elif not (entry.is_symlink() and loops(entry.path, directory)):
                    subdirectories.append(entry.path)
            elif entry.name.endswith(".py"):
                yield entry.path
        # Depth first in name order: of two ways into one directory, the first by name is taken.
        stack.extend(reversed(subdirectories))


def collect(paths, exclude=()):
    """Each path that is a directory contributes its Python files, any other
    path itself. The directories `exclude` are never entered."""
    walk = Walk()
    found = set()
    excluded = {i for i in map(identity, exclude) if i is not None}
    for path in paths:
        if os.path.isdir(path):
            found.update(python_files(path, walk, excluded))
        else:
            found.add(path)
    walk.files = sorted(found)
    return walk
