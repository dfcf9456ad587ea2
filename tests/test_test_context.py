"""analyze_test_context: the patch strings, patterns and import lines are
executed for real (unittest.mock.patch, re.search, exec) on small packages."""
import asyncio
import builtins
import contextlib
import importlib
import inspect
import math
import re
import sys
import textwrap
import uuid
from unittest import mock

import pytest

import ovra_python
from conftest import MIXED_TREE, qualified_names

context = ovra_python.analyze_test_context


@pytest.fixture
def module_file(make_tree, tmp_path):
    """Writes `source` as pkg/mod.py of a package (pkg/__init__.py beside it)
    and returns its path."""

    def make(source, name="pkg/mod.py", extra=None):
        files = {"pkg/__init__.py": "", name: source}
        files.update(extra or {})
        make_tree(files)
        return str(tmp_path / name)

    return make


def of(path, method):
    record = context(path, method)
    assert record["success"] is True, record
    return record


def targets_by_expression(record):
    return {t["expression"]: t for t in record["mock_targets"]}


# ---------------------------------------------------------------- patch strings, executed

# A stand-in external library and a package whose functions reach it in every
# way the binding table names. Every real callee refuses to run.
LIBRARY = {
    "extlib/__init__.py": """\
        def get(url):
            raise AssertionError("the real extlib.get ran")

        def loads(text):
            raise AssertionError("the real extlib.loads ran")


        class Base:
            def recv(self):
                raise AssertionError("the real Base.recv ran")
        """,
    "extlib/sub.py": """\
        def fetch():
            raise AssertionError("the real extlib.sub.fetch ran")
        """,
    "{pkg}/__init__.py": "",
    "{pkg}/helpers.py": """\
        def load():
            raise AssertionError("the real helpers.load ran")
        """,
    "{pkg}/mod.py": """\
        import enum
        import http.client
        import itertools
        import os
        import sys
        import extlib
        import extlib.sub
        from extlib import get as g
        from datetime import datetime
        from {pkg} import helpers
        from . import helpers as relative_helpers
        try:
            import extlib_missing as json
        except ImportError:
            import extlib as json


        def helper():
            raise AssertionError("the real helper ran")


        class Store:
            @classmethod
            def load(cls):
                raise AssertionError("the real Store.load ran")


        def module_import(url):
            return extlib.get(url)


        def dotted_module_import():
            return extlib.sub.fetch()


        def name_import(url):
            return g(url)


        def immutable_type():
            return datetime.now()


        def project_module():
            return helpers.load()


        def relative_module():
            return relative_helpers.load()


        def local_imports(url):
            import extlib
            from datetime import datetime
            from extlib import loads
            extlib.get(url)
            loads(url)
            return datetime.now()


        def module_defs():
            helper()
            return Store.load()


        def builtin(path):
            with open(path) as f:
                return f.read()


        def conditional(text):
            return json.loads(text)


        async def asynchronous(url):
            import extlib
            return g(url), extlib.get(url)


        class Repo:
            def helper(self):
                raise AssertionError("the real Repo.helper ran")

            def save(self):
                return self.helper()


        def immutable_values(name):
            return (sys.modules.get(name), sys.path.insert(0, name), itertools.chain.from_iterable(name),
                    os.sep.join(name), http.client.responses.get(name))


        class Color(enum.Enum):
            RED = 1


        class Plain:
            def __init__(self):
                raise AssertionError("the real Plain.__init__ ran")


        class Registry:
            pass


        def dunders(obj):
            return (Color.__members__.items(), Registry.__subclasses__(), Plain.__init__(obj), dict.__repr__(obj))


        def dynamic_import(name):
            return __import__(name)


        class Conn(extlib.Base):
            def send(self):
                return self.recv()


        class Worker:
            def __autoset(self):
                raise AssertionError("the real Worker.__autoset ran")

            def start(self):
                return self.__autoset()
        """,
}

PATCHED_FUNCTIONS = [
    ("module_import", ("u",), {"extlib.get": "module_import"}),
    ("dotted_module_import", (), {"extlib.sub.fetch": "module_import"}),
    ("name_import", ("u",), {"g": "name_import"}),
    ("immutable_type", (), {"datetime.now": "name_import"}),
    ("project_module", (), {"helpers.load": "name_import"}),
    ("relative_module", (), {"relative_helpers.load": "name_import"}),
    ("local_imports", ("u",), {"extlib.get": "local_import", "loads": "local_import",
                              "datetime.now": "local_import"}),
    ("module_defs", (), {"helper": "module_def", "Store.load": "module_def"}),
    ("builtin", ("/nonexistent/file",), {"open": "builtin"}),
    ("conditional", ("{}",), {"json.loads": "conditional"}),
    ("asynchronous", ("u",), {"g": "name_import", "extlib.get": "local_import"}),
    ("Repo.save", None, {"self.helper": "self_method"}),
    ("immutable_values", ("n",), {"sys.modules.get": "module_import", "sys.path.insert": "module_import",
                                  "itertools.chain.from_iterable": "module_import", "os.sep.join": "module_import",
                                  "http.client.responses.get": "module_import"}),
    ("dunders", (object(),), {"Color.__members__.items": "module_def", "Registry.__subclasses__": "module_def",
                              "Plain.__init__": "module_def", "dict.__repr__": "builtin"}),
    ("dynamic_import", ("n",), {"__import__": "builtin"}),
    ("Conn.send", None, {"self.recv": "self_method"}),
    ("Worker.start", None, {"self.__autoset": "self_method"}),
]


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    """The library and a package of a name of its own on sys.path; yields the
    package name and the path of its module."""
    root = tmp_path_factory.mktemp("patched")
    pkg = "ctx_" + uuid.uuid4().hex[:8]
    for name, text in LIBRARY.items():
        path = root / name.format(pkg=pkg)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text.replace("{pkg}", pkg)), encoding="utf-8")
    sys.path.insert(0, str(root))
    try:
        yield pkg, str(root / pkg / "mod.py")
    finally:
        sys.path.remove(str(root))
        for name in [n for n in sys.modules if n == pkg or n.startswith((pkg + ".", "extlib"))]:
            del sys.modules[name]


def mock_called(patched, configure):
    """The mock that receives the call: the patched object itself, or the
    attribute the configure path names."""
    target = patched
    for part in (configure or "").split(".")[:-1] if configure else []:
        target = getattr(target, part)
    return target


def patcher(target):
    """unittest.mock.patch of a mock target, with its `new` and `create`."""
    keywords = {"create": target["create"]}
    if target["new"] is not None:
        keywords["new"] = eval(target["new"], {"MagicMock": mock.MagicMock})
    return mock.patch(target["patch"], **keywords)


@pytest.mark.parametrize("method,args,expected", PATCHED_FUNCTIONS, ids=[p[0] for p in PATCHED_FUNCTIONS])
def test_every_patch_reaches_the_call_and_the_real_callee_never_runs(library, method, args, expected):
    pkg, path = library
    record = of(path, method)
    targets = targets_by_expression(record)
    assert {e: t["binding"] for e, t in targets.items() if e in expected} == expected
    module = importlib.import_module(pkg + ".mod")
    sentinel = object()
    with contextlib.ExitStack() as stack:
        mocks, patched_by = {}, {}
        for expression in expected:
            target = targets[expression]
            assert target["patch"] is not None
            # Targets that patch the same name share one patch, each configuring its own path.
            if target["patch"] not in patched_by:
                patched_by[target["patch"]] = stack.enter_context(patcher(target))
            patched = patched_by[target["patch"]]
            if target["configure"]:
                owner = patched
                *path_parts, last = target["configure"].split(".")
                for part in path_parts:
                    owner = getattr(owner, part)
                setattr(owner, last, sentinel)
            elif method != "builtin":  # open() must give a context manager: the mock's own
                patched.return_value = sentinel
            mocks[expression] = mock_called(patched, target["configure"])
        if "." in method:
            owner, name = method.split(".")
            result = getattr(getattr(module, owner)(), name)()
        else:
            result = getattr(module, method)(*args)
            if inspect.iscoroutine(result):
                result = asyncio.run(result)
    for expression, called in mocks.items():
        assert called.called, expression
    if method != "builtin":
        assert all(r is sentinel for r in (result if isinstance(result, tuple) else (result,)))
    # A method patched on the class that inherits it is taken away again.
    assert "recv" not in vars(module.Conn)


def test_patch_and_configure_follow_the_table(library):
    pkg, path = library
    rows = {
        ("module_import", "extlib.get"): ("extlib.get", "extlib.get", None),
        ("dotted_module_import", "extlib.sub.fetch"): ("extlib.sub.fetch", "extlib.sub.fetch", None),
        ("name_import", "g"): ("extlib.get", f"{pkg}.mod.g", None),
        ("immutable_type", "datetime.now"): ("datetime.datetime.now", f"{pkg}.mod.datetime", "now.return_value"),
        ("project_module", "helpers.load"): (f"{pkg}.helpers.load", f"{pkg}.helpers.load", None),
        ("local_imports", "extlib.get"): ("extlib.get", "extlib.get", None),
        ("local_imports", "loads"): ("extlib.loads", "extlib.loads", None),
        ("local_imports", "datetime.now"): ("datetime.datetime.now", "datetime.datetime", "now.return_value"),
        ("module_defs", "helper"): (f"{pkg}.mod.helper", f"{pkg}.mod.helper", None),
        ("module_defs", "Store.load"): (f"{pkg}.mod.Store.load", f"{pkg}.mod.Store", "load.return_value"),
        ("builtin", "open"): ("open", f"{pkg}.mod.open", None),
        ("conditional", "json.loads"): ("extlib_missing.loads", f"{pkg}.mod.json", "loads.return_value"),
        ("Repo.save", "self.helper"): (f"{pkg}.mod.Repo.helper", f"{pkg}.mod.Repo.helper", None),
        # Values and types whose attributes cannot be set: the name the module looks up, or the type.
        ("immutable_values", "sys.modules.get"): ("sys.modules.get", f"{pkg}.mod.sys", "modules.get.return_value"),
        ("immutable_values", "itertools.chain.from_iterable"):
            ("itertools.chain.from_iterable", f"{pkg}.mod.itertools", "chain.from_iterable.return_value"),
        ("immutable_values", "os.sep.join"): ("os.sep.join", f"{pkg}.mod.os", "sep.join.return_value"),
        ("dunders", "Plain.__init__"): (f"{pkg}.mod.Plain.__init__", f"{pkg}.mod.Plain.__init__", None),
        ("Conn.send", "self.recv"): (f"{pkg}.mod.Conn.recv", f"{pkg}.mod.Conn.recv", None),
        ("Worker.start", "self.__autoset"):
            (f"{pkg}.mod.Worker._Worker__autoset", f"{pkg}.mod.Worker._Worker__autoset", None),
    }
    for (method, expression), (resolved, patch, configure) in rows.items():
        t = targets_by_expression(of(path, method))[expression]
        assert (t["resolved"], t["patch"], t["configure"]) == (resolved, patch, configure), (method, expression)
    news = {(m, e): t["new"] for m in ("dunders", "dynamic_import", "module_import")
            for e, t in targets_by_expression(of(path, m)).items()}
    assert news == {("dunders", "Color.__members__.items"): "MagicMock(__members__=MagicMock())",
                    ("dunders", "Registry.__subclasses__"): "MagicMock(__subclasses__=MagicMock())",
                    ("dunders", "Plain.__init__"): None,
                    ("dunders", "dict.__repr__"): "MagicMock(__repr__=MagicMock())",
                    ("dynamic_import", "__import__"): None,
                    ("module_import", "extlib.get"): None}
    assert [t["create"] for t in of(path, "dynamic_import")["mock_targets"]] == [True]
    assert all(t["create"] is False for m in ("module_import", "builtin", "dunders")
               for t in of(path, m)["mock_targets"])


def test_target_imports_reach_the_target(library):
    pkg, path = library
    for method, name in [("module_import", "module_import"), ("Repo.save", "Repo")]:
        target = of(path, method)["target"]
        assert target["module"] == pkg + ".mod"
        namespace = {}
        for line in target["imports"]:
            exec(line, namespace)
        assert namespace[name] is getattr(importlib.import_module(pkg + ".mod"), name)


def test_context_local_proxies_are_patched_with_a_mock_given_as_new(module_file, tmp_path, monkeypatch):
    pytest.importorskip("flask")
    path = module_file("""\
        import flask
        from flask import g, request
        from werkzeug.local import LocalProxy

        tenant = LocalProxy(lambda: flask.g.tenant)


        def handler():
            from flask import session
            return (request.args.get("q"), g.user.name.upper(), flask.current_app.config.get("K"),
                    tenant.lookup(), session.get("id"))
        """, name="webpkg/views.py", extra={"webpkg/__init__.py": ""})
    monkeypatch.syspath_prepend(str(tmp_path))
    targets = of(path, "handler")["mock_targets"]
    assert [(t["expression"], t["patch"], t["configure"], t["new"]) for t in targets] == [
        ("request.args.get", "webpkg.views.request", "args.get.return_value", "MagicMock()"),
        ("g.user.name.upper", "webpkg.views.g", "user.name.upper.return_value", "MagicMock()"),
        ("flask.current_app.config.get", "flask.current_app", "config.get.return_value", "MagicMock()"),
        ("tenant.lookup", "webpkg.views.tenant", "lookup.return_value", "MagicMock()"),
        ("session.get", "flask.session", "get.return_value", "MagicMock()"),
    ]
    module = importlib.import_module("webpkg.views")
    try:
        # Without `new` the patch inspects the proxy, which fails outside a request.
        with pytest.raises(RuntimeError, match="outside of"):
            mock.patch(targets[0]["patch"]).start()
        sentinel = object()
        with contextlib.ExitStack() as stack:
            for t in targets:
                owner = stack.enter_context(patcher(t))
                *parts, last = t["configure"].split(".")
                for part in parts:
                    owner = getattr(owner, part)
                setattr(owner, last, sentinel)
            assert module.handler() == (sentinel,) * 5
    finally:
        mock.patch.stopall()
        del sys.modules["webpkg.views"], sys.modules["webpkg"]


# ---------------------------------------------------------------- target and lookup

def test_target_record(module_file, tmp_path):
    path = module_file("""\
        def index(request):
            return 1

        class Repo:
            async def save(self, item):
                return item

        class Other:
            def index(self):
                pass
        """)
    assert of(path, "Repo.save")["target"] == {
        "module": "pkg.mod", "qualname": "Repo.save", "line": 5, "is_async": True, "is_method": True,
        "imports": ["from pkg.mod import Repo"]}
    # A function comes first, as analyze_specific_method picks it; Class.name reaches the method.
    assert of(path, "index")["target"]["qualname"] == "index"
    assert of(path, "Other.index")["target"]["qualname"] == "Other.index"
    assert of(path, "save")["target"]["qualname"] == "Repo.save"
    assert list(of(path, "index")) == ["success", "target", "mock_targets", "side_effects", "nondeterminism",
                                       "raises", "input_values", "import_time_effects", "routes",
                                       "routes_truncated", "fixtures", "existing_tests", "suggested_test_path"]


FACTORY = """\
    def create_app(config=None):
        app = object()
        if config:
            def hello():
                return "Hello"
        class View:
            async def get(self):
                def inner():
                    pass
        return app

    def hello():
        pass
    """


def code_named(code, qualname):
    """The code object of that qualified name, compiled as Python compiles it."""
    for const in code.co_consts:
        if inspect.iscode(const):
            if const.co_qualname == qualname:
                return const
            if found := code_named(const, qualname):
                return found
    return None


@pytest.mark.parametrize("name,qualname,is_method", [
    ("create_app.hello", "create_app.<locals>.hello", False),
    ("create_app.View.get", "create_app.<locals>.View.get", True),
    ("create_app.View.get.inner", "create_app.<locals>.View.get.<locals>.inner", False),
    ("hello", "hello", False),
])
def test_a_function_defined_in_a_function_by_its_path(module_file, name, qualname, is_method):
    path = module_file(FACTORY)
    target = of(path, name)["target"]
    code = code_named(compile(textwrap.dedent(FACTORY), path, "exec"), qualname)
    assert code is not None
    imported = name.partition(".")[0]
    assert target == {"module": "pkg.mod", "qualname": qualname, "line": code.co_firstlineno,
                      "is_async": bool(code.co_flags & inspect.CO_COROUTINE), "is_method": is_method,
                      "imports": [f"from pkg.mod import {imported}"]}


@pytest.mark.parametrize("name", ["create_app.app", "create_app.View", "create_app.hello.x", "create_app..hello",
                                  "hello.create_app", "create_app."])
def test_paths_that_name_no_function(module_file, name):
    record = context(module_file(FACTORY), name)
    assert record == {"success": False, "error": f"Method '{name}' not found in file"}


def test_the_file_tools_keep_their_lookup(module_file):
    path = module_file(FACTORY)
    assert ovra_python.analyze_specific_method(path, "create_app.hello")["success"] is False


def test_import_root_is_the_highest_package_directory(make_tree, tmp_path):
    make_tree({"outer/app/__init__.py": "", "outer/app/sub/__init__.py": "def f():\n    pass\n",
               "outer/app/sub/views.py": "def f():\n    pass\n", "loose/views.py": "def f():\n    pass\n",
               "outer/app/__init__.py.bak": ""})
    assert of(str(tmp_path / "outer/app/sub/views.py"), "f")["target"]["module"] == "app.sub.views"
    assert of(str(tmp_path / "outer/app/sub/__init__.py"), "f")["target"]["imports"] == ["from app.sub import f"]
    assert of(str(tmp_path / "loose/views.py"), "f")["target"]["imports"] == ["from views import f"]


@pytest.mark.parametrize("files,name,error", [
    ({"a.py": "def f():\n    pass\n"}, "g", "Method 'g' not found in file"),
    ({"a.py": "def f():\n    pass\n"}, "K.f", "Method 'K.f' not found in file"),
    ({"a.py": "class K:\n    pass\n"}, "K.f", "Method 'K.f' not found in file"),
    ({"a.py": "def f(:\n"}, "f", None),
    ({}, "f", "Failed to read file: "),
])
def test_failures_use_the_texts_of_the_file_analysis(make_tree, tmp_path, files, name, error):
    make_tree(files)
    path = str(tmp_path / "a.py")
    record = context(path, name)
    assert list(record) == ["success", "error"] and record["success"] is False
    if error is None:
        assert record["error"] == ovra_python.analyze_python_file(path)["error"]
    else:
        assert record["error"].startswith(error)
        if files:
            assert record["error"] == ovra_python.analyze_specific_method(path, name)["error"] or "." in name


def test_arguments_are_checked_and_paths_are_what_open_takes(make_tree, tmp_path):
    make_tree({"a.py": "def f():\n    pass\n"})
    for path in (tmp_path / "a.py", bytes(tmp_path / "a.py")):
        assert context(path, "f")["target"]["qualname"] == "f"
    with pytest.raises(TypeError, match="argument 'file_path'"):
        context(1.5, "f")
    with pytest.raises(TypeError):
        context("a.py")


# ---------------------------------------------------------------- mock targets

def test_shadowed_and_local_names_give_no_entry(module_file):
    path = module_file("""\
        import requests
        from lib import *

        def f(requests, cb, *args, **kw):
            requests.get("u")
            cb()
            client = make()
            client.fetch()
            for item in args:
                item.close()
            with make() as handle:
                handle.read()
            [x.strip() for x in kw]
            star_name()
            return (y := make()).go()
        """)
    targets = targets_by_expression(of(path, "f"))
    assert set(targets) == {"make", "star_name"}
    assert targets["star_name"]["binding"] == "unknown"
    assert targets["star_name"]["patch"] is None and targets["star_name"]["resolved"] is None


def test_distinct_chains_first_line_and_odd_chains(module_file):
    path = module_file("""\
        import os

        def f(a):
            os.getcwd()
            os.getcwd()
            get_factory()().run()
            a[0].x()
            (lambda: 1)()
            super().save()
            getattr(os, "sep")
            raise ValueError("no")
        """)
    targets = of(path, "f")["mock_targets"]
    assert [(t["expression"], t["line"]) for t in targets] == [
        ("os.getcwd", 4), ("get_factory", 6), ("super", 9), ("getattr", 10)]


@pytest.mark.parametrize("init,inject", [
    ("self.client = client", "ctor_param:client"),
    ("self.client = Client()", "ctor_call:pkg.mod.Client"),
    ("self.client = lib.Client(url)", "ctor_call:lib.Client"),
    ("self.client = Local()", "ctor_call:pkg.mod.Local"),
    ("self.client = dict()", "unknown"),
    ("self.client = client or Client()", "unknown"),
    ("pass", "unknown"),
])
def test_self_attribute_injection(module_file, init, inject):
    path = module_file(f"""\
        import lib
        from lib import Client

        class Local:
            pass

        class Service:
            def __init__(self, client, url):
                {init}

            def run(self):
                return self.client.fetch()
        """)
    t = targets_by_expression(of(path, "Service.run"))["self.client.fetch"]
    assert (t["binding"], t["patch"], t["configure"], t["inject"]) == ("self_attr", None, None, inject)


def test_class_attribute_injection(module_file):
    path = module_file("""\
        class Service:
            client = None

            def run(self):
                return self.client.fetch()
        """)
    assert targets_by_expression(of(path, "Service.run"))["self.client.fetch"]["inject"] == "class_attr"


# ---------------------------------------------------------------- side effects

@pytest.mark.parametrize("imports,body,category,names", [
    ("import requests", "requests.get(u)", "network", ["requests.get"]),
    ("import httpx", "httpx.Client().get(u)", "network", ["httpx.Client", "httpx.Client.get"]),
    ("from urllib.request import urlopen", "urlopen(u)", "network", ["urllib.request.urlopen"]),
    ("import socket", "socket.create_connection(u)", "network", ["socket.create_connection"]),
    ("import boto3", "s3 = boto3.client('s3')\n    s3.put_object(u)", "network",
     ["boto3.client", "boto3.client.put_object"]),
    ("import smtplib", "s = smtplib.SMTP(u)\n    s.send_message(u)", "email",
     ["smtplib.SMTP", "smtplib.SMTP.send_message"]),
    ("import smtplib", "with smtplib.SMTP(u) as s:\n        s.send_message(u)", "email",
     ["smtplib.SMTP", "smtplib.SMTP.send_message"]),
    ("import subprocess, os", "subprocess.run(u)\n    os.system(u)\n    os.popen(u)", "subprocess",
     ["subprocess.run", "os.system", "os.popen"]),
    ("import sqlite3", "c = sqlite3.connect(u)\n    cur = c.cursor()\n    cur.execute(u)", "database",
     ["sqlite3.connect", "sqlite3.connect.cursor", "sqlite3.connect.cursor.execute"]),
    ("from app.models import User", "User.objects.filter(u)", "database", ["app.models.User.objects.filter"]),
    ("import redis", "redis.Redis().get(u)", "database", ["redis.Redis", "redis.Redis.get"]),
    ("import time, asyncio", "time.sleep(1)\n    asyncio.sleep(1)", "sleep", ["time.sleep", "asyncio.sleep"]),
    ("", "open(u)\n    open(u, 'rb')\n    open(u, mode=m)", "filesystem_read", ["open"]),
    ("", "open(u, 'w')", "filesystem_write", ["open"]),
    ("", "open(u, mode='a+')", "filesystem_write", ["open"]),
    ("from pathlib import Path", "p = Path(u)\n    p.read_text()", "filesystem_read", ["pathlib.Path.read_text"]),
    ("from pathlib import Path", "p = Path(u)\n    p.write_bytes(b'')", "filesystem_write",
     ["pathlib.Path.write_bytes"]),
    ("import pathlib", "pathlib.Path(u).parent.read_text()", "filesystem_read", ["pathlib.Path.parent.read_text"]),
    ("import requests", "requests.Session().get(u).json()", "network",
     ["requests.Session", "requests.Session.get", "requests.Session.get.json"]),
    ("import shutil, os", "shutil.copy(u, u)\n    os.remove(u)\n    os.makedirs(u)\n    os.rename(u, u)",
     "filesystem_write", ["shutil.copy", "os.remove", "os.makedirs", "os.rename"]),
])
def test_side_effect_categories(module_file, imports, body, category, names):
    path = module_file(f"{imports}\n\ndef f(u, m):\n    {body}\n    {body}\n")
    effects = of(path, "f")["side_effects"]
    assert effects[category] == names
    assert all(effects[c] == [] for c in effects if c not in (category, "environment"))


def test_a_local_rebound_to_something_else_loses_its_category(module_file):
    path = module_file("""\
        import smtplib

        def f(h, other):
            s = smtplib.SMTP(h)
            s = other
            s.send_message(h)
        """)
    assert of(path, "f")["side_effects"]["email"] == ["smtplib.SMTP"]


def test_environment(module_file):
    path = module_file("""\
        import os
        from os import environ, getenv

        def f(name):
            a = os.environ["A"]
            b = os.environ.get("B", "x")
            c = os.getenv("C", 3)
            d = os.getenv("D")
            e = environ.get("E", name)
            g = getenv("G", default=-1)
            os.environ["SET"] = "1"
            h = os.environ["A"]
            return os.environ[name]
        """)
    assert of(path, "f")["side_effects"]["environment"] == [
        {"name": "A", "required": True},
        {"name": "B", "required": False, "default": "x"},
        {"name": "C", "required": False, "default": 3},
        {"name": "D", "required": False},
        {"name": "E", "required": False},
        {"name": "G", "required": False, "default": -1},
        {"name": None, "expression": "name", "required": True},
    ]


@pytest.mark.parametrize("read,expected", [
    ("os.environ.get(variable_name)", [{"name": None, "expression": "variable_name", "required": False}]),
    ("os.getenv(prefix + '_URL', 'x')",
     [{"name": None, "expression": "prefix + '_URL'", "required": False, "default": "x"}]),
    ("os.environ.get(key=self.variable, default=None)",
     [{"name": None, "expression": "self.variable", "required": False, "default": None}]),
    ("os.environ[f'{prefix}_KEY']", [{"name": None, "expression": "f'{prefix}_KEY'", "required": True}]),
    # One entry per expression; a constant name and a variable of that name are two reads.
    ("os.environ[A], os.getenv(A), os.environ['A']",
     [{"name": None, "expression": "A", "required": True}, {"name": "A", "required": True}]),
    # No name at all, or one that cannot be a str.
    ("os.getenv(*names), os.environ[1:], os.environ.get(3)", []),
])
def test_environment_read_by_a_computed_name(module_file, read, expected):
    path = module_file(f"""\
        import os

        class Config:
            def from_env(self, variable_name, prefix, names, A):
                return {read}
        """)
    assert of(path, "Config.from_env")["side_effects"]["environment"] == expected


def test_import_time_effects(module_file):
    path = module_file("""\
        import os
        import requests

        TOKEN = os.environ["TOKEN"]
        LEVEL = os.getenv("LEVEL", "info")
        HOST = os.getenv("HOST")
        SETTINGS = os.environ.get(HOST)
        LOCALE = os.environ.get(TOKEN, "C")
        requests.get("http://example.invalid")

        class Config:
            data = open("config.ini").read()

        def f():
            requests.post("u")

        if __name__ == "__main__":
            requests.delete("u")
            os.environ["MAIN_ONLY"]
        """)
    effects = of(path, "f")["import_time_effects"]
    assert effects["network"] == ["requests.get"]
    assert effects["filesystem_read"] == ["open"]
    assert effects["environment"] == [{"name": "TOKEN", "required": True}, {"name": "HOST", "required": False},
                                      {"name": None, "expression": "HOST", "required": False}]


# ---------------------------------------------------------------- nondeterminism

@pytest.mark.parametrize("imports,body,expected", [
    ("import time", "time.time(); time.monotonic(); time.perf_counter(); time.time_ns()",
     [("clock", "time.time"), ("clock", "time.monotonic"), ("clock", "time.perf_counter"),
      ("clock", "time.time_ns")]),
    ("import datetime", "datetime.datetime.now(); datetime.date.today()",
     [("clock", "datetime.datetime.now"), ("clock", "datetime.date.today")]),
    ("from datetime import datetime, date", "datetime.utcnow(); date.today()",
     [("clock", "datetime.utcnow"), ("clock", "date.today")]),
    ("from django.utils import timezone", "timezone.now()", [("clock", "timezone.now")]),
    ("import random", "random.randint(1, 2); random.Random(); random.Random(4); random.seed(1)",
     [("random", "random.randint"), ("random", "random.Random")]),
    ("import secrets, os", "secrets.token_hex(); os.urandom(8)",
     [("random", "secrets.token_hex"), ("random", "os.urandom")]),
    ("import numpy as np", "np.random.rand(3)", [("random", "np.random.rand")]),
    ("import uuid", "uuid.uuid4(); uuid.uuid1(); uuid.uuid5(x, 'n')",
     [("uuid", "uuid.uuid4"), ("uuid", "uuid.uuid1")]),
    ("import os, glob", "os.listdir(x); sorted(glob.glob(x)); sorted(os.scandir(x))",
     [("order", "os.listdir")]),
    ("from pathlib import Path", "p = Path(x)\n    list(p.iterdir())\n    sorted(p.glob('*'))",
     [("order", "p.iterdir")]),
    ("from pathlib import Path", "Path(x).iterdir()", [("order", "Path(x).iterdir")]),
    ("", "s = set(x)\n    n = len(set(x))\n    for i in set(x): pass",
     [("order", "set")]),
    ("", "','.join(set(x))", [("order", "set")]),
    ("", "id(x); hash(x)", [("identity", "id"), ("identity", "hash")]),
])
def test_nondeterminism(module_file, imports, body, expected):
    path = module_file(f"{imports}\n\ndef f(x):\n    {body}\n")
    entries = of(path, "f")["nondeterminism"]
    assert [(e["kind"], e["expression"]) for e in entries] == expected
    assert all(list(e) == ["kind", "expression", "line", "patch"] for e in entries)


def test_nondeterminism_patches_work(module_file, tmp_path, monkeypatch):
    path = module_file("""\
        import time
        from datetime import datetime

        def stamp():
            return time.time(), datetime.now()
        """, name="clockpkg/mod.py", extra={"clockpkg/__init__.py": ""})
    monkeypatch.syspath_prepend(str(tmp_path))
    entries = of(path, "stamp")["nondeterminism"]
    assert [e["patch"] for e in entries] == ["time.time", "clockpkg.mod.datetime"]
    module = importlib.import_module("clockpkg.mod")
    try:
        with mock.patch("time.time", return_value=1.0), mock.patch("clockpkg.mod.datetime") as dt:
            dt.now.return_value = "now"
            assert module.stamp() == (1.0, "now")
    finally:
        del sys.modules["clockpkg.mod"], sys.modules["clockpkg"]


# ---------------------------------------------------------------- raises

RAISES = """\
    import errors
    from errors import Conflict

    class BalanceError(ValueError):
        pass

    class Overdrawn(BalanceError):
        pass

    def withdraw(balance, amount, items):
        '''Withdraws.'''
        if amount <= 0:
            raise ValueError("amount must be positive")
        elif amount > balance:
            raise Overdrawn(f"balance {balance} < {amount}")
        while items:
            if not items[0]:
                continue
            assert items[0] > 0, "positive items"
        try:
            if amount == 13:
                raise Overdrawn("unlucky")
            raise errors.Timeout
        except BalanceError:
            raise
        except (KeyError, IndexError) as e:
            raise e
        except Exception:
            raise Conflict("x.y (z)")
        try:
            raise KeyboardInterrupt
        except Exception:
            pass
        try:
            raise FileNotFoundError(amount)
        except OSError:
            pass
        raise
    """


def test_raises(module_file):
    entries = of(module_file(RAISES), "withdraw")["raises"]
    summary = [(e["exception"], e["line"], [(g["test"], g["holds"]) for g in e["guard"]], e["message"],
                e["match"], e["propagates"], e["in_handler_for"]) for e in entries]
    positive = ("amount <= 0", False)  # the first if always raises: later code runs when it fails
    assert summary == [
        ("ValueError", 13, [("amount <= 0", True)], "amount must be positive", r"amount\ must\ be\ positive",
         True, []),
        ("pkg.mod.Overdrawn", 15, [positive, ("amount > balance", True)],
         "f'balance {balance} < {amount}'", r"balance\ .*?\ <\ .*?", True, []),
        ("AssertionError", 19, [positive, ("items", True), ("not items[0]", False)], "positive items",
         r"positive\ items", True, []),
        ("pkg.mod.Overdrawn", 22, [positive, ("amount == 13", True)], "unlucky", "unlucky", False, []),
        ("errors.Timeout", 23, [positive, ("amount == 13", False)], None, None, False, []),
        ("pkg.mod.BalanceError", 25, [positive], None, None, True, ["pkg.mod.BalanceError"]),
        (["KeyError", "IndexError"], 27, [positive], None, None, True, ["KeyError", "IndexError"]),
        ("errors.Conflict", 29, [positive], "x.y (z)", re.escape("x.y (z)"), True, ["Exception"]),
        ("KeyboardInterrupt", 31, [positive], None, None, True, []),
        ("FileNotFoundError", 35, [positive], None, None, False, []),
        ("RuntimeError", 38, [positive], None, None, True, []),
    ]


@pytest.mark.parametrize("balance,amount", [(5, 9), (0, 1), (12.5, 100)])
def test_match_finds_the_real_message(module_file, tmp_path, monkeypatch, balance, amount):
    path = module_file(RAISES.replace("import errors\n    from errors import Conflict\n", ""),
                       name="bank/mod.py", extra={"bank/__init__.py": ""})
    entry = of(path, "withdraw")["raises"][1]
    assert entry["match"] == r"balance\ .*?\ <\ .*?"
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module("bank.mod")
    try:
        with pytest.raises(module.Overdrawn) as raised:
            module.withdraw(balance, amount, [])
        assert re.search(entry["match"], str(raised.value))
        with pytest.raises(ValueError) as raised:
            module.withdraw(balance, 0, [])
        assert re.search(of(path, "withdraw")["raises"][0]["match"], str(raised.value))
    finally:
        del sys.modules["bank.mod"], sys.modules["bank"]


RAISE_FORMS = """\
    import sys

    Alias = OSError
    _reraised = (KeyboardInterrupt, SystemExit)

    def make_error(text):
        return ValueError(text)

    class Task:
        def run(self, value, tb, pending):
            if value == 1:
                raise TypeError("bad value").with_traceback(tb)
            if value == 2:
                raise KeyError(f"no {value}").with_traceback(None).with_traceback(tb)
            if value == 3:
                raise self.retry()
            if value == 4:
                raise pending
            error = LookupError(value)
            if value == 5:
                raise error
            if value == 6:
                raise _reraised
            if value == 7:
                raise sys.exc_info()[1]
            if value == 8:
                raise make_error("x")
            if value == 9:
                raise NotImplemented
            if value == 10:
                raise Alias("disk")
            if value == 11:
                raise (KeyError if tb else IndexError)(value)
            raise self.retry().with_traceback(tb)

        def retry(self):
            return RuntimeError("again")
    """


def test_raised_expressions_that_name_no_class(module_file, tmp_path, monkeypatch):
    path = module_file(RAISE_FORMS, name="tasks/mod.py", extra={"tasks/__init__.py": ""})
    entries = of(path, "Task.run")["raises"]
    assert [(e["exception"], e["message"], e["match"]) for e in entries] == [
        ("TypeError", "bad value", r"bad\ value"),
        ("KeyError", "f'no {value}'", r"no\ .*?"),
        (None, "self.retry()", None),
        (None, "pending", None),
        (None, "error", None),
        (None, "_reraised", None),
        (None, "sys.exc_info()[1]", None),
        (None, "make_error('x')", None),
        (None, "NotImplemented", None),
        ("tasks.mod.Alias", "disk", "disk"),
        (None, "(KeyError if tb else IndexError)(value)", None),
        (None, "self.retry().with_traceback(tb)", None),
    ]
    # What is named imports to the exception the call really raises.
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module("tasks.mod")
    try:
        for value, entry in [(1, entries[0]), (2, entries[1]), (10, entries[9])]:
            owner, _, name = entry["exception"].rpartition(".")
            expected = getattr(importlib.import_module(owner) if owner else builtins, name)
            with pytest.raises(expected) as raised:
                module.Task().run(value, None, None)
            assert type(raised.value) is expected
            assert re.search(entry["match"], str(raised.value))
    finally:
        del sys.modules["tasks.mod"], sys.modules["tasks"]


def test_a_raised_factory_call_names_no_class(module_file):
    path = module_file("""\
        from tasks.errors import Failure, failure, Alias
        from tasks import errors

        class Local(Exception):
            @classmethod
            def make(cls):
                return cls()

        def f(x):
            if x == 1:
                raise Failure.from_code(1)
            if x == 2:
                raise failure(2)
            if x == 3:
                raise errors.failure(3)
            if x == 4:
                raise Failure(4)
            if x == 5:
                raise Alias(5)
            if x == 6:
                raise Local.make()
            raise errors.Failure(7)
        """, name="tasks/mod.py", extra={"tasks/__init__.py": "", "tasks/errors.py": """\
        class Failure(Exception):
            @classmethod
            def from_code(cls, code):
                return cls(code)

        def failure(code):
            return Failure(code)

        Alias = Failure
        """})
    assert [(e["exception"], e["message"]) for e in of(path, "f")["raises"]] == [
        (None, "Failure.from_code(1)"),
        (None, "failure(2)"),
        (None, "errors.failure(3)"),
        ("tasks.errors.Failure", None),
        ("tasks.errors.Alias", None),
        (None, "Local.make()"),
        ("tasks.errors.Failure", None),
    ]


def test_an_expression_is_caught_only_by_the_broadest_handlers(module_file):
    path = module_file("""\
        def f(pending):
            try:
                raise pending
            except ValueError:
                pass
            try:
                raise pending
            except Exception:
                pass
        """)
    assert [(e["exception"], e["propagates"]) for e in of(path, "f")["raises"]] == [(None, True), (None, False)]


def test_a_reraise_in_a_handler_of_an_expression(module_file):
    path = module_file("""\
        _reraised = (KeyboardInterrupt, SystemExit)

        class Client:
            def f(self, error, call):
                try:
                    call()
                except _reraised:
                    raise
                except error as e:
                    raise e
                except self.abort:
                    raise
                except (KeyError, OSError):
                    raise
        """)
    entries = of(path, "Client.f")["raises"]
    assert [(e["exception"], e["message"], e["in_handler_for"]) for e in entries] == [
        (None, "_reraised", ["pkg.mod._reraised"]),
        (None, "error", ["error"]),
        (None, "self.abort", ["self.abort"]),
        (["KeyError", "OSError"], None, ["KeyError", "OSError"]),
    ]


STAR_ERRORS = {
    "shop/__init__.py": "",
    "shop/errors.py": """\
        class Boom(Exception):
            pass
        """,
    "shop/api.py": "from shop.errors import *\n",
}


@pytest.mark.parametrize("imports,expected", [
    ("from shop.errors import *", "shop.errors.Boom"),
    ("from .errors import *", "shop.errors.Boom"),
    ("from .api import *", "shop.errors.Boom"),  # read on through the star import of shop.api
    ("from json.decoder import *\nfrom .errors import *", "shop.errors.Boom"),  # the last star import that binds it
    ("from .errors import *\nfrom json.decoder import *", "shop.errors.Boom"),
    ("from no_such_module_here import *", "Boom"),
])
def test_a_name_bound_by_a_star_import(module_file, tmp_path, monkeypatch, imports, expected):
    path = module_file(imports + """
def f(x):
    try:
        raise Boom("x")
    except Boom:
        raise
""", name="shop/mod.py", extra=STAR_ERRORS)
    entries = of(path, "f")["raises"]
    assert [(e["exception"], e["in_handler_for"]) for e in entries] == [(expected, []), (expected, [expected])]
    if "." in expected:
        monkeypatch.syspath_prepend(str(tmp_path))
        try:
            owner, _, name = expected.rpartition(".")
            assert issubclass(getattr(importlib.import_module(owner), name), Exception)
        finally:
            for name in [m for m in sys.modules if m == "shop" or m.startswith("shop.")]:
                del sys.modules[name]


def test_a_star_import_of_an_installed_module(module_file):
    path = module_file("""\
        from json.decoder import *

        def f(text):
            raise JSONDecodeError("bad", text, 0)
        """)
    assert of(path, "f")["raises"][0]["exception"] == "json.decoder.JSONDecodeError"


# ---------------------------------------------------------------- input values

def test_constants_skip_the_docstring_and_keep_type_apart(module_file):
    path = module_file("""\
        def f(x):
            "doc"
            y = [1, True, 1.0, 1, -1, "s", None, f"a{x}b", b"raw", "s", -2.5]
            return 7 if x else {"k": 8, "j": 9}
        """)
    assert of(path, "f")["input_values"]["constants"] == [1, True, 1.0, -1, "s", None, -2.5, 7, "k", 8, "j", 9]


@pytest.mark.parametrize("test,expected", [
    ("x > 10", ("x", ">", 10, [9, 10, 11])),
    ("10 > x", ("x", "<", 10, [9, 10, 11])),
    ("x == 3", ("x", "==", 3, [3, 4])),
    ("x != -1", ("x", "!=", -1, [-1, 0])),
    ("len(name) > LIMIT", ("len(name)", ">", 255, [254, 255, 256])),
    ("opts.size >= 0.5", ("opts.size", ">=", 0.5,
                          [math.nextafter(0.5, -math.inf), 0.5, math.nextafter(0.5, math.inf)])),
    ("x['k'] < 0", ("x['k']", "<", 0, [-1, 0, 1])),
    ("x in (1, 5, 3)", ("x", "in", [1, 5, 3], [1, 5, 3, 6])),
    ("name not in ['a', 'b']", ("name", "not in", ["a", "b"], ["a", "b", ""])),
    ("name in {'', 'b'}", ("name", "in", ["", "b"], ["", "b"])),
    ("x is None", ("x", "is", None, [None])),
    ("opts is not None", ("opts", "is not", None, [None])),
    ("name == 'admin'", ("name", "==", "admin", ["admin"])),
])
def test_boundaries(module_file, test, expected):
    path = module_file(f"LIMIT = 255\n\ndef f(x, name, opts):\n    if {test}:\n        return 1\n")
    boundaries = of(path, "f")["input_values"]["boundaries"]
    assert [(b["expression"], b["operator"], b["value"], b["probes"]) for b in boundaries] == [expected]


def test_boundaries_pairs_of_a_chain_and_what_is_left_out(module_file):
    path = module_file("""\
        class K:
          def f(self, x, y):
            local = 3
            if 0 < x <= 10 and local > 2 and self.n > 1 and x > y and x < unknown_name:
                return 1
        """)
    boundaries = of(path, "K.f")["input_values"]["boundaries"]
    assert [(b["expression"], b["operator"], b["value"]) for b in boundaries] == [("x", ">", 0), ("x", "<=", 10)]


# ---------------------------------------------------------------- bad input

def test_a_method_of_ten_thousand_lines(module_file):
    body = "".join(f"    v{i} = requests.get('u{i % 7}') if x > {i} else None\n" for i in range(10_000))
    path = module_file("import requests\n\ndef f(x):\n" + body)
    record = of(path, "f")
    assert record["side_effects"]["network"] == ["requests.get"]
    assert len(record["input_values"]["boundaries"]) == 10_000


CUT_GUARD = {"test": "\u2026", "holds": None}


def test_ten_thousand_lines_of_guard_clauses(module_file):
    # Each raise is guarded by every earlier clause failing: the first 16 are
    # listed, one entry stands for the rest.
    body = "".join(f"    if x == {i}:\n        raise ValueError({i})\n" for i in range(5_000))
    raises = of(module_file("def f(x):\n" + body), "f")["raises"]
    assert len(raises) == 5_000
    failed = [{"test": f"x == {i}", "holds": False} for i in range(16)]
    assert raises[16]["guard"] == failed + [{"test": "x == 16", "holds": True}]
    assert raises[17]["guard"] == failed + [{"test": "x == 17", "holds": True}, CUT_GUARD]
    assert raises[-1]["guard"] == failed + [{"test": "x == 4999", "holds": True}, CUT_GUARD]


def test_a_cut_guard_keeps_the_enclosing_tests(module_file):
    clauses = "".join(f"    if x == {i}:\n        return {i}\n" for i in range(20))
    path = module_file("def f(x, y):\n" + clauses + """\
    if y:
        if x < 0:
            return 0
        while x:
            raise ValueError(x)
    else:
        raise KeyError(y)
""")
    guards = [e["guard"] for e in of(path, "f")["raises"]]
    failed = [{"test": f"x == {i}", "holds": False} for i in range(16)]
    assert guards == [
        failed + [{"test": "y", "holds": True}, {"test": "x", "holds": True}, CUT_GUARD],
        failed + [{"test": "y", "holds": False}, CUT_GUARD],
    ]


@pytest.mark.parametrize("source", [
    "def f(x):\n" + "".join("    " * (i + 1) + f"if x > {i}:\n" for i in range(90)) + "    " * 91 + "raise E\n",
    "def f(x):\n    return " + "(" * 180 + "x" + ")" * 180 + "\n",
    "def f(x):\n    return x" + ".a" * 3000 + "()\n",
    "def f(x):\n    return " + "-" * 3000 + "1\n",
])
def test_deep_nesting_gives_a_record_or_a_clean_error(module_file, source):
    path = module_file(source)
    try:
        record = context(path, "f")
    except RecursionError:
        return
    assert record["success"] in (True, False)


# ---------------------------------------------------------------- the job payload

def test_the_payload_holds_the_context_only_when_asked(server, module_file):
    import json
    import zlib

    from ovra_analyze import _native

    path = module_file("""\
        import requests

        class Repo:
            def save(self, url):
                return requests.post(url)
        """)

    def upload(**keywords):
        answer = ovra_python.send_async_job_request(server.url, "", None, path, "Repo.save", None, None, None, None,
                                                    **keywords)
        assert answer == {"success": True, "job_id": "abc"}
        return zlib.decompress(server.requests[-1].body)

    plain, explicit, with_context = upload(), upload(include_test_context=False), upload(include_test_context=True)
    assert explicit == plain
    expected = json.loads(plain)
    expected["test_context"] = json.loads(_native.to_json(context(path, "Repo.save")))
    assert json.loads(with_context) == expected
    assert expected["test_context"]["mock_targets"][0]["patch"] == "requests.post"
    for wrong in ("yes", 1, None):
        with pytest.raises(TypeError, match="^argument 'include_test_context': "):
            ovra_python.send_async_job_request(server.url, "", None, path, "Repo.save", None, None, None, None,
                                               include_test_context=wrong)
    assert len(server.requests) == 3


def test_text_with_lone_surrogates_passes_through(module_file):
    path = module_file('''\
        import os

        def f(x):
            if x == "\\udc80":
                raise ValueError("bad \\udc80 value")
            return os.environ["K\\udc80"]
        ''')
    record = of(path, "f")
    assert record["raises"][0]["message"] == "bad \udc80 value"
    assert re.search(record["raises"][0]["match"], "bad \udc80 value")
    assert record["side_effects"]["environment"] == [{"name": "K\udc80", "required": True}]
    assert record["input_values"]["boundaries"][0]["value"] == "\udc80"


@pytest.mark.parametrize("kind,attr", [("Call", "func"), ("Raise", "exc"), ("Compare", "ops"), ("If", "test")])
def test_interrupts_propagate_and_unreadable_nodes_raise(module_file, patched_node, kind, attr):
    path = module_file("""\
        def f(x):
            if x > 1:
                raise ValueError(str(x))
        """)

    def interrupt(self):
        raise KeyboardInterrupt

    for getter, raised in [(interrupt, KeyboardInterrupt), (None, Exception)]:
        with patched_node(kind, attr, **({"getter": getter} if getter else {})):
            with pytest.raises(raised):
                context(path, "f")


@pytest.mark.parametrize("statement,call,resolved,patch", [
    ("from . import helpers", "helpers.load()", "pkg.sub.helpers.load", "pkg.sub.mod.helpers"),
    ("from ..helpers import load", "load()", "pkg.helpers.load", "pkg.sub.mod.load"),
    ("from .. import helpers", "helpers.load()", "pkg.helpers.load", "pkg.helpers.load"),
    ("from ...top import load", "load()", "...top.load", "pkg.sub.mod.load"),
    ("import os.path as osp", "osp.join()", "os.path.join", "os.path.join"),
])
def test_relative_and_aliased_imports(make_tree, tmp_path, statement, call, resolved, patch):
    make_tree({"pkg/__init__.py": "", "pkg/helpers.py": "", "pkg/sub/__init__.py": "",
               "pkg/sub/mod.py": f"{statement}\n\ndef f():\n    return {call}\n"})
    [target] = of(str(tmp_path / "pkg/sub/mod.py"), "f")["mock_targets"]
    assert (target["resolved"], target["patch"]) == (resolved, patch)


def test_file_names_that_are_not_utf8_are_fsdecode_texts(server, tmp_path, monkeypatch):
    import json
    import os
    import pathlib
    import subprocess
    import zlib

    from ovra_analyze import _native

    name = b"v\xe9.py"
    with open(os.fsencode(tmp_path) + b"/" + name, "wb") as f:
        f.write(b"def f():\n    return 1\n")
    (tmp_path / "pytest.ini").write_text("")
    monkeypatch.chdir(tmp_path)
    records = [of(given, "f") for given in (name, os.fsdecode(name), pathlib.Path(os.fsdecode(name)))]
    assert records[0] == records[1] == records[2]
    record = records[0]
    assert record["target"]["module"] == "v\udce9"
    assert record["target"]["imports"] == ["from v\udce9 import f"]
    assert os.fsencode(record["suggested_test_path"]) == b"test_v\xe9.py"
    # The upload with the context, and the command line.
    answer = ovra_python.send_async_job_request(server.url, "", None, name, "f", None, None, None, None,
                                                include_test_context=True)
    assert answer == {"success": True, "job_id": "abc"}
    sent = json.loads(zlib.decompress(server.requests[-1].body))
    assert sent["test_context"] == json.loads(_native.to_json(record))
    run = subprocess.run([sys.executable, "-m", "ovra_analyze", "--test-context", "f", name], capture_output=True)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == json.loads(_native.to_ordered_json(record, -1))


# ---------------------------------------------------------------- the contexts of a file's methods

@pytest.mark.usefixtures("neutral_cwd")
@pytest.mark.parametrize("name", [n for n in MIXED_TREE if n.endswith(".py")])
def test_contexts_of_a_file_are_one_context_per_name(make_tree, tmp_path, name):
    make_tree(MIXED_TREE)
    path = str(tmp_path / name)
    names = qualified_names(path)
    alone = {n: context(path, n) for n in names}
    together = ovra_python.analyze_test_contexts(path)
    assert list(together) == names
    # The same records, keys in the same order all the way down.
    assert repr(together) == repr(alone)
    assert ovra_python.analyze_test_contexts(path, list(reversed(names))) == alone


@pytest.mark.usefixtures("neutral_cwd")
def test_contexts_share_no_part_of_a_record(make_tree, tmp_path):
    make_tree(MIXED_TREE)
    path = str(tmp_path / "shop/orders.py")
    together = ovra_python.analyze_test_contexts(path, ["Orders.place", "Orders.total"])
    first, second = together.values()
    assert first["fixtures"] == second["fixtures"] and first["fixtures"]
    first["fixtures"][0]["name"] = "changed"
    first["fixtures"].clear()
    assert second["fixtures"] == context(path, "Orders.total")["fixtures"]


@pytest.mark.usefixtures("neutral_cwd")
@pytest.mark.parametrize("files,names,expected", [
    # Each name once, in the order given; a name the file lacks gets the single call's failure.
    ({"a.py": "def f():\n    pass\n"}, ["g", "f", "g"], ["g", "f"]),
    ({"a.py": "def f():\n    pass\n"}, [], []),
    ({"a.py": "def f():\n    pass\n"}, ("f" for _ in range(2)), ["f"]),
    ({"a.py": "x = 1\n"}, None, []),
    # A file that cannot be read or parsed: the failure record per name.
    ({"a.py": "def f(:\n"}, ["f", "g"], ["f", "g"]),
    ({}, ["f"], ["f"]),
])
def test_contexts_of_names(make_tree, tmp_path, files, names, expected):
    make_tree(files)
    path = str(tmp_path / "a.py")
    together = ovra_python.analyze_test_contexts(path, names)
    assert list(together) == expected
    for name in expected:
        assert together[name] == context(path, name)


@pytest.mark.usefixtures("neutral_cwd")
@pytest.mark.parametrize("files", [{"a.py": "def f(:\n"}, {}])
def test_contexts_of_a_file_that_fails_give_its_failure(make_tree, tmp_path, files):
    make_tree(files)
    path = str(tmp_path / "a.py")
    record = ovra_python.analyze_test_contexts(path)
    assert record == context(path, "f") and record["success"] is False


@pytest.mark.parametrize("args,kwargs,error,message", [
    ((), {}, TypeError, "missing 1 required positional argument: 'file_path'"),
    (("a.py", ["f"], 1), {}, TypeError, "takes from 1 to 2 positional arguments but 3 were given"),
    (("a.py", "f"), {}, TypeError, "argument 'method_names': expected an iterable of str or None, got str"),
    (("a.py", 3), {}, TypeError, "argument 'method_names': expected an iterable of str or None, got int"),
    (("a.py", [1]), {}, TypeError, "argument 'method_names': expected str, got int"),
    (("a.py",), {"names": []}, TypeError, "unexpected keyword argument 'names'"),
    (("a.py", []), {"method_names": []}, TypeError, "multiple values for argument 'method_names'"),
])
def test_contexts_arguments_are_checked(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        ovra_python.analyze_test_contexts(*args, **kwargs)


def test_contexts_keyword_arguments(make_tree, tmp_path):
    make_tree({"a.py": "def f():\n    pass\n"})
    path = str(tmp_path / "a.py")
    assert list(ovra_python.analyze_test_contexts(file_path=path, method_names=["f"])) == ["f"]
    assert list(ovra_python.analyze_test_contexts(path, method_names=None)) == ["f"]
