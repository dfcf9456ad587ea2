"""The routes of a handler: read statically, checked against what the
frameworks themselves register for the same small projects."""
import contextlib
import importlib
import inspect
import os
import re
import sys
import uuid
import warnings

import pytest

from ovra_analyze import _native

pytestmark = pytest.mark.usefixtures("neutral_cwd")


@pytest.fixture
def make_project(make_tree):
    """A project tree whose root is marked, so the project walk stays inside it."""
    return lambda files: make_tree({"pyproject.toml": "", **files})


def routes(root, file, method):
    return _native.routes(str(root / file), method)


@contextlib.contextmanager
def imported_from(root):
    """Lets the project under `root` be imported; its modules are forgotten afterwards."""
    before = set(sys.modules)
    sys.path.insert(0, str(root))
    importlib.invalidate_caches()
    try:
        yield
    finally:
        sys.path.remove(str(root))
        for name in set(sys.modules) - before:
            if (getattr(sys.modules[name], "__file__", None) or "").startswith(str(root)):
                del sys.modules[name]


def load_app(text):
    """The application an `app` text names: "module:variable" or "module:factory()"."""
    module, _, attr = text.partition(":")
    factory = attr.endswith("()")
    value = getattr(importlib.import_module(module), attr.removesuffix("()"))
    return value() if factory else value


def the_app(found):
    apps = {r["app"] for r in found}
    assert len(apps) == 1 and None not in apps, found
    return load_app(apps.pop())


# ---------------------------------------------------------------- Flask

FLASK_CASES = {
    "blueprint with its own prefix": {
        "app.py": """
            from flask import Flask
            from views import bp
            app = Flask(__name__)
            app.register_blueprint(bp)
        """,
        "views.py": """
            from flask import Blueprint
            bp = Blueprint("items", __name__, url_prefix="/items/")
            @bp.route("/<int:item_id>", methods=["get", "PUT", "GET"])
            def handler(item_id): return ""
        """,
    },
    "blueprint without a prefix, registered with one": {
        "app.py": """
            import flask
            import views
            app = flask.Flask(__name__)
            app.register_blueprint(views.bp, url_prefix="/v1")
        """,
        "views.py": """
            from flask import Blueprint as B
            bp = B("items", __name__)
            @bp.post("")
            def handler(): return ""
        """,
    },
    "registration prefix wins over the blueprint's": {
        "app.py": """
            from flask import Flask
            from views import bp
            app = Flask(__name__)
            app.register_blueprint(bp, url_prefix="/over/")
        """,
        "views.py": """
            from flask import Blueprint
            bp = Blueprint("items", __name__, url_prefix="/own")
            @bp.route("/")
            @bp.delete("/<path:rest>")
            def handler(rest=None): return ""
        """,
    },
    "nested blueprints": {
        "app.py": """
            from flask import Flask
            from api import parent
            app = Flask(__name__)
            app.register_blueprint(parent, url_prefix="/api")
        """,
        "api.py": """
            from flask import Blueprint
            from views import child, plain
            parent = Blueprint("parent", __name__, url_prefix="/ignored")
            parent.register_blueprint(child)
            parent.register_blueprint(plain, url_prefix="/plain")
        """,
        "views.py": """
            from flask import Blueprint
            child = Blueprint("child", __name__, url_prefix="/child")
            plain = Blueprint("plain", __name__)
            @child.route("", endpoint="index")
            @plain.patch("/<string(length=2):code>")
            def handler(code=None): return ""
        """,
    },
    "a blueprint registered twice": {
        "app.py": """
            from flask import Flask
            from views import bp
            app = Flask(__name__)
            app.register_blueprint(bp, url_prefix="/a")
            app.register_blueprint(bp, url_prefix="/b", name="again")
        """,
        "views.py": """
            from flask import Blueprint
            bp = Blueprint("items", __name__)
            @bp.get("/x")
            def handler(): return ""
        """,
    },
    "an application factory": {
        "pkg/__init__.py": """
            from flask import Flask
            from .settings import PREFIX

            def create_app(config=None):
                app = Flask(__name__)
                from .views import bp
                app.register_blueprint(bp, url_prefix=PREFIX)
                return app
        """,
        "pkg/settings.py": """
            PREFIX = "/v2"
        """,
        "pkg/views.py": """
            from flask import Blueprint
            bp = Blueprint("items", __name__)
            @bp.route("/<uuid:key>", methods=("POST",))
            def handler(key): return ""
        """,
    },
    "a route on the application": {
        "pkg/__init__.py": "",
        "pkg/app.py": """
            from flask import Flask
            application = Flask(__name__)
            @application.route("/", methods=["GET", "POST"])
            @application.put("/<float:x>")
            def handler(x=0): return ""
        """,
    },
}

FLASK_HANDLERS = {
    "an application factory": "pkg/views.py",
    "a route on the application": "pkg/app.py",
}


def flask_registered(app, func):
    out = []
    for rule in app.url_map.iter_rules():
        if app.view_functions[rule.endpoint] is func:
            out.append((rule.rule, sorted(rule.methods - {"HEAD", "OPTIONS"}), rule.endpoint))
    return sorted(out)


@pytest.mark.parametrize("case", list(FLASK_CASES))
def test_flask_routes_match_the_url_map(make_project, case):
    root = make_project(FLASK_CASES[case])
    file = FLASK_HANDLERS.get(case, "views.py")
    found = routes(root, file, "handler")
    assert found and all(r["framework"] == "flask" and r["client"] == "app.test_client()" for r in found)
    with imported_from(root):
        app = the_app(found)
        module = importlib.import_module(file.removesuffix(".py").removesuffix("/__init__").replace("/", "."))
        registered = flask_registered(app, module.handler)
    ours = sorted((r["full_path"], sorted(r["methods"]), r["endpoint"]) for r in found)
    assert ours == registered


def test_flask_record_in_source_order(make_project):
    root = make_project(FLASK_CASES["registration prefix wins over the blueprint's"])
    assert routes(root, "views.py", "handler") == [
        {"framework": "flask", "methods": ["GET"], "path": "/", "full_path": "/over/", "path_params": [],
         "endpoint": "items.handler", "status_code": None, "response_model": None, "app": "app:app",
         "client": "app.test_client()"},
        {"framework": "flask", "methods": ["DELETE"], "path": "/<path:rest>", "full_path": "/over/<path:rest>",
         "path_params": [{"name": "rest", "converter": "path"}], "endpoint": "items.handler",
         "status_code": None, "response_model": None, "app": "app:app", "client": "app.test_client()"},
    ]


# ---------------------------------------------------------------- FastAPI

FASTAPI_CASES = {
    "a router with a prefix, included with one": {
        "main.py": """
            from fastapi import FastAPI
            from routers import users
            app = FastAPI()
            app.include_router(users.router, prefix="/v1")
        """,
        "routers/__init__.py": "",
        "routers/users.py": """
            from fastapi import APIRouter
            router = APIRouter(prefix="/users", tags=["users"])
            @router.get("/{user_id}")
            def handler(user_id: int): return {}
        """,
    },
    "nested routers": {
        "main.py": """
            from fastapi import FastAPI
            from routers.api import api
            app = FastAPI()
            app.include_router(api, prefix="/api")
        """,
        "routers/__init__.py": "",
        "routers/api.py": """
            from fastapi import APIRouter
            from .users import router as users_router
            api = APIRouter(prefix="/v1")
            api.include_router(users_router, prefix="/accounts")
        """,
        "routers/users.py": """
            from fastapi import APIRouter
            router = APIRouter(prefix="/users")
            @router.api_route("/{path:path}", methods=["put", "PATCH"])
            def handler(path: str): return {}
        """,
    },
    "several decorators, a router included twice": {
        "main.py": """
            import fastapi
            from routers.users import router
            app = fastapi.FastAPI()
            app.include_router(router)
            app.include_router(router, prefix="/legacy")
        """,
        "routers/__init__.py": "",
        "routers/users.py": """
            from fastapi import APIRouter
            router = APIRouter()
            @router.post("/items", status_code=201)
            @router.delete("/items/{item_id}")
            def handler(item_id: int = 0): return {}
        """,
    },
    "an application factory": {
        "main.py": """
            from fastapi import FastAPI
            from routers.users import router

            def create_app() -> FastAPI:
                application = FastAPI()
                application.include_router(router, prefix="/f")
                return application
        """,
        "routers/__init__.py": "",
        "routers/users.py": """
            from fastapi.routing import APIRouter
            router = APIRouter(prefix="/users")
            @router.get("")
            def handler(): return {}
        """,
    },
    "a route on the application": {
        "main.py": "",
        "routers/__init__.py": "",
        "routers/users.py": """
            from fastapi import FastAPI
            app = FastAPI()
            @app.head("/ping")
            @app.options("/ping")
            def handler(): return {}
        """,
    },
}


def fastapi_documented(app):
    """The (path, method) pairs the application documents, each of `handler`."""
    out = []
    for path, operations in app.openapi()["paths"].items():
        for method, operation in operations.items():
            assert operation["summary"] == "Handler"
            out.append((path, method.upper()))
    return sorted(out)


@pytest.mark.parametrize("case", list(FASTAPI_CASES))
def test_fastapi_routes_match_the_application(make_project, case):
    root = make_project(FASTAPI_CASES[case])
    found = routes(root, "routers/users.py", "handler")
    assert found and all(r["framework"] == "fastapi" and r["endpoint"] == "handler" for r in found)
    assert all(r["client"] == "fastapi.testclient.TestClient(app)" for r in found)
    with imported_from(root), warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate operation ids of a function with several routes
        documented = fastapi_documented(the_app(found))
    # The documentation writes `{name:converter}` as `{name}`.
    ours = sorted((re.sub(r"\{(\w+):\w+\}", r"{\1}", r["full_path"]), m) for r in found for m in r["methods"])
    assert ours == documented


def test_fastapi_status_code_and_response_model(make_project):
    root = make_project({
        "api.py": """
            from fastapi import FastAPI, status
            import schemas
            app = FastAPI()
            @app.post("/a", status_code=status.HTTP_201_CREATED, response_model=schemas.Item)
            @app.put("/b", status_code=204, response_model=list[schemas.Item])
            @app.patch("/c", status_code=int("200"))
            def handler(): ...
        """,
    })
    found = routes(root, "api.py", "handler")
    assert [(r["status_code"], r["response_model"]) for r in found] == [
        (201, "schemas.Item"), (204, None), (None, None)]


# ---------------------------------------------------------------- Sanic and Pyramid


def test_sanic_routes_match_the_router(make_project):
    name = "svc_" + uuid.uuid4().hex
    root = make_project({
        "svc/__init__.py": "",
        "svc/server.py": f"""
            from sanic import Sanic
            from .handlers import bp
            app = Sanic("{name}")
            app.blueprint(bp, url_prefix="/api")
        """,
        "svc/handlers.py": """
            from sanic import Blueprint
            bp = Blueprint("things", url_prefix="/ignored")
            @bp.get("/<tid:int>/<slug>")
            @bp.route("/any", methods=["POST", "put"], name="anything")
            async def handler(request, tid=0, slug=""): ...
        """,
    })
    found = routes(root, "svc/handlers.py", "handler")
    assert [r["endpoint"] for r in found] == ["things.handler", "things.anything"]
    with imported_from(root):
        app = the_app(found)
        registered = sorted((r.uri, sorted(r.methods)) for r in app.router.routes)
    # The router spells an untyped parameter as `str`.
    ours = sorted((re.sub(r"<(\w+)>", r"<\1:str>", r["full_path"]), sorted(r["methods"])) for r in found)
    assert ours == registered


def test_pyramid_routes_match_the_mapper(make_project):
    root = make_project({
        "pyr/__init__.py": """
            from pyramid.config import Configurator

            def main(global_config=None, **settings):
                with Configurator(settings=settings) as config:
                    config.add_route("home", "/")
                    config.include(".api", route_prefix="/api")
                    config.scan()
                return config.make_wsgi_app()
        """,
        "pyr/api.py": r"""
            from pyramid.view import view_config

            def includeme(config):
                config.add_route("item", r"items/{id:\d{1,4}}")

            @view_config(route_name="item", request_method=("GET", "post"), renderer="json")
            @view_config(route_name="home", renderer="json")
            def handler(request): return {}
        """,
    })
    found = routes(root, "pyr/api.py", "handler")
    assert [(r["endpoint"], r["methods"], r["full_path"], r["app"]) for r in found] == [
        ("item", ["GET", "POST"], "/api/items/{id:\\d{1,4}}", "pyr:main()"),
        ("home", [], "/", "pyr:main()"),
    ]
    assert found[0]["path_params"] == [{"name": "id", "converter": "\\d{1,4}"}]
    with imported_from(root), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from pyramid.interfaces import IRoutesMapper

        app = the_app(found)
        patterns = {r.name: "/" + r.pattern.lstrip("/") for r in app.registry.getUtility(IRoutesMapper).get_routes()}
    assert {r["endpoint"]: r["full_path"] for r in found} == patterns


# ---------------------------------------------------------------- Django

DJANGO_PROJECT = {
    "manage.py": "",
    "site_{tag}/__init__.py": "",
    "site_{tag}/settings.py": """
        SECRET_KEY = "x"
        ROOT_URLCONF = "site_{tag}.urls"
    """,
    "site_{tag}/urls.py": """
        from django.urls import include, path, re_path
        from shop_{tag} import views
        from shop_{tag} import urls as shop_urls

        extra = [path("extra/<str:word>/", views.item, name="extra")]
        urlpatterns = [
            path("store/", include("store_{tag}.urls", namespace="store")),
            path("direct/<slug:slug>/", views.item, name="direct"),
            path("inline/", include((extra, "inline"))),
            path("module/", include(shop_urls, namespace="other")),
        ]
        urlpatterns += [re_path(r"^old/(?P<pk>[0-9]+)/$", views.item, name="old")]
    """,
    "store_{tag}/__init__.py": "",
    "store_{tag}/urls.py": """
        from django.urls import include, path
        app_name = "store"
        urlpatterns = [path("shop/", include("shop_{tag}.urls"))]
    """,
    "shop_{tag}/__init__.py": "",
    "shop_{tag}/urls.py": """
        from django.urls import path
        from django.contrib.auth.decorators import login_required
        from . import views
        app_name = "shop"
        urlpatterns = [
            path("item/<int:pk>/", login_required(views.item), name="item"),
            path("page/", views.Page.as_view(), name="page"),
        ]
        urlpatterns.append(path("unnamed/", views.item))
    """,
    "shop_{tag}/views.py": """
        from django.views import View
        from django.views.decorators.http import require_http_methods

        @require_http_methods(["GET", "post"])
        def item(request, **kwargs): ...

        class Page(View):
            def get(self, request): ...
            def post(self, request): ...
    """,
}

SAMPLES = {"int": "5", "slug": "a-b", "str": "word", "path": "a/b", None: "word"}


@pytest.fixture(scope="module")
def django_ready():
    import django
    from django.conf import settings

    if not settings.configured:
        settings.configure(SECRET_KEY="x", ROOT_URLCONF=None, INSTALLED_APPS=[])
        django.setup()


def filled(full_path):
    return re.sub(r"<(?:(\w+):)?(\w+)>", lambda m: SAMPLES[m.group(1)], full_path)


@pytest.mark.parametrize("method,expected", [
    ("item", [
        ("store:shop:item", "/store/shop/item/<int:pk>/", ["GET", "POST"]),
        (None, "/store/shop/unnamed/", ["GET", "POST"]),
        ("direct", "/direct/<slug:slug>/", ["GET", "POST"]),
        ("inline:extra", "/inline/extra/<str:word>/", ["GET", "POST"]),
        ("other:item", "/module/item/<int:pk>/", ["GET", "POST"]),
        (None, "/module/unnamed/", ["GET", "POST"]),
        ("old", None, ["GET", "POST"]),
    ]),
    ("Page.get", [
        ("store:shop:page", "/store/shop/page/", ["GET", "POST"]),
        ("other:page", "/module/page/", ["GET", "POST"]),
    ]),
])
def test_django_routes_reverse_and_resolve(make_project, django_ready, method, expected):
    from django.urls import clear_url_caches, resolve, reverse

    tag = uuid.uuid4().hex[:8]
    root = make_project({k.format(tag=tag): v.replace("{tag}", tag) for k, v in DJANGO_PROJECT.items()})
    found = routes(root, f"shop_{tag}/views.py", method)
    assert [(r["endpoint"], r["full_path"], r["methods"]) for r in found] == expected
    assert all(r["client"] == "django.test.Client()" and r["app"] is None for r in found)
    urlconf = f"site_{tag}.urls"
    with imported_from(root):
        clear_url_caches()
        views = importlib.import_module(f"shop_{tag}.views")
        for r in found:
            if r["full_path"] is None:
                continue
            url = filled(r["full_path"])
            match = resolve(url, urlconf=urlconf)
            reached = getattr(match.func, "view_class", None) or inspect.unwrap(match.func)
            assert reached in (inspect.unwrap(views.item), views.Page)
            if r["endpoint"]:
                assert match.view_name == r["endpoint"]
                kwargs = {p["name"]: filled(f"<{p['converter']}:x>") for p in r["path_params"]}
                assert reverse(r["endpoint"], kwargs=kwargs, urlconf=urlconf) == url
        clear_url_caches()


def test_django_regex_route_keeps_its_pattern(make_project):
    tag = "re"
    root = make_project({k.format(tag=tag): v.replace("{tag}", tag) for k, v in DJANGO_PROJECT.items()})
    old = routes(root, "shop_re/views.py", "item")[-1]
    assert old["path"] == "^old/(?P<pk>[0-9]+)/$" and old["full_path"] is None
    assert old["path_params"] == [{"name": "pk", "converter": None}]


def test_the_test_context_carries_the_routes(make_project):
    import ovra_python

    root = make_project(FLASK_CASES["nested blueprints"])
    record = ovra_python.analyze_test_context(str(root / "views.py"), "handler")
    assert list(record)[-1] == "routes"
    assert record["routes"] == routes(root, "views.py", "handler")
    assert [r["endpoint"] for r in record["routes"]] == ["parent.child.index", "parent.plain.handler"]
