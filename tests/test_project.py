import contextlib
import json
import os
import shutil
import tempfile
from pathlib import Path

import pytest

from ovra_analyze import _native

pytestmark = pytest.mark.usefixtures("neutral_cwd")


def project(path):
    """The project description of a path's root, or None."""
    return json.loads(_native.project_directory(str(path)))


def context(path):
    return json.loads(_native.import_context(str(path)))


def root_of(path):
    description = project(path)
    return description and description["root_path"]


def real(path):
    return os.path.realpath(path)


# ---------------------------------------------------------------- project root


@pytest.mark.parametrize("files,start,root", [
    # A marker and a .py file directly inside.
    (["proj/pyproject.toml", "proj/main.py"], "proj/main.py", "proj"),
    (["proj/.git/", "proj/pkg/mod.py", "proj/run.py"], "proj/pkg/mod.py", "proj"),
    # The nearest marked directory wins.
    (["proj/setup.py", "proj/sub/tox.ini", "proj/sub/m.py"], "proj/sub/m.py", "proj/sub"),
    # No .py directly: a layout marker and a subdirectory holding a .py file.
    (["proj/requirements.txt", "proj/src/pkg.py"], "proj/src/pkg.py", "proj"),
    # ... without a layout marker it is no project.
    (["proj/tox.ini", "proj/code/m.py"], "proj/code/m.py", None),
    # A marker alone is no project.
    (["proj/setup.cfg", "proj/README"], "proj/README", None),
    # A directory path starts the search at itself.
    (["proj/pyproject.toml", "proj/main.py"], "proj", "proj"),
    # Stop words by the directory's own name: not substrings of the path.
    (["home/u/proj/pyproject.toml", "home/u/proj/pkg/mod.py", "home/u/proj/m.py"], "home/u/proj/pkg/mod.py",
     "home/u/proj"),
    (["envoy/variant/proj/pyproject.toml", "envoy/variant/proj/m.py"], "envoy/variant/proj/m.py",
     "envoy/variant/proj"),
    (["proj/pyproject.toml", "proj/m.py", "proj/site-packages/lib/mod.py"], "proj/site-packages/lib/mod.py", None),
    (["build/pyproject.toml", "build/x.py", "build/lib/mod.py"], "build/lib/mod.py", None),
    (["home/pyproject.toml", "home/x.py"], "home/x.py", None),
    # Environment words by path component.
    (["venv/proj/pyproject.toml", "venv/proj/m.py"], "venv/proj/m.py", None),
    (["x/.env/proj/pyproject.toml", "x/.env/proj/m.py"], "x/.env/proj/m.py", None),
])
def test_project_root(make_tree, files, start, root):
    base = make_tree(files)
    assert root_of(base / start) == (root and real(base / root))


def test_missing_path_has_no_root_even_in_a_project(make_tree, monkeypatch):
    base = make_tree(["proj/pyproject.toml", "proj/m.py"])
    monkeypatch.chdir(base / "proj")
    assert project(base / "proj/missing.py") is None
    assert context(base / "proj/missing.py") == {"is_test_file": False}
    assert context("") == {"is_test_file": False}


def test_working_directory_is_the_fallback_root_of_the_files_inside_it(make_tree, monkeypatch):
    base = make_tree(["proj/m.py", "proj/data/x.txt", "elsewhere/x.txt"])
    (base / "proj/linked").symlink_to(base / "elsewhere")
    (base / "cwd-link").symlink_to(base / "proj")
    assert project(base / "proj/data/x.txt") is None
    monkeypatch.chdir(base / "cwd-link")
    assert root_of(base / "proj/data/x.txt") == real(base / "proj")
    assert root_of("data/x.txt") == real(base / "proj")
    # A file outside it, even through a link inside it, belongs to no project.
    assert project(base / "elsewhere/x.txt") is None
    assert project("linked/x.txt") is None
    assert context(base / "elsewhere/x.txt") == {"is_test_file": False}


def test_symlinked_file_finds_the_root_of_its_target(make_tree):
    base = make_tree(["proj/pyproject.toml", "proj/m.py", "other/"])
    (base / "other/link.py").symlink_to(base / "proj/m.py")
    assert root_of(base / "other/link.py") == real(base / "proj")


# ---------------------------------------------------------------- project description

LAYOUT = [
    "pyproject.toml", "setup.cfg", "main.py", "conftest.py", "README.md", "data.json", "notes.yml",
    "app/__init__.py", "app/views.py", "app/main.py",
    "app/api/__init__.py", "app/api/v1/__init__.py", "app/api/v1/deep/__init__.py", "app/api/v1/deep/x.py",
    "lib/", "tests/conftest.py", "tests/test_a.py", "testing/",
    ".hidden.py", ".config/settings.toml", ".tools/kit/__init__.py",
    "build/gen.py", "node_modules/pkg/__init__.py", "__pycache__/m.pyc", "venv/lib/site.py",
]


@pytest.fixture
def layout(make_tree):
    return make_tree([f"proj/{name}" for name in LAYOUT]) / "proj"


def test_description_keys_and_root(layout):
    description = project(layout / "main.py")
    assert list(description) == ["import_paths", "important_files", "python_import_info", "python_modules",
                                 "root_path", "structure"]
    assert description["root_path"] == real(layout)
    assert description["import_paths"] == ["lib", "app"]
    assert description["important_files"] == [
        "pyproject.toml", "setup.cfg", "main.py", "conftest.py",
        "app/main.py", "app/__init__.py", "tests/conftest.py",
    ]


def test_structure_lists_visible_entries_down_to_depth_three(layout):
    structure = project(layout / "main.py")["structure"]
    assert structure == {
        "pyproject.toml": "file", "setup.cfg": "file", "main.py": "file", "conftest.py": "file",
        "data.json": "file", "notes.yml": "file",
        "app": {
            "__init__.py": "file", "views.py": "file", "main.py": "file",
            "api": {"__init__.py": "file", "v1": None},
        },
        "lib": {}, "tests": {"conftest.py": "file", "test_a.py": "file"}, "testing": {},
    }


def test_packages_walk_skips_hidden_and_skipped_directories(layout):
    description = project(layout / "main.py")
    expected = {"app", "app.api", "app.api.v1", "app.api.v1.deep"}
    assert sorted(description["python_modules"]) == sorted(expected)
    assert sorted(description["python_import_info"]["package_roots"]) == sorted(expected)


# Each directory holds a package; those marked False are never entered.
WALKED = {
    "pkg": True, "pkg/inner": True, "build": True,
    ".hidden": False, "__pycache__": False, "__pypackages__": False, "node_modules": False,
    "site-packages": False, "dist-packages": False, "venv": False, "virtualenv": False, "_build": False,
    "buck-out": False, "x.egg-info": False, "myenv": False, "conda": False,
    # Build output without __init__.py (its subdirectory is a package).
    "dist": False, "dist/sub": False, "pkg/target": False, "pkg/target/sub": False,
}


def test_the_three_walks_skip_one_set_of_directories(make_tree):
    from ovra_analyze import tree
    files = ["proj/pytest.ini", "proj/main.py", "proj/myenv/pyvenv.cfg", "proj/conda/conda-meta/history"]
    for directory in WALKED:
        files.append(f"proj/{directory}/m.py")
        if directory not in ("dist", "pkg/target"):
            files.append(f"proj/{directory}/__init__.py")
    root = make_tree(files) / "proj"
    entered = {d for d, walked in WALKED.items() if walked}

    def packages(paths):
        return {os.path.dirname(os.path.relpath(p, root)) for p in paths if os.path.basename(p) == "__init__.py"}

    command = packages(tree.collect([str(root)]).files)
    context = packages(os.path.join(root, f) for f in _native.context_project(str(root / "main.py"))["python_files"])
    description = project(root / "main.py")
    payload = {name.replace(".", "/") for name in description["python_import_info"]["package_roots"]}
    assert command == context == payload == entered
    assert sorted(d for d in description["structure"] if not d.endswith(".py") and d != "pytest.ini") == [
        "build", "pkg"]


def test_import_info(layout):
    info = project(layout / "main.py")["python_import_info"]
    assert info["main_package"] == "app"
    assert info["import_style"] == "absolute"
    assert info["test_structure"] == {
        "test_directories": ["tests", "testing"], "has_conftest": True, "has_pytest_config": True,
    }


def test_module_depth_four_and_package_roots_depth_five(make_tree):
    base = make_tree(["p/setup.cfg", "p/m.py", "p/a/b/c/d/__init__.py", "p/a/b/c/d/e/__init__.py", "p/a/b/c/d/e/f/__init__.py"])
    description = project(base / "p/m.py")
    assert description["python_modules"] == ["a.b.c.d"]
    assert description["python_import_info"]["package_roots"] == ["a.b.c.d", "a.b.c.d.e"]


@pytest.mark.parametrize("files,import_paths,main_package,tests", [
    (["tox.ini", "m.py"], ["."], None, {"test_directories": [], "has_conftest": False, "has_pytest_config": False}),
    (["setup.py", "pkg/__init__.py", "pkg/m.py"], ["."], None,
     {"test_directories": [], "has_conftest": False, "has_pytest_config": False}),
    (["pytest.ini", "code/m.py", "src/"], ["src"], None,
     {"test_directories": [], "has_conftest": False, "has_pytest_config": True}),
    (["tox.ini", "m.py", "api/__init__.py", "backend/__init__.py", "test", "testing/conftest.py"], ["."], "backend",
     {"test_directories": ["testing"], "has_conftest": True, "has_pytest_config": False}),
])
def test_import_paths_main_package_and_tests(make_tree, files, import_paths, main_package, tests):
    base = make_tree([f"p/{name}" for name in files]) / "p"
    description = project(base)
    info = description["python_import_info"]
    assert description["import_paths"] == import_paths
    assert info.get("main_package") == main_package
    assert info["test_structure"] == tests


def test_link_loops_are_not_entered(make_tree):
    base = make_tree(["p/setup.cfg", "p/m.py", "p/pkg/__init__.py"]) / "p"
    (base / "pkg/up").symlink_to("..")
    (base / "self").symlink_to(".")
    (base / "knot").symlink_to("knot")
    (base / "alias").symlink_to("pkg")
    description = project(base)
    assert description["structure"] == {
        "setup.cfg": "file", "m.py": "file", "pkg": {"__init__.py": "file"}, "alias": {"__init__.py": "file"},
    }
    assert sorted(description["python_modules"]) == ["alias", "pkg"]


def test_names_that_are_not_utf8(make_tree, monkeypatch):
    base = make_tree(["elsewhere/x.txt"])
    root = os.path.join(os.fsencode(base), b"proj\xff")
    os.makedirs(os.path.join(root, b"pkg\xfe"))
    for name in (b"setup.cfg", b"m.py", b"pkg\xfe/__init__.py", b"bad\xff.py"):
        open(os.path.join(root, name), "w").close()
    monkeypatch.chdir(root)
    description = project("m.py")
    assert description["root_path"] == real(base) + "/proj\ufffd"
    assert description["structure"] == {"setup.cfg": "file", "m.py": "file", "unknown": {"__init__.py": "file"}}
    assert description["python_modules"] == ["pkg\ufffd"]
    assert context("m.py")["project_root"] == real(base) + "/proj\ufffd"


@contextlib.contextmanager
def unprivileged():
    """Drops the effective user id while inside when running as root, so
    that permissions apply."""
    if os.geteuid() != 0:
        yield
        return
    os.seteuid(65534)
    try:
        yield
    finally:
        os.seteuid(0)


@pytest.fixture
def open_tmp():
    """A directory others may enter (tmp_path may not be, for another user)."""
    path = Path(tempfile.mkdtemp())
    path.chmod(0o755)
    yield path
    for sub, dirs, _ in os.walk(path):
        for d in dirs:
            os.chmod(os.path.join(sub, d), 0o755)
    shutil.rmtree(path)


def test_unlistable_directory_is_skipped(make_tree, open_tmp):
    base = make_tree(["setup.cfg", "m.py", "pkg/__init__.py", "locked/inner/__init__.py", "locked/x.py"],
                     base=open_tmp)
    (base / "locked").chmod(0o311)
    with unprivileged():
        description = project(base)
    assert description["structure"] == {"setup.cfg": "file", "m.py": "file", "pkg": {"__init__.py": "file"}}
    assert description["python_modules"] == ["pkg"]


# ---------------------------------------------------------------- import context


@pytest.mark.parametrize("path,expected", [
    ("/p/tests/x.py", True),
    ("/p/test/x.py", True),
    ("C:\\p\\tests\\x.py", True),
    ("test_x.py", True),
    ("/p/x_test.py", True),
    ("/p/test_x.py", False),
    ("/p/testing/x.py", False),
    ("/p/tests.py", False),
])
def test_test_file_rule(path, expected):
    assert context(path) == {"is_test_file": expected}


@pytest.mark.parametrize("files,file,package_path,prefix", [
    # The package path counts from the import root: the directory above the top package.
    (["app/__init__.py", "tests/test_api.py"], "tests/test_api.py", [], "app"),
    (["src/pkg/__init__.py", "src/pkg/mod.py"], "src/pkg/mod.py", ["pkg"], "pkg"),
    (["backend/app/__init__.py", "backend/app/sub/__init__.py", "backend/app/sub/views.py"],
     "backend/app/sub/views.py", ["app", "sub"], "app.sub"),
    (["src/pkg/__init__.py"], "src/pkg/__init__.py", ["pkg"], "pkg"),
    (["scripts/tool.py"], "scripts/tool.py", [], ""),
    (["mod.py"], "mod.py", [], ""),
    # A test file: the first package directory that is no test or tool folder.
    (["tests/__init__.py", "mylib/__init__.py", "tests/test_a.py"], "tests/test_a.py", ["tests"], "mylib"),
    (["tests/test_a.py", "docs/__init__.py"], "tests/test_a.py", [], ""),
])
def test_import_context(make_tree, files, file, package_path, prefix):
    base = make_tree(["p/pyproject.toml", "p/main.py"] + [f"p/{name}" for name in files]) / "p"
    assert context(base / file) == {
        "is_test_file": "test" in file,
        "project_root": real(base),
        "file_package_path": package_path,
        "suggested_import_prefix": prefix,
    }


@pytest.mark.parametrize("cwd,file", [
    ("p", "pkg/mod.py"),
    ("p/pkg", "mod.py"),
    ("p/pkg", "../pkg/./mod.py"),
    (".", "p-link/pkg/mod.py"),
    (".", "p/pkg/mod-link.py"),
])
def test_relative_and_linked_paths_keep_their_package_path(make_tree, monkeypatch, cwd, file):
    base = make_tree(["p/pyproject.toml", "p/main.py", "p/pkg/__init__.py", "p/pkg/mod.py"])
    (base / "p-link").symlink_to(base / "p")
    (base / "p/pkg/mod-link.py").symlink_to(base / "p/pkg/mod.py")
    monkeypatch.chdir(base / cwd)
    assert context(file) == {"is_test_file": False, "project_root": real(base / "p"),
                             "file_package_path": ["pkg"], "suggested_import_prefix": "pkg"}


def test_a_test_file_given_relatively_is_still_judged_by_the_given_text(make_tree, monkeypatch):
    base = make_tree(["p/pyproject.toml", "p/main.py", "p/app/__init__.py", "p/tests/test_a.py"]) / "p"
    monkeypatch.chdir(base / "tests")
    assert context("test_a.py") == {"is_test_file": True, "project_root": real(base),
                                    "file_package_path": [], "suggested_import_prefix": "app"}


def test_hooks_check_argument_types():
    with pytest.raises(TypeError, match="argument 'path'"):
        _native.project_directory(1)
    with pytest.raises(TypeError, match="argument 'path'"):
        _native.import_context(None)
