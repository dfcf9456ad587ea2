"""The existing tests of a method's module and where a new test goes, in the
test context record."""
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
