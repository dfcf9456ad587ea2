"""The job payload: one method of one file with its context."""
import ast
import json
import subprocess
import sys
import types

import pytest

import ovra_python
from ovra_analyze import _hooks, _native

PAYLOAD_KEYS = [
    "analysis", "dependencies", "enhanced_imports", "file_path", "import_instructions", "import_names",
    "machine_info", "method", "method_source", "module_analysis", "project_directory", "user_config",
]

FRAMEWORK_IMPORTS = ["import unittest", "from unittest.mock import Mock, patch, MagicMock", "import pytest"]

STORE = """\
import os
from typing import List

LIMIT: int = 3


class Repo:
    @property
    def size(self):
        return 0

    def save(self, item: List[int]) -> None:
        # keep it
        os.sync()

        return None
# trailing comment at the top level
    # indented comment

def helper():
    pass
"""


def payload(path, method, user_config=None, dependency_content=None, dependency_filename=None):
    return json.loads(_hooks.job_payload(path, method, user_config, dependency_content, dependency_filename))


def instructions(path, resolution, method, record=None):
    if record is None:
        record = ovra_python.analyze_python_file(path)
    return json.loads(_hooks.import_instructions(resolution, method, record, path))


@pytest.fixture
def store(write_file):
    return write_file("store.py", STORE)


def test_payload_members(store):
    text = _hooks.job_payload(store, "save", None, None, None)
    result = json.loads(text)
    assert list(result) == PAYLOAD_KEYS
    assert result["file_path"] == store
    assert result["method"] == "save"
    assert result["import_names"] == []
    assert result["dependencies"] == {}
    assert result["analysis"] == json.loads(_native.to_json(ovra_python.analyze_specific_method(store, "save")))
    assert result["analysis"]["method_metadata"]["class_name"] == "Repo"
    assert set(result["machine_info"]) == set(ovra_python.get_machine_info())
    assert result["module_analysis"] == {
        "import_dependencies": {
            "circular_imports": [], "conditional_imports": [], "dynamic_imports": [], "import_quality_score": 100,
            "problematic_imports": 0, "total_imports": 2, "unused_imports": []},
        "module_quality": {
            "excessive_imports": False, "organization_score": 100, "total_constants": 1, "total_imports": 2},
    }
    # The import instructions follow from the resolution that the payload carries.
    record = ovra_python.analyze_python_file(store)
    assert result["import_instructions"] == json.loads(
        _hooks.import_instructions(result["enhanced_imports"], "save", record, store))
    # Compact, with every object's keys in byte order.
    assert text == json.dumps(result, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


@pytest.mark.parametrize("method,source", [
    # Blank and comment lines up to the next statement at the same depth belong to it.
    ("save", "    def save(self, item: List[int]) -> None:\n        # keep it\n        os.sync()\n\n"
             "        return None\n# trailing comment at the top level\n    # indented comment\n"),
    # From the def line: decorators are not part of it.
    ("size", "    def size(self):\n        return 0\n"),
    ("helper", "def helper():\n    pass"),
])
def test_method_source(store, method, source):
    assert payload(store, method)["method_source"] == source


@pytest.mark.parametrize("code,method,source", [
    # Depth first, through functions and classes: the first definition of the name.
    ("def outer():\n    def inner():\n        return 1\n    return inner\n\n\ndef inner():\n    return 2\n", "inner",
     "    def inner():\n        return 1"),
    ("class A:\n    class B:\n        async def run(self):\n            pass\n    def run(self):\n        pass\nx = 1\n",
     "run", "        async def run(self):\n            pass"),
    ("def run():\n    return 1\n\n\nclass K:\n    def run(self):\n        return 2\n", "run",
     "def run():\n    return 1\n\n"),
    # A qualified name: that class's method (the last definitions, as the analysis keeps them).
    ("def run():\n    return 1\n\n\nclass K:\n    def run(self):\n        return 2\n", "K.run",
     "    def run(self):\n        return 2"),
    ("class K:\n    def run(self):\n        return 1\n    def run(self):\n        return 2\nclass K:\n"
     "    def run(self):\n        return 3\n", "K.run", "    def run(self):\n        return 3"),
    ("def f():\r\n    pass\r\nx = 1\r\n", "f", "def f():\r\n    pass\r"),
])
def test_method_source_cases(write_file, code, method, source):
    assert payload(write_file("m.py", code), method)["method_source"] == source


@pytest.mark.parametrize("name,code,method,error", [
    ("absent.py", None, "run", "Failed to read file: No such file or directory (os error 2)"),
    ("bad.py", "def run(:\n", "run", "Parse error: SyntaxError: "),
    ("m.py", "def run():\n    pass\n", "missing", "Method 'missing' not found in file"),
    # Only what analyze_specific_method finds is a method of the file.
    ("m.py", "if True:\n    def hidden():\n        pass\n", "hidden", "Method 'hidden' not found in file"),
    ("m.py", "def outer():\n    def inner():\n        pass\n", "inner", "Method 'inner' not found in file"),
    # A dotted name never matches a plain one.
    ("m.py", "def run():\n    pass\nclass K:\n    def go(self):\n        pass\n", "K.run",
     "Method 'K.run' not found in file"),
    ("m.py", "class K:\n    class L:\n        def go(self):\n            pass\n", "K.L.go",
     "Method 'K.L.go' not found in file"),
])
def test_no_payload_without_the_method(tmp_path, name, code, method, error):
    if code is not None:
        (tmp_path / name).write_text(code)
    result = payload(str(tmp_path / name), method)
    assert list(result) == ["error", "success"]
    assert result["success"] is False
    assert result["error"].startswith(error)


def test_many_imports_lower_the_organization_score(write_file):
    code = "".join(f"import m{i}\n" for i in range(31)) + "def run():\n    pass\n"
    quality = payload(write_file("m.py", code), "run")["module_analysis"]["module_quality"]
    assert quality == {"excessive_imports": True, "organization_score": 80, "total_constants": 0,
                       "total_imports": 31}


def test_one_read_and_parse_per_submission(write_file, monkeypatch):
    """Every member describes the same version of a file that changes while the payload is built."""
    path = write_file("m.py", "import os\n\ndef run():\n    return 1\n")
    real_parse = ast.parse
    calls = []

    def parse(text, *args, **kwargs):
        calls.append(text)
        tree = real_parse(text, *args, **kwargs)
        with open(path, "w") as f:
            f.write("import os\nimport sys\n\ndef run():\n    return 2\n")
        return tree

    monkeypatch.setattr(ast, "parse", parse)
    result = payload(path, "run")
    assert len(calls) == 1
    assert result["analysis"]["metadata"]["original_code"] == calls[0]
    assert result["method_source"] == "def run():\n    return 1"
    assert result["module_analysis"]["module_quality"]["total_imports"] == 1


def test_user_config(store):
    context = payload(store, "save")["user_config"]["import_context"]
    assert isinstance(context, dict) and "is_test_file" in context
    assert payload(store, "save", None)["user_config"] == {"import_context": context}
    assert payload(store, "save", {"import_context": 1})["user_config"] == {"import_context": 1}
    assert payload(store, "save", {"b": (1, 2)})["user_config"] == {"b": [1, 2], "import_context": context}
    assert payload(store, "save", [1, 2])["user_config"] == [1, 2]
    assert payload(store, "save", "text")["user_config"] == "text"
    assert payload(store, "save", {"k\udc80": "v\ud800"})["user_config"] == {
        "k\ufffd": "v\ufffd", "import_context": context}


@pytest.fixture
def cli_module(monkeypatch):
    """Installs a stand-in for the client package's command line module."""
    def install(**functions):
        module = types.ModuleType("ovra_python.cli")
        for name, function in functions.items():
            setattr(module, name, function)
        monkeypatch.setitem(sys.modules, "ovra_python.cli", module)
    return install


def fail():
    raise RuntimeError("broken")


@pytest.mark.parametrize("functions,extra", [
    ({}, {}),
    (dict(get_dependency_content=lambda: "flask==3\n", detect_databases=lambda: ["postgres", "redis"],
          detect_framework=lambda: "flask"),
     {"full_dependency_content": "flask==3\n", "detected_databases": ["postgres", "redis"],
      "detected_framework": "flask"}),
    (dict(get_dependency_content=fail, detect_databases=fail, detect_framework=fail), {}),
    (dict(get_dependency_content=lambda: b"x", detect_databases=lambda: "postgres", detect_framework=lambda: None),
     {}),
    (dict(detect_databases=lambda: ("mysql",)), {"detected_databases": ["mysql"]}),
    (dict(detect_databases=lambda: ["mysql", 1]), {}),
    (dict(detect_databases=lambda: []), {"detected_databases": []}),
])
def test_dependencies(store, cli_module, functions, extra):
    cli_module(**functions)
    result = payload(store, "save", None, "flask\n", "requirements.txt")
    assert result["dependencies"] == {"content": "flask\n", "filename": "requirements.txt", **extra}


def test_dependencies_without_the_command_line_module(store, monkeypatch):
    monkeypatch.delitem(sys.modules, "ovra_python.cli", raising=False)
    assert payload(store, "save", None, "flask\n", None)["dependencies"] == {"content": "flask\n"}


CLASS_AND_FUNCTION = """\
class Repo:
    def save(self):
        pass

def load():
    pass
"""


TWO_SAVES = CLASS_AND_FUNCTION + "\ndef save():\n    pass\n"


@pytest.fixture
def package_store(make_tree, tmp_path):
    """pkg/store.py under a project root; writes the given source."""
    def make(source=CLASS_AND_FUNCTION):
        make_tree({"proj/pyproject.toml": "", "proj/pkg/__init__.py": "", "proj/pkg/store.py": source})
        return str(tmp_path / "proj" / "pkg" / "store.py")
    return make


@pytest.mark.parametrize("source,method,exact", [
    # The class of a method, the function itself, each from its own module.
    (CLASS_AND_FUNCTION, "save", ["from pkg.store import Repo", "import pkg.store"]),
    (CLASS_AND_FUNCTION, "Repo.save", ["from pkg.store import Repo", "import pkg.store"]),
    (CLASS_AND_FUNCTION, "load", ["from pkg.store import load", "import pkg.store"]),
    (CLASS_AND_FUNCTION, "absent", ["import pkg.store"]),
    # As analyze_specific_method picks: a plain name is the function first.
    (TWO_SAVES, "save", ["from pkg.store import save", "import pkg.store"]),
    (TWO_SAVES, "Repo.save", ["from pkg.store import Repo", "import pkg.store"]),
])
def test_exact_imports(package_store, source, method, exact):
    resolution = {"file_package_path": "pkg", "method_required_imports": ["from pkg.store import save", "", "x"]}
    result = instructions(package_store(source), resolution, method)
    assert result["exact_imports"] == exact
    assert result["target_module"] == "pkg"
    assert result["target_method"] == method.rpartition(".")[2]


def test_import_instructions_text(package_store):
    resolution = {"file_package_path": "pkg", "method_required_imports": [],
                  "external_modules": ["requests", "numpy", "json", "requests"]}
    result = instructions(package_store(), resolution, "load")
    frameworks = FRAMEWORK_IMPORTS + ["import requests", "import json"]
    assert result["test_framework_imports"] == frameworks
    assert result["import_template"] == (
        "# Test framework imports\n" + "".join(line + "\n" for line in frameworks)
        + "\n# Application imports\nfrom pkg.store import load\nimport pkg.store\n\n# Your test class goes here\n")
    assert result["instructions"] == {
        "primary": "Use EXACTLY these import statements at the top of your test file",
        "secondary": "Do not modify or guess import paths - copy these exactly",
        "template_usage": "Copy the import_template section directly into your test file",
    }


def test_import_template_without_exact_imports(tmp_path):
    # A path with no module name to import it by.
    result = instructions(str(tmp_path / "__init__.py"), {}, "load", {})
    assert result["exact_imports"] == []
    assert result["import_template"] == (
        "# Test framework imports\nimport unittest\nfrom unittest.mock import Mock, patch, MagicMock\n"
        "import pytest\n\n# Application imports\n\n# Your test class goes here\n")


@pytest.mark.parametrize("record", [
    {"classes": []},
    {"classes": {"Repo": 1}},
    {"classes": {1: {"methods": {"save": {}}}}},
    {"classes": {}, "functions": None},
])
def test_malformed_records_raise(package_store, record):
    with pytest.raises(TypeError):
        _hooks.import_instructions({"file_package_path": "pkg"}, "save", record, package_store())


def test_records_without_members_give_the_generic_line(package_store):
    result = instructions(package_store(), {"file_package_path": "pkg"}, "save",
                          {"error": "Failed to read file: x", "success": False})
    assert result["exact_imports"] == ["import pkg.store"]


# Each project: its files, the file and method sent, the exact_imports expected,
# and the directory a test runner puts on sys.path (the import root's parent).
IMPORT_PROJECTS = {
    "flat": ({"p/pyproject.toml": "", "p/mod.py": "def f():\n    return 1\n"},
             "p/mod.py", "f", ["from mod import f", "import mod"], "p"),
    "package": ({"p/pyproject.toml": "", "p/pkg/__init__.py": "", "p/pkg/mod.py": "def f():\n    return 1\n"},
                "p/pkg/mod.py", "f", ["from pkg.mod import f", "import pkg.mod"], "p"),
    "re-export": ({"p/pyproject.toml": "", "p/pkg/__init__.py": "from .mod import f\n",
                   "p/pkg/mod.py": "def f():\n    return 1\n"},
                  "p/pkg/mod.py", "f", ["from pkg.mod import f", "from pkg import f", "import pkg.mod"], "p"),
    "src layout, method": (
        {"p/pyproject.toml": "", "p/src/pkg/__init__.py": "", "p/src/pkg/sub/__init__.py": "",
         "p/src/pkg/sub/mod.py": "class Repo:\n    def find(self):\n        pass\n"},
        "p/src/pkg/sub/mod.py", "find", ["from pkg.sub.mod import Repo", "import pkg.sub.mod"], "p/src"),
    # Passed on through two packages: a star import of a package that imports it.
    "nested re-export": (
        {"p/setup.py": "", "p/pkg/__init__.py": "from .sub import *\n", "p/pkg/sub/__init__.py":
         "from pkg.sub.mod import Repo\n", "p/pkg/sub/mod.py": "class Repo:\n    def find(self):\n        pass\n"},
        "p/pkg/sub/mod.py", "Repo.find",
        ["from pkg.sub.mod import Repo", "from pkg.sub import Repo", "from pkg import Repo", "import pkg.sub.mod"],
        "p"),
    # The package binds the name to something else, or not at run time, or its star import leaves it out.
    "other object": ({"p/pyproject.toml": "", "p/pkg/__init__.py": "from .other import f\n",
                      "p/pkg/other.py": "def f():\n    return 2\n", "p/pkg/mod.py": "def f():\n    return 1\n"},
                     "p/pkg/mod.py", "f", ["from pkg.mod import f", "import pkg.mod"], "p"),
    "rebound": ({"p/pyproject.toml": "", "p/pkg/__init__.py": "from .mod import f\nfrom . import mod as f\n",
                 "p/pkg/mod.py": "def f():\n    return 1\n"},
                "p/pkg/mod.py", "f", ["from pkg.mod import f", "import pkg.mod"], "p"),
    "type checking": ({"p/pyproject.toml": "", "p/pkg/__init__.py":
                       "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from .mod import f\n",
                       "p/pkg/mod.py": "def f():\n    return 1\n"},
                      "p/pkg/mod.py", "f", ["from pkg.mod import f", "import pkg.mod"], "p"),
    "star without it": ({"p/pyproject.toml": "", "p/pkg/__init__.py": "from .mod import *\n",
                         "p/pkg/mod.py": "__all__ = ['g']\ndef f():\n    return 1\ndef g():\n    pass\n"},
                        "p/pkg/mod.py", "f", ["from pkg.mod import f", "import pkg.mod"], "p"),
    "star": ({"p/pyproject.toml": "", "p/pkg/__init__.py": "try:\n    from .mod import *\nexcept ImportError:\n"
              "    pass\n", "p/pkg/mod.py": "def f():\n    return 1\n"},
             "p/pkg/mod.py", "f", ["from pkg.mod import f", "from pkg import f", "import pkg.mod"], "p"),
    "assignment": ({"p/pyproject.toml": "", "p/pkg/__init__.py": "from . import mod\nf = mod.f\n",
                    "p/pkg/mod.py": "def f():\n    return 1\n"},
                   "p/pkg/mod.py", "f", ["from pkg.mod import f", "from pkg import f", "import pkg.mod"], "p"),
    "package itself": ({"p/pyproject.toml": "", "p/pkg/__init__.py": "def f():\n    return 1\n"},
                       "p/pkg/__init__.py", "f", ["from pkg import f", "import pkg"], "p"),
    # What annotations name: the file's own imports (relative ones counted from the import root too, aliases
    # kept), its own classes; no guesses from other libraries for names the file binds itself.
    "src layout, annotations": (
        {"p/pyproject.toml": "", "p/src/pkg/__init__.py": "", "p/src/pkg/models.py": "class User:\n    pass\n",
         "p/src/pkg/mod.py": "import collections.abc as cabc\nfrom .models import User as U\nfrom . import models\n"
                             "class Request:\n    pass\n"
                             "from typing import Annotated, Literal\n"
                             "def f(u: 'U', m: models.User, items: cabc.Sequence[U], *rest: Request,\n"
                             "      mode: Literal['Session'] = 'Session', **k: Annotated[int, 'Response']) -> None:\n"
                             "    return 1\n"},
        "p/src/pkg/mod.py", "f",
        ["from pkg.mod import f", "import pkg.mod", "from pkg import models", "from pkg.mod import Request",
         "from pkg.models import User as U", "from typing import Annotated", "from typing import Literal",
         "import collections.abc as cabc"], "p/src"),
}

# Runs each line in a fresh namespace; a line that names the target must bind it.
RUN_LINES = """\
import importlib, json, sys
root, lines, module, name = json.loads(sys.argv[1])
sys.path.insert(0, root)
target = getattr(importlib.import_module(module), name)
for line in lines:
    scope = {}
    exec(line, scope)
    if line == "import " + module:
        found = scope[module.split(".")[0]]
        for part in module.split(".")[1:] + [name]:
            found = getattr(found, part)
    elif line.endswith(" import " + name):
        found = scope[name]
    else:
        continue
    assert found is target, line
"""


@pytest.mark.parametrize("files,file,method,exact,sys_path", IMPORT_PROJECTS.values(), ids=IMPORT_PROJECTS)
def test_exact_imports_import_the_target(make_tree, tmp_path, neutral_cwd, files, file, method, exact, sys_path):
    make_tree(files)
    p = payload(str(tmp_path / file), method)
    lines = p["import_instructions"]["exact_imports"]
    assert lines == exact
    module = next(line for line in lines if line.startswith("import ")).removeprefix("import ")
    name = lines[0].rpartition(" import ")[2]
    arguments = json.dumps([str(tmp_path / sys_path), lines, module, name])
    run = subprocess.run([sys.executable, "-I", "-c", RUN_LINES, arguments], cwd=tmp_path, capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr


@pytest.mark.parametrize("dependency_content,filename,expected", [
    (None, None, None),
    ("flask==3.0", None, {"content": "flask==3.0"}),
    ("flask==3.0", "requirements.txt", {"content": "flask==3.0", "filename": "requirements.txt"}),
])
def test_project_members_in_a_real_project(make_tree, tmp_path, neutral_cwd, dependency_content, filename, expected):
    make_tree({"proj/pyproject.toml": "", "proj/pkg/__init__.py": "", "proj/pkg/store.py": STORE})
    path = str(tmp_path / "proj" / "pkg" / "store.py")
    p = payload(path, "save", None, dependency_content, filename)
    project = p["project_directory"]
    assert project["root_path"] == str(tmp_path / "proj")
    assert project.get("dependencies") == expected
    assert p["user_config"]["import_context"]["suggested_import_prefix"] == "pkg"
    instructions = p["import_instructions"]
    assert instructions["target_module"] == "pkg"
    assert instructions["exact_imports"] == ["from pkg.store import Repo", "import pkg.store",
                                             "from typing import List"]
    assert "from pkg.store import save" in p["enhanced_imports"]["method_required_imports"]


def test_no_project_root_gives_null(write_file, neutral_cwd):
    # No root marker above the file, and the working directory is no project (see conftest).
    p = payload(write_file("store.py", STORE), "save")
    assert p["project_directory"] is None
    assert p["user_config"]["import_context"] == {"is_test_file": False}


def test_a_file_outside_the_working_directory_uploads_no_listing_of_it(make_tree, tmp_path, monkeypatch):
    # The working directory is a project, but the file lies elsewhere and has no root of its own.
    make_tree({"work/app.py": "", "work/secret_name.py": "", "lib/django/shortcuts.py": STORE})
    monkeypatch.chdir(tmp_path / "work")
    p = payload(str(tmp_path / "lib/django/shortcuts.py"), "save")
    assert p["project_directory"] is None
    assert p["user_config"]["import_context"] == {"is_test_file": False}
    assert "secret_name" not in json.dumps(p)


def test_a_relative_path_keeps_the_import_context(make_tree, tmp_path, monkeypatch):
    make_tree({"proj/pyproject.toml": "", "proj/app/__init__.py": "", "proj/app/views.py": STORE})
    monkeypatch.chdir(tmp_path / "proj")
    p = payload("app/views.py", "save")
    assert p["user_config"]["import_context"] == {
        "is_test_file": False, "project_root": str(tmp_path / "proj"),
        "file_package_path": ["app"], "suggested_import_prefix": "app"}
    assert p["file_path"] == "app/views.py"


def test_a_qualified_method_is_sent_under_its_last_component(store):
    qualified, plain = payload(store, "Repo.save"), payload(store, "save")
    assert qualified["method"] == "save"
    assert qualified["analysis"]["method_metadata"]["class_name"] == "Repo"
    assert qualified["import_instructions"]["target_method"] == "save"
    assert {k: v for k, v in qualified.items() if k != "machine_info"} == \
        {k: v for k, v in plain.items() if k != "machine_info"}


def test_the_machine_fingerprint_is_sent_exactly(store):
    # An unsigned 64-bit number: above 2**63 it must not turn into a double.
    sent = payload(store, "save")["machine_info"]["machine_fingerprint"]
    assert type(sent) is int
    assert sent == ovra_python.get_machine_info()["machine_fingerprint"]
