"""The Python files under the paths given on the command line."""
import os

# Directories never entered below a given path (besides hidden ones):
# caches, build output, installed packages and virtual environments.
SKIPPED_DIRECTORIES = frozenset({
    "__pycache__", "__pypackages__", "build", "dist", "_build", "buck-out", "node_modules", "site-packages",
    "venv", "virtualenv",
})
# A directory holding one of these is a virtual environment, whatever its name.
ENVIRONMENT_MARKERS = ("pyvenv.cfg", "conda-meta")


def skipped(name):
    return name.startswith(".") or name in SKIPPED_DIRECTORIES or name.endswith(".egg-info")


def loops(link, directory):
    """Whether the symbolic link `link` in `directory` leads to the directory
    itself or one of its ancestors."""
    target = os.path.realpath(link)
    here = os.path.realpath(directory)
    return here == target or here.startswith(target.rstrip(os.sep) + os.sep)


def python_files(root, problems):
    """Paths of the .py files under the directory `root`. Symbolic links are
    followed except into loops, and each directory is entered once; a
    directory that cannot be listed is appended to `problems` as (path, reason)."""
    seen = set()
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
            problems.append((directory, error.strerror or str(error)))
            continue
        if directory != root and any(entry.name in ENVIRONMENT_MARKERS for entry in entries):
            continue
        subdirectories = []
        for entry in entries:
            try:
                is_directory = entry.is_dir()
            except OSError:
                is_directory = False
            if is_directory:
                if not skipped(entry.name) and not (entry.is_symlink() and loops(entry.path, directory)):
                    subdirectories.append(entry.path)
            elif entry.name.endswith(".py"):
                yield entry.path
        # Depth first in name order: of two ways into one directory, the first by name is taken.
        stack.extend(reversed(subdirectories))


def collect(paths, problems):
    """The files to analyse, sorted and without repeats: each path that is a
    directory contributes its Python files, any other path itself."""
    found = set()
    for path in paths:
        if os.path.isdir(path):
            found.update(python_files(path, problems))
        else:
            found.add(path)
    return sorted(found)
