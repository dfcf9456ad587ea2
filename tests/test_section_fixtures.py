"""The framework sections of the records, read from a small source file per
framework family (tests/fixtures/sections/NAME.py) and compared with the
section keys stored beside it (NAME.json): per function and per class, the
flags that fired and the info records, route keys included.

    cd tests && OVRA_UPDATE_FIXTURES=1 ../.venv/bin/python -m pytest test_section_fixtures.py

rewrites the expected files instead, so a rule change is reviewed as a diff of
them. The web fixtures are real applications: they are also imported and their
registered routes, hooks and views compared with the records."""
import difflib
import importlib.util
import json
import os
import sys
import warnings
from pathlib import Path

import pytest

import ovra_python

FIXTURES = Path(__file__).parent / "fixtures" / "sections"
SOURCES = sorted(FIXTURES.glob("*.py"))
SECTIONS = (
    "flask", "fastapi", "sanic", "django", "database", "job", "email", "tornado", "pyramid", "tensorflow",
    "pytorch", "sklearn", "transformers", "mltracking",
)
SECTION_KEYS = {f"{s}_info" for s in SECTIONS}
FLAGS = {f"is_{s}" for s in SECTIONS}
UPDATE = os.environ.get("OVRA_UPDATE_FIXTURES") == "1"


def section_keys(record: dict) -> dict:
    """The info records and the flags that fired, in the record's order."""
    return {k: v for k, v in record.items() if k in SECTION_KEYS or (k in FLAGS and v is True)}


def sections_of(path: Path) -> dict:
    record = ovra_python.analyze_python_file(path)
    assert record["success"] is True, record.get("error")
    return {
        "functions": {name: section_keys(fn) for name, fn in record["functions"].items()},
        "classes": {
            name: dict(section_keys(cls), methods={m: section_keys(rec) for m, rec in cls["methods"].items()})
            for name, cls in record["classes"].items()
        },
    }


def as_text(value) -> str:
    return json.dumps(value, indent=2) + "\n"


@pytest.fixture(scope="module")
def records():
    """The section keys of each fixture, by its stem."""
    return {path.stem: sections_of(path) for path in SOURCES}


def load(stem: str):
    """Imports a fixture as a module of its own name."""
    name = f"section_fixture_{stem}"
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, FIXTURES / f"{stem}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


# ---------------------------------------------------------------- expected files


def compare(source: Path, sections: dict, update: bool) -> None:
    """Fails unless the expected file beside `source` holds `sections`; with
    `update`, (re)writes it instead."""
    expected_path = source.with_suffix(".json")
    actual = as_text(sections)
    if update:
        if not expected_path.exists() or expected_path.read_text(encoding="utf-8") != actual:
            expected_path.write_text(actual, encoding="utf-8")
        return
    if not expected_path.exists():
        pytest.fail(f"{expected_path.name} is missing: run with OVRA_UPDATE_FIXTURES=1 to write it", pytrace=False)
    expected = expected_path.read_text(encoding="utf-8")
    if actual != expected:
        pytest.fail(f"the sections of {source.name} differ from {expected_path.name} "
                    f"(OVRA_UPDATE_FIXTURES=1 rewrites it):\n{differences(expected, sections)}", pytrace=False)


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: p.stem)
def test_sections_match_expected_file(source, records):
    compare(source, records[source.stem], UPDATE)


def test_a_changed_record_is_shown_per_function_and_rewritten_on_request(tmp_path):
    source = tmp_path / "views.py"
    source.write_text('@app.route("/a")\ndef a():\n    pass\n\n\n@app.route("/b")\ndef b():\n    pass\n')
    compare(source, sections_of(source), update=True)
    source.write_text(source.read_text().replace('"/b"', '"/c"'))
    with pytest.raises(pytest.fail.Exception) as failure:
        compare(source, sections_of(source), update=False)
    message = str(failure.value)
    assert "--- expected functions/b" in message and "functions/a" not in message
    assert '-    "route_path": "/b",\n+    "route_path": "/c",' in message
    compare(source, sections_of(source), update=True)
    compare(source, sections_of(source), update=False)
    (tmp_path / "views.json").write_text("{")
    with pytest.raises(pytest.fail.Exception, match="expected file"):
        compare(source, sections_of(source), update=False)


def differences(expected_text: str, actual: dict) -> str:
    """A unified diff per function or class whose keys differ, else of the whole file."""
    def diff(old: str, new: str, where: str) -> str:
        return "".join(difflib.unified_diff(old.splitlines(keepends=True), new.splitlines(keepends=True),
                                            fromfile=f"expected {where}", tofile=f"analysed {where}"))

    try:
        expected = json.loads(expected_text)
    except ValueError:
        expected = None
    if not isinstance(expected, dict) or list(expected) != list(actual):
        return diff(expected_text, as_text(actual), "file")
    parts = []
    for group, entries in actual.items():
        old_entries = expected[group] if isinstance(expected[group], dict) else {}
        if list(old_entries) != list(entries):
            parts.append(diff(as_text(list(old_entries)), as_text(list(entries)), f"names of {group}"))
        for name in dict.fromkeys([*old_entries, *entries]):
            old = as_text(old_entries[name]) if name in old_entries else ""
            new = as_text(entries[name]) if name in entries else ""
            if old != new:
                parts.append(diff(old, new, f"{group}/{name}"))
    return "".join(parts) or diff(expected_text, as_text(actual), "file")


def test_every_expected_file_has_its_source():
    assert sorted(p.stem for p in FIXTURES.glob("*.json")) == [p.stem for p in SOURCES]


def test_every_section_fires_in_some_fixture(records):
    fired = set()
    for sections in records.values():
        for record in sections["functions"].values():
            fired |= {k for k in record if k in FLAGS}
        for record in sections["classes"].values():
            fired |= {k for k in record if k in FLAGS}
    assert fired == FLAGS


# ---------------------------------------------------------------- the real frameworks


def infos(records, stem: str, key: str) -> dict:
    """The `key` record of each function of a fixture that has one."""
    return {name: fn[key] for name, fn in records[stem]["functions"].items() if key in fn}


def own(module, functions) -> dict:
    """The fixture's own functions among `functions`, by name."""
    return {f.__name__: f for f in functions if getattr(f, "__module__", None) == module.__name__}


@pytest.mark.parametrize("stem,own_section", [
    ("flask_app", "flask_info"), ("fastapi_app", "fastapi_info"), ("sanic_app", "sanic_info"),
])
def test_decorators_on_application_objects_fire_their_framework_alone(records, stem, own_section):
    # `@app.post` on a Flask app, `@router.get` on an APIRouter, `@bp.get` on a Sanic Blueprint
    decorator_sections = {"flask_info", "fastapi_info", "sanic_info"}
    for name, fn in records[stem]["functions"].items():
        web = decorator_sections & set(fn)
        assert web <= {own_section}, name


def test_flask_fixture_matches_the_application(records):
    module = load("flask_app")
    app = module.app
    flask = infos(records, "flask_app", "flask_info")
    rules = {}
    for rule in app.url_map.iter_rules():
        # the module's functions; a class-based view's function is made by as_view
        name = rule.endpoint.rpartition(".")[2]
        if getattr(module, name, None) is app.view_functions[rule.endpoint]:
            rules.setdefault(name, []).append(rule)
    kinds = dict.fromkeys(rules, "http_endpoint")
    kinds.update(dict.fromkeys(own(module, app.before_request_funcs[None]), "before_request"))
    kinds.update(dict.fromkeys(own(module, app.after_request_funcs[None]), "after_request"))
    kinds.update(dict.fromkeys(own(module, app.template_context_processors[None]), "context_processor"))
    kinds.update(dict.fromkeys(own(module, app.jinja_env.filters.values()), "template_filter"))
    codes = {}
    for code, handlers in app.error_handler_spec[None].items():
        for name in own(module, handlers.values()):
            kinds[name] = "error_handler"
            codes.setdefault(name, []).append(code)
    assert {name: info["route_type"] for name, info in flask.items()} == kinds
    assert {name: flask[name]["error_codes"] for name in codes} == codes
    for name, routes in rules.items():
        info = flask[name]
        # Flask adds HEAD and OPTIONS by itself; the record lists what the decorators declare.
        assert set(info["http_methods"]) == set().union(*(r.methods for r in routes)) - {"HEAD", "OPTIONS"}, name
        blueprint = routes[0].endpoint.rpartition(".")[0] or None
        assert info["blueprint_name"] == blueprint, name
        prefix = (app.blueprints[blueprint].url_prefix or "") if blueprint else ""
        assert prefix + info["route_path"] in {r.rule for r in routes}, name


def test_fastapi_fixture_matches_the_application(records):
    module = load("fastapi_app")
    app, router = module.app, module.router
    fastapi = infos(records, "fastapi_app", "fastapi_info")
    kinds = {}
    for route in [*app.routes, *router.routes]:
        endpoint = getattr(route, "endpoint", None)
        if getattr(endpoint, "__module__", None) != module.__name__:
            continue
        info = fastapi[endpoint.__name__]
        kinds[endpoint.__name__] = "http_endpoint" if getattr(route, "methods", None) else "websocket"
        if info["http_method"] is not None:
            assert info["http_method"] in route.methods
        assert route.path == (router.prefix if route in router.routes else "") + info["route_path"]
        assert info["router_name"] == ("router" if route in router.routes else "app")
    for middleware in app.user_middleware:
        kinds[middleware.kwargs["dispatch"].__name__] = "middleware"
    handlers = {h.__name__: t.__name__ for t, h in app.exception_handlers.items() if h.__module__ == module.__name__}
    kinds.update(dict.fromkeys(handlers, "exception_handler"))
    kinds.update(dict.fromkeys(own(module, app.router.on_startup), "event_handler"))
    assert {name: info["route_type"] for name, info in fastapi.items()} == kinds
    assert {name: fastapi[name]["exception_types"] for name in handlers} == {n: [t] for n, t in handlers.items()}
    assert {name: fastapi[name]["event_type"] for name in own(module, app.router.on_startup)} == {"warm_up": "startup"}


def test_sanic_fixture_matches_the_application(records):
    module = load("sanic_app")
    sanic = infos(records, "sanic_app", "sanic_info")
    routes = {route.handler.__name__: route for route in module.app.router.routes}
    assert routes, "no routes registered"
    for name, route in routes.items():
        info = sanic[name]
        parts = route.name.split(".")
        blueprint = parts[1] if len(parts) == 3 else None
        path = "/" + route.path
        if "is_route_handler" in info:
            # the form the body calls give: every declared method
            assert set(info["http_methods"]) == route.methods, name
            assert info["uses_blueprint"] is (blueprint is not None), name
        else:
            assert info["route_type"] == ("websocket" if route.extra.websocket else "http_endpoint"), name
            if info["http_method"] is not None:
                assert info["http_method"] in route.methods, name
            assert info["blueprint_name"] == blueprint, name
        prefix = module.app.blueprints[blueprint].url_prefix if blueprint else ""
        assert path.rstrip("/") == (prefix + info["route_path"]).rstrip("/"), name


DJANGO_METHODS = ("GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "TRACE")


@pytest.fixture(scope="module")
def django_views():
    import django
    from django.conf import settings

    if not settings.configured:
        settings.configure(ALLOWED_HOSTS=["testserver"], SECRET_KEY="section-fixtures", LOGGING_CONFIG=None)
        django.setup()
    return load("django_views")


def answered(view) -> set:
    """The methods a view does not refuse with 405 (a view that goes on to fail has accepted the method)."""
    from django.test import RequestFactory

    factory = RequestFactory()
    methods = set()
    for method in DJANGO_METHODS:
        try:
            refused = view(getattr(factory, method.lower())("/")).status_code == 405
        except Exception:
            refused = False
        if not refused:
            methods.add(method)
    return methods


def test_django_fixture_matches_the_views(records, django_views):
    from django.views import View

    sections = records["django_views"]
    for name, fn in sections["functions"].items():
        listed = set(fn["django_info"]["http_methods"])
        answers = answered(getattr(django_views, name))
        # no declared methods: the view takes them all
        assert listed == answers if listed else answers == set(DJANGO_METHODS), name
    classes = {name: cls for name, cls in vars(django_views).items()
               if isinstance(cls, type) and issubclass(cls, View) and cls.__module__ == django_views.__name__}
    assert {name for name, cls in sections["classes"].items() if "django_info" in cls} == set(classes)
    for name, cls in classes.items():
        listed = set(sections["classes"][name]["django_info"]["http_methods"])
        if not listed:
            continue
        # Django answers OPTIONS for every view, and HEAD where get is defined.
        assert listed <= answered(cls.as_view()) <= listed | {"HEAD", "OPTIONS"}, name


def test_pyramid_fixture_matches_the_scanned_views(records):
    from pyramid.config import Configurator
    from pyramid.security import NO_PERMISSION_REQUIRED

    module = load("pyramid_app")
    pyramid = infos(records, "pyramid_app", "pyramid_info")
    config = Configurator()
    for route in ("home", "page", "admin"):
        config.add_route(route, f"/{route}")
    config.scan(module)
    config.commit()
    views = {}
    for entry in config.registry.introspector.get_category("views"):
        view = entry["introspectable"]
        if getattr(view["callable"], "__module__", None) == module.__name__ and not view["attr"]:
            views[view["callable"].__name__] = entry
    assert {name for name, info in pyramid.items() if info["is_view"]} == set(views)
    for name, entry in views.items():
        view, info = entry["introspectable"], pyramid[name]
        assert info["route_name"] == view["route_name"], name
        declared = set().union(*(p.val for p in view["predicates"] if hasattr(p, "val")))
        # Pyramid adds HEAD to GET by itself.
        assert set(info["http_methods"]) == declared - ({"HEAD"} if "GET" in declared else set()), name
        permissions = [r["value"] for r in entry["related"] if r.category_name == "permissions"]
        permissions = [p for p in permissions if p != NO_PERMISSION_REQUIRED]
        assert info["permission"] == (permissions[0] if permissions else None), name


def test_tornado_fixture_matches_the_handlers(records):
    import tornado.web

    module = load("tornado_app")
    tornado_infos = infos(records, "tornado_app", "tornado_info")
    for name, info in tornado_infos.items():
        handler_method = callable(getattr(tornado.web.RequestHandler, name, None))
        assert info["is_handler_method"] is handler_method, name
        if handler_method:
            verb = name.upper() if name.upper() in tornado.web.RequestHandler.SUPPORTED_METHODS else "HANDLER"
            assert info["http_method"] == verb, name
        authenticated = getattr(getattr(module, name), "__wrapped__", None) is not None
        assert info["is_authenticated"] is authenticated, name
    app = module.make_app()
    assert isinstance(app, tornado.web.Application)
    assert tornado_infos["make_app"]["handler_operations"] == ["tornado.web.Application"]
