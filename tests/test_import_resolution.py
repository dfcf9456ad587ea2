import ast
import json

import pytest

from ovra_analyze import _native

pytestmark = pytest.mark.usefixtures("neutral_cwd")


def resolve(path, method="run"):
    return json.loads(_native.resolve_imports(str(path), method))


@pytest.fixture
def pkg(make_tree):
    """A project root holding the packages pkg and pkg.api, with pkg.api.models."""
    return make_tree(["pyproject.toml", "pkg/__init__.py", "pkg/api/__init__.py", "pkg/api/models.py"])


def write(base, name, text):
    path = base / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def only_import(base, name, line):
    """The key and record of the one import of a file."""
    ((key, record),) = resolve(write(base, name, line + "\n"))["file_imports"].items()
    return key, record


# ---------------------------------------------------------------- records


@pytest.mark.parametrize("name,line,key,module", [
    ("pkg/api/views.py", "from .models import User", "pkg.api.models.User", "pkg.api.models"),
    ("pkg/api/views.py", "from . import models", "pkg.api.models", "pkg.api"),
    ("pkg/api/views.py", "from ..models import User", "pkg.models.User", "pkg.models"),
    ("pkg/a/b.py", "from .. import x", "pkg.x", "pkg"),
    ("b.py", "from .. import x", "x", ""),
    ("b.py", "from .m import x", "m.x", "m"),
    # Beyond the top package the module stays as written.
    ("pkg/api/views.py", "from ...m import x", "m.x", "m"),
    ("pkg/api/views.py", "from ... import x", "x", ""),
    ("pkg/api/views.py", "from os import path as p", "os.path", "os"),
])
def test_from_import_resolution(pkg, name, line, key, module):
    got_key, record = only_import(pkg, name, line)
    assert got_key == key
    assert record["module"] == module
    assert record["type"] == "from_import"
    assert record["level"] == len(line.split()[1]) - len(line.split()[1].lstrip("."))


@pytest.mark.parametrize("name,line,statement", [
    ("b.py", "from . import x", "import x"),
    ("b.py", "from .. import x as y", "import x as y"),
    ("pkg/api/views.py", "from ... import x", "import x"),
    ("pkg/a/b.py", "from .. import x", "from pkg import x"),
])
def test_from_import_without_a_module_is_a_usable_line(pkg, name, line, statement):
    _, record = only_import(pkg, name, line)
    assert record["import_statement"] == statement


def test_from_import_record(pkg):
    key, record = only_import(pkg, "pkg/api/views.py", "\n\nfrom .models import User as U")
    assert key == "pkg.api.models.User"
    assert record == {
        "alias": "U",
        "import_statement": "from pkg.api.models import User as U",
        "is_local": True,
        "is_stdlib": False,
        "level": 1,
        "line_number": 3,
        "module": "pkg.api.models",
        "name": "User",
        "resolved_path": str(pkg / "pkg/api/models.py"),
        "type": "from_import",
    }
    assert list(record) == sorted(record)


@pytest.mark.parametrize("line,key,local,stdlib,statement", [
    ("import os.path as p", "os.path", False, True, "import os.path as p"),
    ("import hmac", "hmac", False, True, "import hmac"),
    ("import asyncio", "asyncio", False, False, "import asyncio"),
    ("import requests", "requests", False, False, "import requests"),
    # A package is no module file; a module below it is.
    ("import pkg", "pkg", False, False, "import pkg"),
    ("import pkg.api.models", "pkg.api.models", True, False, "import pkg.api.models"),
    ("import pkg.api.models.thing", "pkg.api.models.thing", True, False, "import pkg.api.models.thing"),
])
def test_plain_import_record(pkg, line, key, local, stdlib, statement):
    got_key, record = only_import(pkg, "main.py", line)
    assert got_key == key
    assert record["type"] == "import" and record["name"] is None and record["level"] == 0
    assert record["module"] == key
    assert (record["is_local"], record["is_stdlib"], record["import_statement"]) == (local, stdlib, statement)
    assert record["resolved_path"] == (str(pkg / "pkg/api/models.py") if local else None)


def test_classification_lists_and_result_keys(pkg):
    path = write(pkg, "pkg/api/views.py", "import zlib\nimport os\nfrom .models import A\nimport json\nimport os\n")
    result = resolve(path)
    assert list(result) == ["external_modules", "file_imports", "file_package_path", "local_modules",
                            "method_required_imports", "project_root", "stdlib_modules"]
    assert result["project_root"] == str(pkg)
    assert result["file_package_path"] == "pkg.api"
    assert result["local_modules"] == ["pkg.api.models.A"]
    assert result["stdlib_modules"] == ["json", "os"]
    assert result["external_modules"] == ["zlib"]
    # A later import with the same key replaces the earlier one.
    assert result["file_imports"]["os"]["line_number"] == 5


IMPORT_PLACES = """\
if X:
    import in_if
else:
    import in_else
try:
    import in_try
except ImportError:
    import in_except
finally:
    import in_finally
with ctx():
    import in_with
for i in range(3):
    import in_for
else:
    import in_for_else
while False:
    import in_while
def f():
    import in_function
    class Inner:
        import in_nested_class
class K:
    import in_class
match x:
    case 1:
        import in_case
"""


def test_imports_are_found_through_bodies_only(make_tree):
    base = make_tree(["setup.py"])
    result = resolve(write(base, "m.py", IMPORT_PLACES))
    assert sorted(result["file_imports"]) == [
        "in_class", "in_for", "in_function", "in_if", "in_nested_class", "in_try", "in_while", "in_with",
    ]


# ---------------------------------------------------------------- import root and package path


@pytest.mark.parametrize("files,name,root,package", [
    (["setup.cfg"], "a/b/m.py", "", "a.b"),
    ([".git/"], "a/b/m.py", "", "a.b"),
    (["a/requirements.txt"], "a/b/m.py", "a", "b"),
    (["Pipfile", "a/b/poetry.lock"], "a/b/m.py", "a/b", ""),
    # No marker: the file's own directory.
    ([], "a/b/m.py", "a/b", ""),
    (["setup.cfg"], "a/__pycache__/m.py", "", "a"),
])
def test_import_root_and_package_path(make_tree, files, name, root, package):
    base = make_tree(files + [name])
    result = resolve(base / name)
    assert result["project_root"] == str(base / root).rstrip("/")
    assert result["file_package_path"] == package


def test_relative_file_path_is_used_as_given(make_tree, monkeypatch):
    base = make_tree(["setup.py", "pkg/__init__.py"])
    write(base, "pkg/m.py", "from . import x\n")
    monkeypatch.chdir(base)
    result = resolve("pkg/m.py")
    assert result["project_root"] == ""
    assert result["file_package_path"] == "pkg"
    assert list(result["file_imports"]) == ["pkg.x"]
    assert result["method_required_imports"] == ["from pkg.m import run"]


# ---------------------------------------------------------------- required imports


@pytest.mark.parametrize("signature,lines", [
    ("def run(self, r: Request)", ["from fastapi import Request", "from sanic.request import Request"]),
    ("def run(m: Model)", ["from django.db import models", "from tortoise.models import Model"]),
    ("def run(c: httpx.AsyncClient)", ["from httpx import AsyncClient", "import httpx"]),
    ("def run() -> Optional[Tuple[List[str], 'UUID']]",
     ["from typing import List", "from typing import Optional", "from typing import Tuple",
      "from uuid import UUID"]),
    # Only the positional parameters and the return annotation count.
    ("def run(*a: Dict, b: Set, **c: Any)", []),
    ("def run(a, /, b: Enum)", ["from enum import Enum"]),
])
def test_known_symbol_lines(make_tree, signature, lines):
    base = make_tree(["setup.py"])
    path = write(base, "m.py", f"{signature}:\n    x: Path = 1\n")
    assert resolve(path)["method_required_imports"] == sorted(lines + ["from m import run"])


def test_file_imports_provide_lines_for_used_names(pkg):
    source = (
        "import os.path as p\n"
        "from .models import Row\n"
        "from .models import Item as I\n"
        "from zeta import Item\n"
        "import Thing\n"
        "def run(a: Row, b: Item, c: p, d: Thing) -> I: ...\n"
    )
    result = resolve(write(pkg, "pkg/api/views.py", source))
    # Item: the first from-import, in key order, of that name; p: no key, no name.
    assert result["method_required_imports"] == [
        "from pkg.api.models import Item as I",
        "from pkg.api.models import Row",
        "from pkg.api.views import run",
        "import Thing",
    ]


@pytest.mark.parametrize("name,source,method,lines", [
    ("pkg/tasks.py", "class Worker:\n    def run(self): ...\n", "run", ["from pkg.tasks import run"]),
    ("pkg/tasks.py", "", "missing", ["from pkg.tasks import missing"]),
    ("pkg/__init__.py", "def run(): ...\n", "run", ["from pkg import run"]),
    ("top.py", "async def run(): ...\n", "run", ["from top import run"]),
])
def test_module_path_line(pkg, name, source, method, lines):
    assert resolve(write(pkg, name, source), method)["method_required_imports"] == lines


def test_first_method_of_the_name_in_source_order(make_tree):
    source = (
        "if X:\n"
        "    def run(a: Flask): ...\n"
        "def run(a: Celery): ...\n"
    )
    path = write(make_tree(["setup.py"]), "m.py", source)
    assert resolve(path)["method_required_imports"] == ["from flask import Flask", "from m import run"]


# ---------------------------------------------------------------- failures


def fallback(root):
    return {
        "external_modules": [], "file_imports": {}, "file_package_path": "", "local_modules": [],
        "method_required_imports": [], "project_root": str(root), "stdlib_modules": [],
    }


def test_parse_failure_gives_the_fallback(pkg):
    path = write(pkg, "pkg/broken.py", "import os\ndef run(:\n")
    assert resolve(path) == fallback(pkg)


def test_unreadable_file_is_empty_text(pkg):
    result = resolve(pkg / "pkg/missing.py")
    assert result["file_imports"] == {}
    assert result["method_required_imports"] == ["from pkg.missing import run"]


def test_unreadable_tree_gives_the_fallback(pkg, patched_node):
    path = write(pkg, "pkg/m.py", "from . import a\n")
    with patched_node("ImportFrom", "level"):
        assert resolve(path) == fallback(pkg)


def test_failed_search_of_one_function_is_passed_over(pkg, patched_node):
    path = write(pkg, "pkg/m.py", "def first(): ...\ndef run(a: Flask): ...\n")
    with patched_node("FunctionDef", "name"):
        assert "from flask import Flask" in resolve(path)["method_required_imports"]


def test_interrupt_is_not_swallowed(pkg, patched_node):
    def interrupt(self):
        raise KeyboardInterrupt

    path = write(pkg, "pkg/m.py", "import os\n")
    with patched_node("Import", "names", getter=interrupt), pytest.raises(KeyboardInterrupt):
        resolve(path)


def test_deep_annotation_gives_the_fallback(pkg, monkeypatch):
    real_parse = ast.parse

    def parse(text, *args, **kwargs):
        tree = real_parse(text, *args, **kwargs)
        annotation = ast.Name(id="y")
        for _ in range(20000):
            annotation = ast.Attribute(value=annotation, attr="x")
        tree.body[0].args.args[0].annotation = annotation
        return tree

    monkeypatch.setattr(ast, "parse", parse)
    assert resolve(write(pkg, "pkg/m.py", "def run(a): ...\n")) == fallback(pkg)


def test_resolve_checks_argument_types(pkg):
    with pytest.raises(TypeError, match="argument 'method'"):
        _native.resolve_imports(str(pkg / "m.py"), None)
