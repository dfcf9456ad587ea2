"""The existing tests of a method's module and where a new test goes, in the
test context record."""
import os
import subprocess
import sys

import pytest

import ovra_python

pytestmark = pytest.mark.usefixtures("neutral_cwd")

APP = {
    "pytest.ini": "[pytest]\n",
    "app/__init__.py": "",
    "app/views.py": """\
        import requests

        def index(request):
            return requests.get("https://example.invalid").text

        class Repo:
            def save(self, item):
                return item
        """,
}


def context(path, method):
    record = ovra_python.analyze_test_context(str(path), method)
    assert record["success"] is True, record
    return record


def test_keys_follow_the_routes(make_tree):
    base = make_tree(APP)
    assert list(context(base / "app/views.py", "index"))[-5:] == [
        "routes", "routes_truncated", "fixtures", "existing_tests", "suggested_test_path"]


def test_files_ordered_by_how_strongly_they_tie_to_the_module(make_tree):
    base = make_tree({
        **APP,
        "tests/test_a_names.py": """\
            def test_env(monkeypatch):
                monkeypatch.setattr("app.views.requests", None)
            """,
        "tests/test_b_patches.py": """\
            from unittest.mock import patch

            @patch("app.views.requests.get")
            def test_get(get):
                pass
            """,
        "tests/test_c_module.py": "import app.views\n\ndef test_module():\n    assert app.views\n",
        "tests/test_d_symbol.py": "from app.views import index\n\ndef test_index():\n    index(None)\n",
        "tests/test_e_unrelated.py": "import os\n\ndef test_views_word():\n    assert os\n",
        "tests/zz_test.py": "from app import views\n\ndef test_views():\n    assert views\n",
        "tests/test_f_broken.py": "from app.views import index\ndef test_(:\n",
        "tests/helpers.py": "from app.views import index\n",
    })
    record = context(base / "app/views.py", "index")
    assert [t["path"] for t in record["existing_tests"]] == [
        "tests/test_d_symbol.py", "tests/test_c_module.py", "tests/zz_test.py",
        "tests/test_b_patches.py", "tests/test_a_names.py"]
    assert record["suggested_test_path"] == "tests/test_d_symbol.py"


def test_one_file_described(make_tree):
    base = make_tree({
        **APP,
        "tests/test_views.py": """\
            import pytest
            from unittest import mock
            from app.views import Repo, index
            from app import views as v

            pytestmark = [pytest.mark.usefixtures("db")]


            @pytest.fixture
            def repo():
                return Repo()


            @mock.patch("app.views.requests")
            @pytest.mark.parametrize("item, other", [(1, 2)])
            def test_save(requests, item, other, repo, mocker, limit=3):
                mocker.patch("app.views.index")
                assert repo.save(item) == item


            class TestIndex:
                @pytest.mark.usefixtures("client")
                def test_index(self, tmp_path):
                    def inner():
                        return index(None)
                    inner()

                def helper(self, unused):
                    pass


            def helper_not_a_test(capsys):
                pass
            """,
    })
    [record] = context(base / "app/views.py", "Repo.save")["existing_tests"]
    assert record == {
        "path": "tests/test_views.py",
        "style": "pytest",
        "test_count": 2,
        "imports": ["from app.views import Repo, index", "from app import views as v"],
        "patches": ["app.views.requests", "app.views.index"],
        "fixtures_used": ["db", "repo", "mocker", "client", "tmp_path"],
        "calls_target": ["test_save"],
        "insert_after_line": 29,
    }


def test_unittest_style(make_tree):
    base = make_tree({
        **APP,
        "tests/test_repo.py": """\
            import unittest
            from .. import app
            from app.views import Repo


            class RepoTest(unittest.TestCase):
                def setUp(self):
                    self.repo = Repo()

                def test_save(self):
                    self.assertEqual(self.repo.save(1), 1)

                def test_other(self):
                    pass
            """,
    })
    [record] = context(base / "app/views.py", "Repo.save")["existing_tests"]
    assert (record["style"], record["test_count"], record["calls_target"], record["fixtures_used"],
            record["insert_after_line"]) == ("unittest", 2, ["RepoTest.test_save"], [], 14)


@pytest.mark.parametrize("config", [
    {"pytest.ini": "[pytest]\npython_files = check_*.py\n    *_spec.py\n"},
    {"pyproject.toml": '[tool.pytest.ini_options]\npython_files = ["check_*.py", "*_spec.py"]\n'},
    {"tox.ini": "[pytest]\npython_files = check_*.py *_spec.py\n"},
    {"setup.cfg": "[tool:pytest]\npython_files = check_*.py *_spec.py\n"},
])
def test_python_files_setting(make_tree, config):
    files = {**APP, **config}
    if "pytest.ini" not in config:
        del files["pytest.ini"]
    importing = "from app.views import index\n\ndef test_x():\n    index(None)\n"
    base = make_tree({**files, "tests/check_views.py": importing, "tests/views_spec.py": importing,
                      "tests/test_views.py": importing})
    record = context(base / "app/views.py", "index")
    assert [t["path"] for t in record["existing_tests"]] == ["tests/check_views.py", "tests/views_spec.py"]


@pytest.mark.parametrize("files,expected", [
    ({"tests/": ""}, "tests/test_views.py"),
    ({}, "app/test_views.py"),
    # A test directory elsewhere is not the root's.
    ({"app/tests/": ""}, "app/test_views.py"),
])
def test_suggested_test_path_without_existing_tests(make_tree, files, expected):
    base = make_tree({**APP, **files})
    assert context(base / "app/views.py", "index")["suggested_test_path"] == expected


@pytest.mark.parametrize("files,expected", [
    ({"pytest.ini": "[pytest]\ntestpaths = t/unit t/integration\n", "t/unit/": "", "tests/": ""},
     "t/unit/test_views.py"),
    ({"pytest.ini": "[pytest]\ntestpaths = ./t/\n", "t/__init__.py": ""}, "t/test_views.py"),
    # Entries that are no directory of the project are passed over, as pytest does.
    ({"pytest.ini": "[pytest]\ntestpaths = missing t\n", "t/": "", "tests/": ""}, "t/test_views.py"),
    ({"pytest.ini": "[pytest]\ntestpaths = ../elsewhere\n", "../elsewhere/": "", "tests/": ""},
     "tests/test_views.py"),
])
def test_suggested_test_path_follows_testpaths(make_tree, tmp_path, files, expected):
    base = make_tree({**APP, **files}, base=tmp_path / "project")
    suggested = context(base / "app/views.py", "index")["suggested_test_path"]
    assert suggested == expected
    if "../" in files["pytest.ini"]:
        return
    # pytest run without arguments collects a test written there.
    (base / suggested).write_text("def test_new():\n    pass\n")
    run = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider"],
                         cwd=base, capture_output=True, text=True,
                         env={k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")})
    assert f"{suggested}::test_new" in run.stdout, run.stdout + run.stderr


def test_fixtures_are_those_of_the_suggested_path(make_tree):
    base = make_tree({
        **APP,
        "tests/conftest.py": "import pytest\n\n@pytest.fixture\ndef client():\n    return 1\n",
        "app/conftest.py": "import pytest\n\n@pytest.fixture\ndef elsewhere():\n    return 1\n",
    })
    record = context(base / "app/views.py", "index")
    assert record["suggested_test_path"] == "tests/test_views.py"
    names = [f["name"] for f in record["fixtures"]]
    assert names[0] == "client" and "elsewhere" not in names and "monkeypatch" in names


def test_large_trees_and_link_loops_give_a_record(make_tree):
    import os
    base = make_tree(APP)
    for d in range(3):
        folder = base / f"many{d}"
        folder.mkdir()
        for i in range(1000):
            (folder / f"test_m{i}.py").write_text("from app.views import index\n" if i % 250 == 0 else "x = 1\n")
    os.symlink(base, base / "many0" / "loop")
    record = context(base / "app/views.py", "index")
    assert [t["path"] for t in record["existing_tests"]] == [
        f"many{d}/test_m{i}.py" for d in range(3) for i in (0, 250, 500, 750)]


def test_paths_below_directories_that_are_not_utf8_name_the_files(make_tree):
    import os
    base = make_tree(APP)
    tests = os.fsencode(base) + b"/t\xe9sts"
    os.mkdir(tests)
    with open(tests + b"/test_views.py", "w") as f:
        f.write("from app.views import index\n\ndef test_index():\n    index(None)\n")
    with open(tests + b"/conftest.py", "w") as f:
        f.write("import pytest\n\n@pytest.fixture\ndef client():\n    return 1\n")
    record = context(base / "app/views.py", "index")
    [found] = record["existing_tests"]
    assert found["path"] == record["suggested_test_path"] == os.fsdecode(b"t\xe9sts/test_views.py")
    assert os.path.exists(base / found["path"])
    assert record["fixtures"][0]["source"] == os.fsdecode(b"t\xe9sts/conftest.py") + ":3"


def test_a_configuration_file_that_links_out_of_the_root_is_not_read(make_tree, tmp_path_factory):
    import os
    outside = make_tree({"pytest.ini": "[pytest]\npython_files = check_*.py\n"}, base=tmp_path_factory.mktemp("out"))
    importing = "from app.views import index\n\ndef test_x():\n    index(None)\n"
    base = make_tree({**APP, "tests/check_views.py": importing, "tests/test_views.py": importing},
                     base=tmp_path_factory.mktemp("project"))
    os.replace(base / "pytest.ini", base / "unused.ini")
    os.symlink(outside / "pytest.ini", base / "pytest.ini")
    record = context(base / "app/views.py", "index")
    assert [t["path"] for t in record["existing_tests"]] == ["tests/test_views.py"]


# ---------------------------------------------------------------- tests that call the target

CORE = {
    "pytest.ini": "[pytest]\n",
    "shopkit/__init__.py": "from shopkit.core import Site\nfrom shopkit.config import Config\n",
    "shopkit/core.py": """\
        class Site:
            def make_response(self, value):
                return value
        """,
    "shopkit/config.py": """\
        class Config(dict):
            def from_envvar(self, name):
                return name
        """,
}


def test_files_whose_tests_call_the_target_come_first(make_tree):
    base = make_tree({
        **CORE,
        # imports the class, never calls the method
        "tests/test_async.py": "from shopkit import Site\n\ndef test_site():\n    assert Site()\n",
        # reaches it only through the package that re-exports it
        "tests/test_basic.py": """\
            import shopkit as s

            def test_response():
                assert s.Site().make_response(1) == 1

            def test_other():
                assert s.Site
            """,
    })
    record = context(base / "shopkit/core.py", "Site.make_response")
    assert [(t["path"], t["calls_target"]) for t in record["existing_tests"]] == [
        ("tests/test_basic.py", ["test_response"]), ("tests/test_async.py", [])]
    assert record["suggested_test_path"] == "tests/test_basic.py"


def test_calls_through_an_import_of_the_package_above(make_tree):
    base = make_tree({
        **CORE,
        "tests/test_config.py": """\
            import shopkit

            def make():
                return shopkit.make_config()

            def test_from_envvar():
                assert make().from_envvar("SETTINGS")

            def test_defaults():
                assert make()
            """,
        # the package imported, the method never called: not a test of it
        "tests/test_plain.py": "import shopkit\n\ndef test_config():\n    assert shopkit.make_config()\n",
    })
    [record] = context(base / "shopkit/config.py", "Config.from_envvar")["existing_tests"]
    assert (record["path"], record["imports"], record["calls_target"]) == (
        "tests/test_config.py", ["import shopkit"], ["test_from_envvar"])


def test_calls_of_a_task(make_tree):
    base = make_tree({
        "pytest.ini": "[pytest]\n",
        "proj/__init__.py": "",
        "proj/tasks.py": """\
            from celery import shared_task

            @shared_task
            def add(x, y):
                return x + y
            """,
        "tests/test_tasks.py": """\
            from proj.tasks import add

            def test_delay():
                assert add.delay(1, 2).get() == 3

            def test_chain():
                assert (add.s(1, 2) | add.si(3, 4)).apply_async()

            def test_async():
                add.apply_async((1, 2), countdown=1)

            def test_name():
                assert add.name
            """,
    })
    [record] = context(base / "proj/tasks.py", "add")["existing_tests"]
    assert record["calls_target"] == ["test_delay", "test_chain", "test_async"]


FLASKR = {
    "pytest.ini": "[pytest]\n",
    "flaskr/__init__.py": """\
        from flask import Flask

        def create_app():
            app = Flask(__name__)
            from . import blog
            app.register_blueprint(blog.bp, url_prefix="/blog")
            return app
        """,
    "flaskr/blog.py": """\
        from flask import Blueprint

        bp = Blueprint("blog", __name__)

        @bp.route("/<int:id>/update", methods=("GET", "POST"))
        def update(id):
            return str(id)

        @bp.route("/files/<path:name>")
        def download(name):
            return name
        """,
}

# (method, url, whether it reaches `update`)
REQUESTS = [
    ("post", "/blog/1/update", True),
    ("get", "/blog/25/update?next=/", True),
    ("get", "http://localhost/blog/3/update", True),
    ("delete", "/blog/1/update", False),  # a method the route does not take
    ("get", "/blog/x/update", False),  # not an int
    ("get", "/blog/1/update/more", False),
    ("get", "/1/update", False),  # without the blueprint's prefix
]


def test_a_view_is_called_through_the_test_client(make_tree, tmp_path, monkeypatch):
    tests = "".join(f"def test_{i}(client):\n    client.{method}({url!r})\n\n\n"
                    for i, (method, url, _) in enumerate(REQUESTS))
    base = make_tree({**FLASKR, "tests/test_blog.py": tests})
    [record] = context(base / "flaskr/blog.py", "update")["existing_tests"]
    assert record["calls_target"] == [f"test_{i}" for i, (_, _, reaches) in enumerate(REQUESTS) if reaches]
    # Flask's own routing agrees.
    monkeypatch.syspath_prepend(str(tmp_path))
    import flaskr
    try:
        adapter = flaskr.create_app().url_map.bind("localhost")
        for method, url, reaches in REQUESTS:
            try:
                endpoint, _ = adapter.match(url.split("?")[0].removeprefix("http://localhost"), method=method.upper())
            except Exception:
                endpoint = None
            assert (endpoint == "blog.update") == reaches, (method, url)
    finally:
        for name in [m for m in sys.modules if m == "flaskr" or m.startswith("flaskr.")]:
            del sys.modules[name]


@pytest.mark.parametrize("decorator,handler,url,reaches", [
    ('@bp.route("/files/<path:name>")', "download", "/blog/files/a/b.txt", True),
    ('@bp.route("/files/<path:name>")', "download", "/blog/files/", False),
    ('@router.get("/items/{item_id}")', "item", "/items/7", True),
    ('@router.get("/items/{item_id}")', "item", "/items/7/8", False),
    ('@router.get("/files/{path:path}")', "item", "/files/a/b", True),
])
def test_request_paths_match_with_converters(make_tree, decorator, handler, url, reaches):
    if "router" in decorator:
        files = {
            "pytest.ini": "[pytest]\n",
            "api/__init__.py": "",
            "api/main.py": f"""\
                from fastapi import APIRouter, FastAPI

                app = FastAPI()
                router = APIRouter()

                {decorator}
                def {handler}(item_id=None, path=None):
                    return {{}}

                app.include_router(router)
                """,
        }
        path = "api/main.py"
    else:
        files = dict(FLASKR)
        path = "flaskr/blog.py"
    base = make_tree({**files, "tests/test_web.py": f"def test_it(client):\n    client.get({url!r})\n"})
    found = context(base / path, handler)["existing_tests"]
    assert [t["calls_target"] for t in found] == ([["test_it"]] if reaches else [])
