"""The payload's import facts: unused, conditional, dynamic and circular imports."""
import ast
import json
import zlib

import pytest

import ovra_python
from ovra_analyze import _hooks
from test_upload import Server


def import_dependencies(path, method="run"):
    # A job names a method the file holds; the facts are the module's own.
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if f"def {method}(" not in text:
        with open(path, "a", encoding="utf-8") as f:
            f.write(f"\n\ndef {method}():\n    pass\n")
    payload = json.loads(_hooks.job_payload(str(path), method, None, None, None))
    return payload["module_analysis"]["import_dependencies"]


def facts_of(write_file, code, name="m.py"):
    return import_dependencies(write_file(name, code))


@pytest.fixture
def server(monkeypatch):
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "*")
    s = Server()
    yield s
    s.close()


# A project with a circular pair (a <-> b), a module that a imports only for
# type checking and that imports a back (c: no cycle), a try/except import,
# a dynamic import and one import nothing reads.
PROJECT = {
    "proj/pyproject.toml": """\
        [project]
        dependencies = ["Django>=5", "psycopg2-binary"]
        """,
    "proj/requirements.txt": "redis==5.0  # cache\n-r requirements-dev.txt\n",
    "proj/Pipfile": "[packages]\nflask = \"*\"\n[dev-packages]\npymongo = \"*\"\n",
    "proj/pkg/__init__.py": "",
    "proj/pkg/a.py": """\
        import importlib
        import logging
        from typing import TYPE_CHECKING, Optional

        from . import b

        try:
            import ujson as json
        except ImportError:
            import json

        if TYPE_CHECKING:
            from pkg.c import Thing


        def run(thing: "Thing", other: Optional["Thing"] = None) -> str:
            plugin = importlib.import_module("pkg.plugins.csv")
            return json.dumps([b.VALUE, plugin])
        """,
    "proj/pkg/b.py": """\
        from pkg import a

        VALUE = 1
        """,
    "proj/pkg/c.py": """\
        from .a import run


        class Thing:
            pass
        """,
}


def test_import_facts_and_dependencies_read_back_from_an_upload(server, make_tree, tmp_path, neutral_cwd):
    make_tree(PROJECT)
    path = str(tmp_path / "proj" / "pkg" / "a.py")
    answer = ovra_python.send_async_job_request(server.url, "", None, path, "run", None, "flask\n",
                                                "requirements.txt", None)
    assert answer == {"success": True, "job_id": "abc"}
    payload = json.loads(zlib.decompress(server.requests[0].body))
    assert payload["module_analysis"]["import_dependencies"] == {
        "circular_imports": ["pkg.a -> pkg.b -> pkg.a"],
        "conditional_imports": ["ujson", "json", "pkg.c"],
        "dynamic_imports": ["pkg.plugins.csv"],
        "import_quality_score": 85,
        "problematic_imports": 2,
        "total_imports": 5,
        "unused_imports": ["logging"],
    }
    # The dependency module describes the file's project, not the working directory.
    assert payload["dependencies"] == {
        "content": "flask\n",
        "filename": "requirements.txt",
        "full_dependency_content": "redis==5.0\nDjango>=5\npsycopg2-binary\nflask\npymongo",
        "detected_databases": ["redis", "postgresql", "mongodb"],
        "detected_framework": "django",
    }
    # Once the payload is built, the module describes the working directory again.
    assert ovra_python.cli.get_dependency_content() == ""


@pytest.mark.parametrize("code,unused", [
    ("import os.path\nos.getcwd()\n", []),
    ("import os.path as p\n", ["p"]),
    ("import a.b\nimport a.c\n", ["a"]),
    ("from m import n as x, y\nx()\n", ["y"]),
    ("from __future__ import annotations\nfrom m import *\n", []),
    # A name read anywhere counts, in nested functions and classes too.
    ("import os\nclass K:\n    def f(self):\n        return lambda: os\n", []),
    # Bound twice, listed once.
    ("try:\n    import ujson as json\nexcept ImportError:\n    import json\n", ["json"]),
    ("with ctx():\n    import a\nif x:\n    import b\nelse:\n    import c\nb\n", ["a", "c"]),
    # Imports inside functions are not module-level imports.
    ("def f():\n    import os\n", []),
    # Names __all__ lists are exported.
    ("from m import n, k\n__all__ = ['n']\n__all__ += ('k',)\n", []),
    ("from m import n\n__all__: list = ['n']\n", []),
    ("from m import a, b, c\n__all__ = base.__all__ + ['a'] + ('b',)\n__all__.extend(['c'])\n", []),
    ("from m import n\n__all__ = sorted(['n'])\n", ["n"]),
    ("from m import a, b, c\n__all__ = []\n__all__.append('a')\n__all__.append('b', 'c')\n", ["b", "c"]),
    # String annotations are parsed for the names they read.
    ("from m import A, B, C, D\ndef f(a: 'A', *b: 'list[B]') -> 'C | None':\n    d: ' D ' = 1\n", []),
    ("from m import A\nfrom typing import Optional\nx: Optional['A'] = None\n", []),
    ("from m import A\nx: 'list[\"A\"]'\n", []),
    # Literal holds values and Annotated metadata, not types.
    ("from m import A\nfrom typing import Literal\nx: Literal['A']\n", ["A"]),
    ("from m import A\nfrom typing import Annotated\nx: Annotated[int, 'A']\n", ["A"]),
    # A string that does not parse reads nothing; a plain string is no annotation.
    ("from m import A\nx: 'A['\ny = 'A'\n", ["A"]),
    # Storing to a name is not reading it.
    ("import os\nos = 1\n", ["os"]),
])
def test_unused_imports(write_file, code, unused):
    facts = facts_of(write_file, code)
    assert facts["unused_imports"] == unused
    assert facts["problematic_imports"] == len(unused)
    assert facts["import_quality_score"] == 100 - 5 * len(unused)


def test_a_package_init_has_no_unused_imports(write_file):
    facts = import_dependencies(write_file("__init__.py", "import os\nfrom .m import x\n"))
    assert facts["unused_imports"] == []
    assert facts["import_quality_score"] == 100


def test_the_score_does_not_go_below_zero(write_file):
    facts = facts_of(write_file, "".join(f"import m{i}\n" for i in range(25)))
    assert facts["problematic_imports"] == 25
    assert facts["import_quality_score"] == 0


@pytest.mark.parametrize("code,conditional", [
    ("if x:\n    import a.b, c\n", ["a.b", "c"]),
    ("try:\n    from a import b\nexcept ImportError:\n    from . import b\nelse:\n    from ..m import x\n"
     "finally:\n    import z\n", ["a", ".", "..m", "z"]),
    ("from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from t import T\n", ["t"]),
    ("with ctx():\n    import a\n    if y:\n        import b\n", ["b"]),
    ("import a\ndef f():\n    if x:\n        import b\n", []),
    # Each module once, where it first appears.
    ("try:\n    import a\nexcept ImportError:\n    import b, a\n", ["a", "b"]),
    ("if x:\n    from . import b\nelse:\n    from . import c\n    from .. import d\n", [".", ".."]),
])
def test_conditional_imports(write_file, code, conditional):
    assert facts_of(write_file, code)["conditional_imports"] == conditional


@pytest.mark.parametrize("code,dynamic", [
    ("import importlib\nm = importlib.import_module('a.b')\n", ["a.b"]),
    ("from importlib import import_module\ndef f(name):\n    return import_module(name, 'pkg')\n", ["<dynamic>"]),
    ("x = __import__('os')\ny = __import__(name='sys')\nz = __import__(*names)\n", ["os", "sys", "<dynamic>"]),
    ("class K:\n    def f(self):\n        return [__import__('a'), importlib.import_module(f'{x}')]\n",
     ["a", "<dynamic>"]),
    # Other callees, and calls spelled inside string annotations, import nothing.
    ("lib.import_module('a')\nx: \"__import__('b')\"\n", []),
    # Each name once, where it first appears.
    ("__import__('a')\nimport_module(x)\n__import__('b')\n__import__('a')\nimport_module(y)\n", ["a", "<dynamic>", "b"]),
])
def test_dynamic_imports(write_file, code, dynamic):
    assert facts_of(write_file, code)["dynamic_imports"] == dynamic


@pytest.mark.parametrize("files,path,circular", [
    # Relative, absolute and from-module imports all name the other module.
    ({"pkg/a.py": "from .b import f\n", "pkg/b.py": "import pkg.a\n"}, "pkg/a.py", ["pkg.a -> pkg.b -> pkg.a"]),
    ({"pkg/a.py": "from pkg import b\n", "pkg/b.py": "from .a import g\n"}, "pkg/a.py", ["pkg.a -> pkg.b -> pkg.a"]),
    # Each cycle in the order of the file's imports, once.
    ({"pkg/a.py": "import pkg.c\nfrom . import b\nfrom .b import x\n", "pkg/b.py": "from . import a\n",
      "pkg/c.py": "from pkg.a import y\n"},
     "pkg/a.py", ["pkg.a -> pkg.c -> pkg.a", "pkg.a -> pkg.b -> pkg.a"]),
    # A package and one of its modules.
    ({"pkg/__init__.py": "from .a import f\n", "pkg/a.py": "from pkg import helper\n"},
     "pkg/a.py", ["pkg.a -> pkg -> pkg.a"]),
    ({"pkg/__init__.py": "from . import a\n", "pkg/a.py": "import pkg\n"}, "pkg/__init__.py", ["pkg -> pkg.a -> pkg"]),
    # Type-checking imports do not run, on either side; their else branch does.
    ({"pkg/a.py": "if TYPE_CHECKING:\n    from . import b\n", "pkg/b.py": "from . import a\n"}, "pkg/a.py", []),
    ({"pkg/a.py": "from . import b\n", "pkg/b.py": "if typing.TYPE_CHECKING:\n    from . import a\n"},
     "pkg/a.py", []),
    ({"pkg/a.py": "if TYPE_CHECKING:\n    pass\nelse:\n    from . import b\n", "pkg/b.py": "from . import a\n"},
     "pkg/a.py", ["pkg.a -> pkg.b -> pkg.a"]),
    # Imports inside functions do not run at import time.
    ({"pkg/a.py": "from . import b\n", "pkg/b.py": "def f():\n    from . import a\n"}, "pkg/a.py", []),
    # A module that does not parse, or is no file of the project, imports nothing.
    ({"pkg/a.py": "from . import b\n", "pkg/b.py": "from . import a\ndef (:\n"}, "pkg/a.py", []),
    ({"pkg/a.py": "import os\nimport pkg.a\n"}, "pkg/a.py", []),
])
def test_circular_imports(make_tree, tmp_path, files, path, circular):
    make_tree({"setup.py": "", "pkg/__init__.py": "", **files})
    facts = import_dependencies(tmp_path / path)
    assert facts["circular_imports"] == circular
    assert facts["import_quality_score"] == 100 - 10 * len(circular) - 5 * len(facts["unused_imports"])


@pytest.mark.parametrize("error,unused", [(RuntimeError, ["A"]), (KeyboardInterrupt, None)])
def test_failures_parsing_a_string_annotation(write_file, monkeypatch, error, unused):
    """An ordinary failure reads no names from the annotation; an interrupt propagates."""
    path = write_file("m.py", "from m import A\nx: 'A'\n")
    real_parse = ast.parse

    def parse(text, *args, **kwargs):
        if kwargs.get("mode") == "eval":
            raise error("refused")
        return real_parse(text, *args, **kwargs)

    monkeypatch.setattr(ast, "parse", parse)
    if unused is None:
        with pytest.raises(error):
            import_dependencies(path)
    else:
        assert import_dependencies(path)["unused_imports"] == unused
