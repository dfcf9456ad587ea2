"""The fixtures visible to a new test, checked against pytest's own resolution."""
import importlib.metadata
import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import _pytest
import pytest

from ovra_analyze import _native

# A plugin for the pytest run: after collection, the nearest definition of
# every fixture name for the first test, as pytest resolves it.
NEAREST_PLUGIN = '''
import inspect, json, os

def pytest_collection_finish(session):
    item = session.items[0]
    fm = session._fixturemanager
    names = set(fm._arg2node2fixturedefs) | set(fm._arg2nodeid2fixturedefs)
    out = {}
    for name in sorted(names):
        defs = fm.getfixturedefs(name, item)
        if defs:
            func = defs[-1].func
            out[name] = [defs[-1].scope, inspect.getsourcefile(func), func.__code__.co_firstlineno]
    with open(os.environ["NEAREST_FIXTURES_OUT"], "w") as f:
        json.dump(out, f)
'''

PYTEST_DIR = Path(_pytest.__file__).parent


def distribution_of(path):
    """The distribution that installed a file."""
    for folder in map(Path, sys.path):
        try:
            top = Path(path).relative_to(folder.resolve()).parts[0]
        except (ValueError, OSError):
            continue
        return importlib.metadata.packages_distributions()[top.removesuffix(".py")][0]
    raise AssertionError(f"no distribution holds {path}")


def source_of(path, line, root):
    path = Path(path).resolve()
    if path.is_relative_to(root):
        return f"{path.relative_to(root).as_posix()}:{line}"
    if path.is_relative_to(PYTEST_DIR.resolve()):
        return "builtin"
    return distribution_of(path)


def pytest_fixtures(root, test_file, tmp_path_factory, path=(), environ=None):
    """What pytest resolves for a test in `test_file`: name -> (scope, source).
    Each nearest definition must also be listed by `pytest --fixtures -v`.
    `environ` adds variables to the run."""
    plugin_dir = tmp_path_factory.mktemp("plugin")
    (plugin_dir / "nearest_fixtures.py").write_text(NEAREST_PLUGIN)
    out = plugin_dir / "nearest.json"
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    env.update(PYTHONPATH=os.pathsep.join([str(plugin_dir), *map(str, path)]), NEAREST_FIXTURES_OUT=str(out),
               **(environ or {}))
    run = subprocess.run([sys.executable, "-m", "pytest", "--fixtures", "-v", "-p", "nearest_fixtures", str(test_file)],
                         cwd=root, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    listed = set(re.findall(r"^(\w+)(?: \[(\w+) scope\])? -- (?:.*/)?([^/\n]+):(\d+)$", run.stdout, re.M))
    nearest = {}
    for name, (scope, path, line) in json.loads(out.read_text()).items():
        assert (name, "" if scope == "function" else scope, Path(path).name, str(line)) in listed
        nearest[name] = (scope, source_of(path, line, Path(root).resolve()))
    return nearest


def ours(target, test_file):
    return _native.context_fixtures(str(target), str(test_file))


TREES = {
    "nested conftests, overrides, name=, autouse": {
        "pytest.ini": "",
        "app.py": "def index():\n    return 1\n",
        "conftest.py": """\
            import pytest

            @pytest.fixture(scope="session")
            def db():
                yield {}

            @pytest.fixture
            def client(db):
                return db

            @pytest.fixture
            def tmp_path():
                return "shadowed"
            """,
        "tests/conftest.py": """\
            from pytest import fixture

            @fixture
            def client(client, monkeypatch):
                yield client

            @fixture(autouse=True, name="auth_token", scope="module")
            def make_token(db, *, realm, kind="user"):
                return "t"
            """,
        "tests/api/conftest.py": """\
            import pytest

            @pytest.fixture(params=[1, 2])
            def number(request):
                return request.param

            def plain(x):
                return x

            @pytest.fixture
            def db():
                return "nearest"
            """,
        "tests/api/test_app.py": "def test_placeholder():\n    pass\n",
    },
    "assignment form and a module's own fixtures": {
        "setup.cfg": "[tool:pytest]\n",
        "pkg/__init__.py": "",
        "pkg/mod.py": "def run():\n    pass\n",
        "conftest.py": """\
            import pytest
            from pytest import fixture

            def _base(request):
                return 1

            base = pytest.fixture(scope="module")(_base)
            other = fixture(_base)
            later = pytest.fixture(_base, name="renamed")

            @pytest.fixture
            def rebound():
                return 1

            rebound = None
            """,
        "tests/test_mod.py": """\
            import pytest

            @pytest.fixture
            def base():
                return 2

            def test_run(base):
                pass
            """,
    },
    "pytest_plugins of the root conftest": {
        "pyproject.toml": "[tool.pytest.ini_options]\n",
        "app.py": "def index():\n    return 1\n",
        "conftest.py": """\
            pytest_plugins = ["fixtures.db", "fixtures.web"]
            import pytest

            @pytest.fixture
            def session(engine):
                return engine
            """,
        "fixtures/__init__.py": "",
        "fixtures/db.py": """\
            import pytest
            pytest_plugins = ["fixtures.deeper"]

            @pytest.fixture(scope="session")
            def engine():
                yield "engine"

            @pytest.fixture
            def session():
                return "hidden by the root conftest"

            @pytest.fixture
            def mocker():
                return "overrides the plugin's"
            """,
        "fixtures/web.py": """\
            import pytest

            @pytest.fixture
            def engine():
                return "registered later: nearer"
            """,
        "fixtures/deeper.py": """\
            import pytest

            @pytest.fixture
            def capsys():
                return "overrides the builtin"
            """,
        "tests/test_app.py": "def test_placeholder():\n    pass\n",
    },
    "one name twice in a module, imported fixtures": {
        "tox.ini": "[pytest]\n",
        "app.py": "def index():\n    return 1\n",
        "conftest.py": """\
            import pytest
            from helpers.shared import shared_thing, other as aliased

            @pytest.fixture(name="twice")
            def zeta():
                return "registered last: wins"

            @pytest.fixture(name="twice")
            def alpha():
                return "registered first"
            """,
        "helpers/__init__.py": "",
        "helpers/shared.py": """\
            import pytest

            @pytest.fixture
            def shared_thing():
                return 1

            @pytest.fixture
            def other():
                return 2
            """,
        "test_app.py": "def test_placeholder():\n    pass\n",
    },
    "fixtures under module-level try and if": {
        "setup.cfg": "[tool:pytest]\n",
        "app.py": "def index():\n    return 1\n",
        "conftest.py": """\
            import sys
            import pytest

            try:
                import json

                @pytest.fixture
                def codec():
                    return json
            except ImportError:
                @pytest.fixture
                def codec():
                    return None
            else:
                @pytest.fixture(scope="session")
                def checked():
                    return True
            finally:
                pass

            if sys.version_info >= (3,):
                @pytest.fixture(scope="module")
                def flavour():
                    return "new"

                if sys.platform:
                    @pytest.fixture
                    def platform_name():
                        return sys.platform
            elif sys.version_info >= (2, 7):
                @pytest.fixture
                def flavour():
                    return "older"
            else:
                @pytest.fixture
                def flavour():
                    return "oldest"

                @pytest.fixture
                def platform_name():
                    return None
            """,
        "test_app.py": "def test_placeholder():\n    pass\n",
    },
}


@pytest.mark.parametrize("tree", TREES.values(), ids=TREES.keys())
def test_nearest_definitions_match_pytest(make_tree, tmp_path_factory, tree):
    base = make_tree(tree)
    target = next(base / name for name in ("app.py", "pkg/mod.py") if (base / name).exists())
    test_file = next(base / name for name in tree if name.split("/")[-1].startswith("test_"))
    mine = ours(target, test_file)
    assert [f["name"] for f in mine] == list(dict.fromkeys(f["name"] for f in mine))
    assert {f["name"]: (f["scope"], f["source"]) for f in mine} == pytest_fixtures(base, test_file, tmp_path_factory)


def test_conftests_that_do_not_parse_or_read_are_passed_over(make_tree):
    base = make_tree({
        "pytest.ini": "",
        "app.py": "",
        "conftest.py": "import pytest\n\n@pytest.fixture\ndef kept():\n    return 1\n",
        "tests/conftest.py": "def broken(:\n",
        "tests/deeper/conftest.py": "",
    })
    (base / "tests/deeper/conftest.py").write_bytes(b"\xff\xfe not text")
    fixtures = ours(base / "app.py", base / "tests/deeper/test_app.py")
    assert fixtures[0] == {"name": "kept", "scope": "function", "autouse": False, "params": False, "yields": False,
                           "requests": [], "source": "conftest.py:3", "overrides": None}


@pytest.mark.parametrize("definition,expected", [
    ("@pytest.fixture\ndef f(a, b=1, *args, c, d=2, **kw):\n    return a",
     {"scope": "function", "autouse": False, "params": False, "yields": False, "requests": ["a", "c"]}),
    ("@pytest.fixture(scope='session', autouse=True, params=[1])\nasync def f(x, /, y):\n    yield y",
     {"scope": "session", "autouse": True, "params": True, "yields": True, "requests": ["y"]}),
    # A yield in a nested function is not the fixture's.
    ("@fixture(params=None, autouse=False)\ndef f():\n    def inner():\n        yield 1\n    return inner",
     {"scope": "function", "autouse": False, "params": False, "yields": False, "requests": []}),
    # A scope decided at run time is not known.
    ("@pytest.fixture(scope=pick_scope)\ndef f():\n    yield from range(1)",
     {"scope": None, "autouse": False, "params": False, "yields": True, "requests": []}),
])
def test_fixture_facts(make_tree, definition, expected):
    base = make_tree({"pytest.ini": "", "app.py": "",
                      "conftest.py": "import pytest\nfrom pytest import fixture\n" + definition + "\n"})
    first = ours(base / "app.py", base / "test_app.py")[0]
    assert first["name"] == "f"
    assert {k: first[k] for k in expected} == expected


FAKE_PLUGIN = '''\
"""A plugin whose text misleads a reader that does not follow strings.

@pytest.fixture
def phantom():
    pass
"""
import pytest

from fakeplugin_parts.more import *  # noqa: F401,F403

OPENING = f"{'{'}x{'}'}"
NESTED = f"{ {'a': 1}['a'] :>{3}}"
TEXT = """
@pytest.fixture
def phantom_too():
    pass
"""


@pytest.fixture(scope="module")
def plugged():
    """Quotes \'\'\' and f"{x}" inside."""
    yield 1


def _impl(request):
    return request


assigned = pytest.fixture(scope="session")(_impl)


class NotRegistered:
    @pytest.fixture
    def held(self):
        return 1
'''

FAKE_PARTS = '''\
import pytest


@pytest.fixture(autouse=True)
def from_parts():
    return 1


@pytest.fixture
def _private():
    return 1
'''


def test_installed_plugin_read_like_pytest(make_tree, tmp_path_factory, monkeypatch):
    site = make_tree({
        "fakeplugin.py": FAKE_PLUGIN,
        "fakeplugin_parts/__init__.py": "",
        "fakeplugin_parts/more.py": FAKE_PARTS,
        "fakeplugin-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: fake-plugin\nVersion: 1.0\n",
        "fakeplugin-1.0.dist-info/entry_points.txt": "[pytest11]\nfake = fakeplugin\n",
        "fakeplugin-1.0.dist-info/top_level.txt": "fakeplugin\nfakeplugin_parts\n",
    }, base=tmp_path_factory.mktemp("site"))
    base = make_tree({"pytest.ini": "", "app.py": "", "test_app.py": "def test_placeholder():\n    pass\n"})
    monkeypatch.syspath_prepend(str(site))
    mine = ours(base / "app.py", base / "test_app.py")
    plugin = {f["name"]: f for f in mine if f["source"] == "fake-plugin"}
    assert {name: f["scope"] for name, f in plugin.items()} == {
        "plugged": "module", "assigned": "session", "from_parts": "function"}
    assert plugin["assigned"]["requests"] == ["request"] and plugin["plugged"]["yields"] is True
    assert plugin["from_parts"]["autouse"] is True
    assert {f["name"]: (f["scope"], f["source"]) for f in mine} == pytest_fixtures(
        base, base / "test_app.py", tmp_path_factory, path=[site])


def plugin_distribution(name, entry_points, dist_dir=None):
    """A distribution `name` whose module `<name>_plugin` defines the fixture `<name>_fixture`."""
    dist_dir = dist_dir or f"{name}-1.0.dist-info"
    return {
        f"{name}_plugin.py": f"import pytest\n\n\n@pytest.fixture\ndef {name}_fixture():\n    return 1\n",
        f"{dist_dir}/METADATA": f"Metadata-Version: 2.1\nName: {name}-dist\nVersion: 1.0\n",
        f"{dist_dir}/entry_points.txt": entry_points,
        f"{dist_dir}/top_level.txt": f"{name}_plugin\n",
    }


def plugin_sources(fixtures):
    return {f["name"]: f["source"] for f in fixtures if f["name"].endswith("_fixture")}


def test_entry_points_read_from_metadata_like_pytest(make_tree, tmp_path_factory, monkeypatch):
    site = make_tree({
        # Comments, blanks, other sections, spaces and extras.
        **plugin_distribution("alpha", "# made by hand\n[console_scripts]\nalpha = alpha_plugin:main\n\n"
                                       "[pytest11]\n  alpha_entry =  alpha_plugin  [extra]  \n"),
        # The same entry point name again: the first distribution listed keeps it.
        **plugin_distribution("beta", "[pytest11]\nalpha_entry = beta_plugin\n"),
        # A text that is not ASCII, and an egg's metadata directory.
        **plugin_distribution("gamma", "# café\r\n[pytest11]\r\ngamma = gamma_plugin\r\n"),
        **plugin_distribution("delta", "[pytest11]\ndelta = delta_plugin\n", dist_dir="delta.egg-info"),
    }, base=tmp_path_factory.mktemp("site"))
    base = make_tree({"pytest.ini": "", "app.py": "", "test_app.py": "def test_placeholder():\n    pass\n"})
    monkeypatch.syspath_prepend(str(site))
    mine = plugin_sources(ours(base / "app.py", base / "test_app.py"))
    assert {"gamma-dist", "delta-dist"} <= set(mine.values()) and len({"alpha-dist", "beta-dist"} & set(mine.values())) == 1
    theirs = pytest_fixtures(base, base / "test_app.py", tmp_path_factory, path=[site])
    assert mine == {name: source for name, (scope, source) in theirs.items() if name.endswith("_fixture")}


def test_entry_points_named_like_a_registered_plugin_are_skipped(make_tree, tmp_path_factory, monkeypatch):
    # pytest's own plugins and its configuration are registered first.
    site = make_tree({
        **plugin_distribution("shadow", "[pytest11]\nsubtests = shadow_plugin\n"),
        **plugin_distribution("config", "[pytest11]\npytestconfig = config_plugin\n"),
        **plugin_distribution("kept", "[pytest11]\nkept = kept_plugin\n"),
    }, base=tmp_path_factory.mktemp("site"))
    base = make_tree({"pytest.ini": "", "app.py": "", "test_app.py": "def test_placeholder():\n    pass\n"})
    monkeypatch.syspath_prepend(str(site))
    mine = plugin_sources(ours(base / "app.py", base / "test_app.py"))
    assert mine == {"kept_fixture": "kept-dist"}
    theirs = pytest_fixtures(base, base / "test_app.py", tmp_path_factory, path=[site])
    assert mine == {name: source for name, (scope, source) in theirs.items() if name.endswith("_fixture")}


@pytest.mark.parametrize("config,environ,expected", [
    ({"pytest.ini": "[pytest]\naddopts = -p no:alpha -pno:cacheprovider\n"}, {}, {"beta_fixture"}),
    ({"pyproject.toml": '[tool.pytest.ini_options]\naddopts = ["-p", "no:beta"]\n'}, {}, {"alpha_fixture"}),
    ({"pyproject.toml": '[tool.pytest.ini_options]\naddopts = "-p  no:beta"\n'}, {}, {"alpha_fixture"}),
    # A name with the prefix blocks only that name.
    ({"tox.ini": "[pytest]\naddopts = -p no:pytest_alpha -p no:pytest_beta\n"}, {}, {"alpha_fixture"}),
    ({"setup.cfg": "[tool:pytest]\naddopts = -p no:alpha -p alpha\n"}, {}, {"alpha_fixture", "beta_fixture"}),
    ({"pytest.ini": ""}, {"PYTEST_ADDOPTS": "-p no:alpha"}, {"beta_fixture"}),
    ({"pytest.ini": "[pytest]\naddopts = -p no:alpha\n"}, {"PYTEST_ADDOPTS": "-p alpha"},
     {"alpha_fixture", "beta_fixture"}),
    # Without autoloading, only the plugins `-p` names load.
    ({"pytest.ini": "[pytest]\naddopts = -p alpha\n"}, {"PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}, {"alpha_fixture"}),
    ({"pytest.ini": "[pytest]\naddopts = -p pytest_beta --disable-plugin-autoload\n"}, {}, {"beta_fixture"}),
    ({"pytest.ini": ""}, {"PYTEST_DISABLE_PLUGIN_AUTOLOAD": "true"}, set()),
])
def test_plugin_options_honoured_like_pytest(make_tree, tmp_path_factory, monkeypatch, config, environ, expected):
    site = make_tree({
        **plugin_distribution("alpha", "[pytest11]\nalpha = alpha_plugin\n"),
        **plugin_distribution("beta", "[pytest11]\npytest_beta = beta_plugin\n"),
    }, base=tmp_path_factory.mktemp("site"))
    base = make_tree({**config, "app.py": "", "test_app.py": "def test_placeholder():\n    pass\n"},
                     base=tmp_path_factory.mktemp("project"))
    monkeypatch.syspath_prepend(str(site))
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    mine = {f["name"]: (f["scope"], f["source"]) for f in ours(base / "app.py", base / "test_app.py")}
    assert set(plugin_sources([{"name": n, "source": s} for n, (_, s) in mine.items()])) == expected
    assert mine == pytest_fixtures(base, base / "test_app.py", tmp_path_factory, path=[site], environ=environ)


RELAY = {
    # The plugin module re-exports its package, whose `__init__` gathers the
    # fixtures by name from submodules and from another top-level package.
    "relay/plugin.py": "from relay import *  # noqa\n",
    "relay/__init__.py": """\
        from relay.vendors.redis import redis_backend, redis_client as aliased_client
        from relay.core import *
        from sharedfx.fixtures import shared_worker

        __all__ = ("redis_backend", "aliased_client", "core_app", "core_codec", "shared_worker")
        """,
    "relay/vendors/__init__.py": "",
    "relay/vendors/redis.py": """\
        import pytest

        from relay import *  # a cycle back to the package


        @pytest.fixture(scope="session")
        def redis_backend():
            return "backend"


        @pytest.fixture
        def redis_client(redis_backend):
            yield redis_backend
        """,
    "relay/core.py": """\
        import pytest

        try:
            import json
        except ImportError:
            json = None
        else:
            @pytest.fixture
            def core_codec():
                return json

        if json is not None:
            @pytest.fixture(scope="module")
            def core_app():
                return 1
        else:
            @pytest.fixture
            def core_app():
                return None


        @pytest.fixture
        def left_out():
            return 1
        """,
    "sharedfx/__init__.py": "",
    "sharedfx/fixtures.py": "import pytest\n\n\n@pytest.fixture\ndef shared_worker():\n    return 1\n",
    "relay-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: relay-dist\nVersion: 1.0\n",
    "relay-1.0.dist-info/entry_points.txt": "[pytest11]\nrelay = relay.plugin\n",
    "relay-1.0.dist-info/top_level.txt": "relay\nsharedfx\n",
}


def test_fixtures_re_exported_through_a_package_like_pytest(make_tree, tmp_path_factory, monkeypatch):
    site = make_tree(RELAY, base=tmp_path_factory.mktemp("site"))
    base = make_tree({"pytest.ini": "", "app.py": "", "test_app.py": "def test_placeholder():\n    pass\n"})
    monkeypatch.syspath_prepend(str(site))
    mine = {f["name"]: f for f in ours(base / "app.py", base / "test_app.py")}
    relayed = {name: (f["scope"], f["requests"]) for name, f in mine.items() if f["source"] == "relay-dist"}
    assert relayed == {
        "redis_backend": ("session", []), "aliased_client": ("function", ["redis_backend"]),
        "core_app": ("module", []), "core_codec": ("function", []), "shared_worker": ("function", []),
    }
    assert {name: (f["scope"], f["source"]) for name, f in mine.items()} == pytest_fixtures(
        base, base / "test_app.py", tmp_path_factory, path=[site])


@pytest.mark.parametrize("entry_points,expected", [
    # A line of a section without "=": importlib.metadata fails on the whole file.
    ("[pytest11]\nbroken = broken_plugin\n[other]\nno equals sign\n", {}),
    # Lines before the first section are not read.
    ("no equals sign\n[pytest11]\nbroken = broken_plugin\n", {"broken_fixture": "broken-dist"}),
    # A value that names no module ends the distribution's entry points.
    ("[pytest11]\nbad = not a module!\nbroken = broken_plugin\n", {}),
    ("[pytest11]\nbroken = broken_plugin:\n", {}),
    ("[pytest11]\nbroken = broken_plugin [x] y\n", {}),
    ("[pytest11]\nbroken = broken_plugin : attr [x]\n", {"broken_fixture": "broken-dist"}),
])
def test_malformed_entry_points_give_what_importlib_metadata_gives(make_tree, tmp_path_factory, monkeypatch,
                                                                   entry_points, expected):
    site = make_tree(plugin_distribution("broken", entry_points), base=tmp_path_factory.mktemp("site"))
    base = make_tree({"pytest.ini": "", "app.py": ""})
    monkeypatch.syspath_prepend(str(site))
    assert plugin_sources(ours(base / "app.py", base / "test_app.py")) == expected
    # The same through importlib.metadata itself.
    dist = importlib.metadata.Distribution.at(site / "broken-1.0.dist-info")
    try:
        modules = [ep.module for ep in dist.entry_points if ep.group == "pytest11"]
    except (TypeError, AttributeError):
        modules = []
    assert bool(modules) == bool(expected)


@pytest.mark.parametrize("metadata", [
    {"METADATA": "Metadata-Version: 2.1\nName: named-dist\nVersion: 1.0\n"},
    {"METADATA": "Metadata-Version: 2.1\nname: lower-dist \nName: second-dist\n"},
    {"METADATA": "Metadata-Version: 2.1\r\nName: crlf-dist\r\n"},
    {"METADATA": "Metadata-Version: 2.1\nSummary: caf\u00e9\nName: caf\u00e9-dist\n\nbody \u00e9\n"},
    {"METADATA": "Metadata-Version: 2.1\n\nName: in-the-body\n"},
    {"METADATA": "From someone\nName: mail-dist\n"},
    {"METADATA": "not a header\nName: after-a-line\n"},
    {"METADATA": "", "PKG-INFO": "Metadata-Version: 1.0\nName: pkg-info-dist\n"},
])
def test_distribution_names_read_like_importlib_metadata(make_tree, tmp_path_factory, monkeypatch, metadata):
    files = plugin_distribution("named", "[pytest11]\nnamed = named_plugin\n")
    files.update({f"named-1.0.dist-info/{name}": text for name, text in metadata.items()})
    site = tmp_path_factory.mktemp("site")
    for name, text in files.items():
        (site / name).parent.mkdir(parents=True, exist_ok=True)
        (site / name).write_bytes(text.encode())
    base = make_tree({"pytest.ini": "", "app.py": ""})
    monkeypatch.syspath_prepend(str(site))
    name = importlib.metadata.Distribution.at(site / "named-1.0.dist-info").name
    expected = {"named_fixture": name} if name else {}
    assert plugin_sources(ours(base / "app.py", base / "test_app.py")) == expected


@pytest.mark.parametrize("body,yields", [
    ('    """Docstring that says yield."""\n    return 1  # yield here is a comment\n', False),
    ("    value = 1\n    yield value\n", True),
    ("    yield from range(2)\n", True),
    ("    def inner():\n        yield 1\n    return inner\n", False),
    ("    return lambda: (yield)\n", False),
    ('    return f"{(yield)}"\n', True),
    ("    class Inner:\n        def gen(self):\n            yield 1\n    return Inner\n", False),
    ("    yielded = 1\n    return yielded\n", False),
])
def test_installed_fixture_yields_read_like_a_parse(make_tree, tmp_path_factory, monkeypatch, body, yields):
    files = plugin_distribution("yielding", "[pytest11]\nyielding = yielding_plugin\n")
    files["yielding_plugin.py"] = (f"import pytest\n\n\n@pytest.fixture(scope='module')\n"
                                   f"def yielding_fixture(request, tmp_path):\n{body}\n\nAFTER = 1\n")
    site = make_tree(files, base=tmp_path_factory.mktemp("site"))
    base = make_tree({"pytest.ini": "", "app.py": ""})
    monkeypatch.syspath_prepend(str(site))
    [found] = [f for f in ours(base / "app.py", base / "test_app.py") if f["name"] == "yielding_fixture"]
    assert (found["yields"], found["scope"], found["requests"]) == (yields, "module", ["request", "tmp_path"])


SPREAD_PLUGIN = [
    "import pytest",
    "",
    "LIMIT = 3",
    "",
    "",
    "@pytest.fixture(scope='session')",
    "def first_fixture(request):",
    "    return request",
    "",
    "",
    "def helper(",
    "    value,",
    "):",
    '    """Not a fixture."""',
    "    return value",
    "",
    "",
    "@pytest.fixture",
    "def second_fixture(first_fixture):",
    "    yield first_fixture",
    "",
    "",
    "class Other:",
    "    pass",
    "",
    "",
    "third_fixture = pytest.fixture(scope='module')(helper)",
]


@pytest.mark.parametrize("newline", ["\n", "\r\n", "\r"])
def test_installed_fixtures_spread_over_a_module_read_whatever_its_line_ends(make_tree, tmp_path_factory,
                                                                              monkeypatch, newline):
    # Statements that bind no fixture between those that do, and no line end after the last one.
    files = plugin_distribution("spread", "[pytest11]\nspread = spread_plugin\n")
    files["spread_plugin.py"] = newline.join(SPREAD_PLUGIN)
    site = make_tree(files, base=tmp_path_factory.mktemp("site"))
    base = make_tree({"pytest.ini": "", "app.py": ""})
    monkeypatch.syspath_prepend(str(site))
    found = {f["name"]: (f["scope"], f["yields"], f["requests"], f["source"])
             for f in ours(base / "app.py", base / "test_app.py") if f["name"].endswith("_fixture")}
    assert found == {
        "first_fixture": ("session", False, ["request"], "spread-dist"),
        "second_fixture": ("function", True, ["first_fixture"], "spread-dist"),
        "third_fixture": ("module", False, ["value"], "spread-dist"),
    }


LEAK = "import pytest\n\n\n@pytest.fixture\ndef leaked():\n    return 'read from outside the project'\n"


@pytest.mark.parametrize("links,files,test_file,read", [
    # The root conftest, a link out of the project.
    ({"conftest.py": "conftest.py"}, {}, "tests/test_app.py", False),
    # A tests directory that is a link out, with its conftest and the test module.
    ({"tests": "."}, {}, "tests/test_app.py", False),
    ({"tests": "."}, {}, "tests/test_leaky.py", False),
    # The test module itself.
    ({"test_app.py": "test_leaky.py"}, {}, "test_app.py", False),
    # A module the root conftest names in pytest_plugins.
    ({"fixtures/db.py": "conftest.py"},
     {"conftest.py": 'pytest_plugins = ["fixtures.db"]\n', "fixtures/__init__.py": ""}, "tests/test_app.py", False),
    # A package of pytest_plugins modules that is a link out.
    ({"fixtures": "."}, {"conftest.py": 'pytest_plugins = ["fixtures.conftest"]\n'}, "tests/test_app.py", False),
    # A module the root conftest imports fixtures from.
    ({"helpers/shared.py": "conftest.py"},
     {"conftest.py": "from helpers.shared import leaked\n", "helpers/__init__.py": ""}, "tests/test_app.py", False),
    # Links that stay inside the project are read.
    ({"conftest.py": "<inside>/shared/conftest.py"}, {}, "tests/test_app.py", True),
    ({"fixtures/db.py": "<inside>/shared/conftest.py"},
     {"conftest.py": 'pytest_plugins = ["fixtures.db"]\n', "fixtures/__init__.py": ""}, "tests/test_app.py", True),
])
def test_links_out_of_the_root_are_not_read(make_tree, tmp_path_factory, links, files, test_file, read):
    outside = make_tree({"conftest.py": LEAK, "test_leaky.py": LEAK}, base=tmp_path_factory.mktemp("outside"))
    base = make_tree({"pytest.ini": "", "app.py": "", "shared/conftest.py": LEAK, **files},
                     base=tmp_path_factory.mktemp("project"))
    for link, target in links.items():
        (base / link).parent.mkdir(parents=True, exist_ok=True)
        inside = target.startswith("<inside>/")
        os.symlink(base / target.removeprefix("<inside>/") if inside else outside / target, base / link)
    names = [f["name"] for f in ours(base / "app.py", base / test_file)]
    assert ("leaked" in names) is read
    assert "monkeypatch" in names


def test_pytest_plugins_names_read_the_installed_distributions_once(make_tree, monkeypatch):
    import importlib.util
    calls = {"packages_distributions": 0, "find_spec": []}
    real_distributions, real_find_spec = importlib.metadata.packages_distributions, importlib.util.find_spec

    def counted_distributions():
        calls["packages_distributions"] += 1
        return real_distributions()

    def counted_find_spec(name, *args):
        calls["find_spec"].append(name)
        return real_find_spec(name, *args)

    base = make_tree({
        "pytest.ini": "", "app.py": "",
        # Installed modules named again and again, here and by a project plugin.
        "conftest.py": 'pytest_plugins = ["fixtures.local", "flask.testing", "pluggy", "flask.testing", '
                       '"fixtures.local", "pytest_absent_plugin"]\n',
        "fixtures/__init__.py": "",
        "fixtures/local.py": 'pytest_plugins = ["flask.testing", "pytest_absent_plugin"]\n',
    })
    monkeypatch.setattr(importlib.metadata, "packages_distributions", counted_distributions)
    monkeypatch.setattr(importlib.util, "find_spec", counted_find_spec)
    mine = ours(base / "app.py", base / "test_app.py")
    assert calls["packages_distributions"] == 1
    assert calls["find_spec"].count("flask") == 1 and calls["find_spec"].count("pytest_absent_plugin") == 1
    assert "monkeypatch" in [f["name"] for f in mine]


def test_a_long_chain_of_plugin_modules_on_a_small_thread_stack(make_tree):
    chain = 3000
    files = {"pytest.ini": "", "app.py": "", "plug/__init__.py": "", "conftest.py": 'pytest_plugins = ["plug.p0"]\n',
             f"plug/p{chain}.py": "import pytest\n\n@pytest.fixture\ndef last():\n    return 1\n"}
    files.update({f"plug/p{i}.py": f'pytest_plugins = ["plug.p{i + 1}"]\n' for i in range(chain)})
    base = make_tree(files)
    script = textwrap.dedent("""\
        import sys, threading
        from ovra_analyze import _native
        threading.stack_size(256 * 1024)
        found = []
        thread = threading.Thread(target=lambda: found.extend(_native.context_fixtures(*sys.argv[1:])))
        thread.start()
        thread.join()
        print(found[0]["name"], found[0]["source"])
        """)
    run = subprocess.run([sys.executable, "-c", script, str(base / "app.py"), str(base / "test_app.py")],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    # The end of the chain is registered last: the nearest of the plugins.
    assert run.stdout.split() == ["last", f"plug/p{chain}.py:3"]
