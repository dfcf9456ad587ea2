"""The dependency module `ovra_python.cli`: what a project declares it depends on."""
import json
import subprocess
import sys
import tomllib

import pytest

import ovra_python
from ovra_analyze import _hooks

cli = ovra_python.cli

# One file of each kind, in the order the module reads them.
SOURCES = {
    "requirements.txt": """\
        # web
        Flask==3.0  # pinned
        -r requirements-dev.txt
        -e ./vendor/lib
        --index-url https://pypi.example/simple

        psycopg2-binary>=2.9 \\
            --hash=sha256:0123
        url#fragment
        """,
    "requirements-test.txt": "pytest\n",
    "requirements-dev.txt": "black\n",
    "requirements/base.txt": "Redis[hiredis]>=5\n",
    "requirements/zz.txt": "-c constraints.txt\n",
    "requirements/notes.md": "ignored\n",
    "pyproject.toml": """\
        [project]
        dependencies = ["Django>=5", "  aiosqlite  ", ""]
        [project.optional-dependencies]
        mongo = ["motor"]
        docs = ["sphinx"]
        [tool.poetry.dependencies]
        python = "^3.11"
        asyncpg = "*"
        """,
    "setup.cfg": """\
        [metadata]
        install_requires = not-this
        [options]
        packages = find:
        install_requires =
            mysqlclient
            # a comment
            sqlalchemy; python_version >= "3.8"
        zip_safe = False
        [options.extras_require]
        x = not-this-either
        """,
    "Pipfile": """\
        [packages]
        tornado = "*"
        [dev-packages]
        Cassandra_Driver = "*"
        """,
}

LINES = [
    "Flask==3.0", "psycopg2-binary>=2.9", "url#fragment",
    "black", "pytest", "Redis[hiredis]>=5",
    "Django>=5", "aiosqlite", "motor", "sphinx", "asyncpg",
    "mysqlclient", 'sqlalchemy; python_version >= "3.8"',
    "tornado", "Cassandra_Driver",
]


@pytest.fixture
def project(make_tree, tmp_path, monkeypatch):
    """Makes a tree from `files` and works in it."""
    def make(files):
        make_tree(files)
        monkeypatch.chdir(tmp_path)
        return tmp_path
    return make


def test_the_module_is_a_registered_submodule():
    assert sys.modules["ovra_python.cli"] is cli
    code = ("import ovra_python.cli, sys\nfrom ovra_python import cli\n"
            "assert cli is sys.modules['ovra_python.cli'] is ovra_python.cli\n"
            "print(cli.detect_framework())")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/")
    assert (run.returncode, run.stdout) == (0, "unknown\n"), run.stderr


def test_every_source_in_order(project):
    project(SOURCES)
    assert cli.get_dependency_content() == "\n".join(LINES)
    assert cli.detect_databases() == ["postgresql", "redis", "sqlite", "mongodb", "mysql", "cassandra"]
    assert cli.detect_framework() == "flask"


def test_no_sources(project):
    project({"app.py": "import flask\n"})
    assert (cli.get_dependency_content(), cli.detect_databases(), cli.detect_framework()) == ("", [], "unknown")


@pytest.mark.parametrize("files,content", [
    # A source that is not TOML gives nothing; the others still count.
    ({"pyproject.toml": "[project\n", "Pipfile": "[packages]\nsanic = '*'\n"}, "sanic"),
    ({"pyproject.toml": "[project]\ndependencies = 'flask'\n[tool.poetry]\ndependencies = 1\n"}, ""),
    # Encodings: a byte order mark is dropped, bytes that are not UTF-8 replaced.
    ({"requirements.txt": "\ufeffflask\n"}, "flask"),
    ({"requirements.txt": b"caf\xe9\r\nflask\r\n"}, "caf\ufffd\nflask"),
    # A continuation at the end of the file still ends the line.
    ({"requirements.txt": "flask \\"}, "flask"),
    # setup.cfg as setuptools reads it: a value of one line holds requirements separated by ";".
    ({"setup.cfg": "[options]\nInstall_Requires: requests ; flask\n"}, "requests\nflask"),
    ({"setup.cfg": "[options]\ninstall_requires = file: requirements.in\n"}, ""),
    ({"setup.cfg": "[ options ]\ninstall_requires = a\n  b # why\n\n  c\nother = d\n  e\n"}, "a\nb\nc"),
    # A directory in place of a file is no source.
    ({"requirements.txt/": None, "requirements/": None, "requirements-x.txt/": None}, ""),
])
def test_sources_that_give_little(project, tmp_path, files, content):
    for name, text in files.items():
        path = tmp_path / name
        if name.endswith("/"):
            path.mkdir()
        elif isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text, encoding="utf-8")
    project({})
    assert cli.get_dependency_content() == content


@pytest.mark.parametrize("lines,databases,framework", [
    # Names are compared as PEP 503 normalises them.
    (["PsycoPG2_Binary==2", "mysql.connector-Python", "aioredis", "redis", "Redis"], ["postgresql", "mysql", "redis"],
     "unknown"),
    (["elasticsearch[async]>=8", "pg8000", "mongoengine"], ["elasticsearch", "postgresql", "mongodb"], "unknown"),
    # The first framework in line order wins; a longer name is another package.
    (["fastapi-users", "Pyramid", "sanic", "django"], [], "pyramid"),
    (["flask-sqlalchemy", "redis-py-cluster", "tornado"], [], "tornado"),
])
def test_detection(project, lines, databases, framework):
    project({"requirements.txt": "\n".join(lines) + "\n"})
    assert cli.detect_databases() == databases
    assert cli.detect_framework() == framework


def test_a_payload_describes_the_project_of_its_file(make_tree, tmp_path, monkeypatch):
    """The payload's project, not the working directory; any other caller keeps the working directory."""
    make_tree({"proj/requirements.txt": "fastapi\nasyncpg\n", "proj/setup.py": "", "proj/pkg/__init__.py": "",
               "proj/pkg/api.py": "def run():\n    pass\n", "cwd/requirements.txt": "flask\n"})
    monkeypatch.chdir(tmp_path / "cwd")
    payload = json.loads(_hooks.job_payload(str(tmp_path / "proj" / "pkg" / "api.py"), "run", None, "x", None))
    assert payload["dependencies"] == {
        "content": "x", "full_dependency_content": "fastapi\nasyncpg", "detected_databases": ["postgresql"],
        "detected_framework": "fastapi"}
    assert cli.get_dependency_content() == "flask"


def test_calls_take_no_arguments():
    with pytest.raises(TypeError):
        cli.detect_framework("path")


@pytest.mark.parametrize("error,content", [(ValueError, "flask"), (KeyboardInterrupt, None)])
def test_failures_reading_toml(project, monkeypatch, error, content):
    """An ordinary failure passes the TOML source over; an interrupt propagates."""
    def loads(text):
        raise error("refused")

    monkeypatch.setattr(tomllib, "loads", loads)
    project({"requirements.txt": "flask\n", "pyproject.toml": "[project]\ndependencies = ['django']\n"})
    if content is None:
        with pytest.raises(error):
            cli.get_dependency_content()
    else:
        assert cli.get_dependency_content() == content
