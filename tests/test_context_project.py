"""The project a test context reads: its root and the bounded walk below it."""
import os
import subprocess
import sys

import pytest

from ovra_analyze import _native


def walk(path):
    return _native.context_project(str(path))


def real(path):
    return os.path.realpath(path)


@pytest.mark.parametrize("files,start,root", [
    # Each of pytest's rootdir markers, and a repository's top.
    (["proj/pytest.ini", "proj/pkg/__init__.py", "proj/pkg/m.py"], "proj/pkg/m.py", "proj"),
    (["proj/.pytest.ini", "proj/m.py"], "proj/m.py", "proj"),
    (["proj/pyproject.toml", "proj/a/b/m.py"], "proj/a/b/m.py", "proj"),
    (["proj/tox.ini", "proj/m.py"], "proj/m.py", "proj"),
    (["proj/setup.cfg", "proj/m.py"], "proj/m.py", "proj"),
    (["proj/setup.py", "proj/m.py"], "proj/m.py", "proj"),
    (["proj/.git/", "proj/src/m.py"], "proj/src/m.py", "proj"),
    # The nearest marked directory wins.
    (["proj/.git/", "proj/sub/setup.cfg", "proj/sub/pkg/m.py"], "proj/sub/pkg/m.py", "proj/sub"),
    # Markers of the payload's scan that pytest does not use are no root here.
    (["proj/.git/", "proj/sub/requirements.txt", "proj/sub/m.py"], "proj/sub/m.py", "proj"),
    # No marker: the parent of the import root (the top package's parent's parent).
    (["w/x/pkg/__init__.py", "w/x/pkg/sub/__init__.py", "w/x/pkg/sub/m.py"], "w/x/pkg/sub/m.py", "w"),
])
def test_project_root(make_tree, files, start, root):
    base = make_tree(files)
    assert walk(base / start)["root"] == real(base / root)


def test_walk_skips_what_holds_no_project_code(make_tree):
    base = make_tree([
        "pytest.ini", "b.py", "a.py", "notes.txt", "pkg/__init__.py", "pkg/z.py", "pkg.py",
        ".hidden/h.py", "__pycache__/c.py", "node_modules/n/n.py", "lib/site-packages/s.py",
        "venv/pyvenv.cfg", "venv/lib/v.py", "env/conda-meta/history", "env/e.py", "envs/ok.py",
    ])
    tree = walk(base / "a.py")
    assert tree["complete"] is True
    # Path order: component by component ("pkg.py" after the directory "pkg").
    assert tree["python_files"] == ["a.py", "b.py", "envs/ok.py", "pkg/__init__.py", "pkg/z.py", "pkg.py"]


def test_walk_is_bounded_in_depth(make_tree):
    deep = "/".join(f"d{i}" for i in range(31))
    base = make_tree(["pytest.ini", "top.py", f"{deep}/too_deep.py", f"{deep.rsplit('/', 1)[0]}/deepest.py"])
    files = walk(base / "top.py")["python_files"]
    assert files == [f"{deep.rsplit('/', 1)[0]}/deepest.py", "top.py"]


def test_walk_is_bounded_in_files(tmp_path):
    (tmp_path / "pytest.ini").write_text("")
    for d in range(5):
        folder = tmp_path / f"d{d}"
        folder.mkdir()
        for i in range(4000):
            (folder / f"m{i}.py").touch()
    tree = walk(tmp_path / "d0" / "m0.py")
    assert tree["complete"] is False
    # The marker counts as one of the 20,000 files.
    assert len(tree["python_files"]) == 19999


def test_walk_follows_links_inside_the_root_once(make_tree, tmp_path_factory):
    base = make_tree(["pytest.ini", "pkg/m.py", "pkg/sub/s.py"])
    outside = make_tree(["o.py"], base=tmp_path_factory.mktemp("outside"))
    os.symlink(base, base / "pkg" / "sub" / "loop")         # a loop to the root
    os.symlink(base / "pkg" / "sub", base / "alias")        # a second way to a directory
    os.symlink(outside, base / "elsewhere")                 # a directory outside the root
    os.symlink(outside / "o.py", base / "linked.py")        # a file outside the root
    os.symlink(base / "pkg" / "m.py", base / "same.py")     # a file inside the root
    tree = walk(base / "pkg" / "m.py")
    assert tree["complete"] is True
    assert tree["python_files"] == ["alias/s.py", "pkg/m.py", "same.py"]


def test_walk_skips_unreadable_directories(make_tree):
    base = make_tree(["pytest.ini", "a.py", "locked/inner.py", "open/o.py"])
    (base / "locked").chmod(0)
    command = [sys.executable, "-c", "import sys; from ovra_analyze import _native; "
               "print(_native.context_project(sys.argv[1]))", str(base / "a.py")]
    if os.geteuid() == 0:
        # Root reads every directory: walk without the capabilities that allow it.
        dropped = "-dac_override,-dac_read_search"
        command = ["setpriv", f"--inh-caps={dropped}", f"--bounding-set={dropped}", *command]
    try:
        out = subprocess.run(command, capture_output=True, text=True, check=True)
    finally:
        (base / "locked").chmod(0o755)
    tree = eval(out.stdout)
    assert tree["python_files"] == ["a.py", "open/o.py"]
    assert tree["complete"] is True


def test_walk_gives_fsdecode_texts_for_names_that_are_not_utf8(tmp_path):
    root = os.fsencode(tmp_path) + b"/r\xe9"
    for name in (b"pytest.ini", b"a.py", b"d\xe9/m.py"):
        os.makedirs(os.path.dirname(root + b"/" + name), exist_ok=True)
        open(root + b"/" + name, "w").close()
    tree = walk(os.fsdecode(root + b"/d\xe9/m.py"))
    assert tree["root"] == os.fsdecode(os.path.realpath(root))
    assert tree["python_files"] == ["a.py", os.fsdecode(b"d\xe9/m.py")]
    assert all(os.path.exists(os.path.join(tree["root"], f)) for f in tree["python_files"])
