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
        if app.view_functions.get(rule.endpoint) is func:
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
        {"framework": "flask", "kind": "http", "methods": ["GET"], "path": "/", "full_path": "/over/",
         "path_params": [], "endpoint": "items.handler", "status_code": None, "response_model": None,
         "app": "app:app", "client": "app.test_client()"},
        {"framework": "flask", "kind": "http", "methods": ["DELETE"], "path": "/<path:rest>",
         "full_path": "/over/<path:rest>", "path_params": [{"name": "rest", "converter": "path"}],
         "endpoint": "items.handler", "status_code": None, "response_model": None, "app": "app:app",
         "client": "app.test_client()"},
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
    assert list(record)[-5:-3] == ["routes", "routes_truncated"] and record["routes_truncated"] is False
    assert record["routes"] == routes(root, "views.py", "handler")
    assert [r["endpoint"] for r in record["routes"]] == ["parent.child.index", "parent.plain.handler"]


# ---------------------------------------------------------------- which decorators route


@pytest.mark.parametrize("source,expected", [
    # The constructor's import decides the framework, not the decorator's name.
    ("from sanic import Blueprint\nbp = Blueprint('b')\n@bp.route('/x')\ndef handler(r): ...", ["sanic"]),
    ("from flask import Blueprint\nbp = Blueprint('b', __name__)\n@bp.route('/x')\ndef handler(): ...", ["flask"]),
    ("import fastapi\nr = fastapi.routing.APIRouter()\n@r.get('/x')\ndef handler(): ...", ["fastapi"]),
    ("from flask import Flask\napp = Flask(__name__)\n@app.get('/x')\n@app.post('/y')\ndef handler(): ...",
     ["flask", "flask"]),
    # Objects that are no application or blueprint of a known framework.
    ("from cachelib import Cache\ncache = Cache()\n@cache.get('/x')\ndef handler(): ...", []),
    ("from somewhere import app\n@app.get('/x')\ndef handler(): ...", []),
    ("from flask_restx import Api\napi = Api()\n@api.route('/x')\ndef handler(): ...", []),
    ("from flask import Flask\ndef get_app(): return Flask(__name__)\n@get_app().get('/x')\ndef handler(): ...", []),
    ("from flask import route\n@route('/x')\ndef handler(): ...", []),
    ("app = object()\n@app.get('/x')\ndef handler(): ...", []),
    # A decorator the object's framework does not route with.
    ("from flask import Flask\napp = Flask(__name__)\n@app.head('/x')\ndef handler(): ...", []),
    ("from fastapi import FastAPI\napp = FastAPI()\n@app.route('/x')\ndef handler(): ...", []),
    ("from flask import Flask\napp = Flask(__name__)\n@app.websocket('/x')\ndef handler(): ...", []),
    ("from flask import Flask\napp = Flask(__name__)\n@app.get\ndef handler(): ...", []),
    # The binding the decorator sees is the one made before it.
    ("from flask import Flask\napp = object()\n@app.get('/x')\ndef handler(): ...\napp = Flask(__name__)", []),
    ("def handler(): ...", []),
])
def test_the_object_type_decides(make_project, source, expected):
    root = make_project({"mod.py": source})
    assert [r["framework"] for r in routes(root, "mod.py", "handler")] == expected


@pytest.mark.parametrize("decorator,methods", [
    ("route('/x')", ["GET"]),
    ("route('/x', methods=['post', 'Get', 'POST'])", ["POST", "GET"]),
    ("route('/x', methods=METHODS)", []),
    ("route('/x', methods=[])", []),
    ("patch('/x')", ["PATCH"]),
])
def test_flask_declared_methods(make_project, decorator, methods):
    root = make_project({"mod.py": f"""
        from flask import Flask
        app = Flask(__name__)
        METHODS = ["PUT"]
        @app.{decorator}
        def handler(): ...
    """})
    assert routes(root, "mod.py", "handler")[0]["methods"] == methods


# ---------------------------------------------------------------- prefixes that cannot be resolved

VIEWS = """
    import os
    from flask import Blueprint
    bp = Blueprint("items", __name__, url_prefix=PREFIX)
    @bp.get("/x")
    def handler(): ...
"""


@pytest.mark.parametrize("prefix,app_source,expected", [
    ('"/own"', "app.register_blueprint(bp)", ("/own/x", "items.handler", "app:app")),
    ('os.environ["P"]', "app.register_blueprint(bp)", (None, "items.handler", "app:app")),
    ('"/own"', 'app.register_blueprint(bp, url_prefix=os.environ["P"])', (None, "items.handler", "app:app")),
    ('"/own"', "app.register_blueprint(bp, url_prefix=None)", ("/own/x", "items.handler", "app:app")),
    ('"/own"', 'app.register_blueprint(bp, **{"url_prefix": "/v"})', (None, "items.handler", "app:app")),
    ('"/own"', 'app.register_blueprint(bp, name=os.environ["N"])', ("/own/x", None, "app:app")),
    # Registered on something that is no application: the way out is not known.
    ('"/own"', "def init(app):\n    app.register_blueprint(bp)", (None, None, None)),
    # Never registered.
    ('"/own"', "", (None, None, None)),
])
def test_unresolved_prefixes_give_no_full_path(make_project, prefix, app_source, expected):
    root = make_project({
        "views.py": VIEWS.replace("PREFIX", prefix),
        "app.py": "import os\nfrom flask import Flask\nfrom views import bp\napp = Flask(__name__)\n" + app_source,
    })
    [found] = routes(root, "views.py", "handler")
    assert (found["full_path"], found["endpoint"], found["app"]) == expected
    assert found["path"] == "/x" and found["methods"] == ["GET"]


def test_a_path_that_is_no_constant(make_project):
    root = make_project({"mod.py": """
        from fastapi import FastAPI
        app = FastAPI()
        BASE = "/base"
        @app.get(BASE)
        @app.get(f"{BASE}/x")
        def handler(): ...
    """})
    assert [(r["path"], r["full_path"]) for r in routes(root, "mod.py", "handler")] == [
        ("/base", "/base"), (None, None)]


def test_sanic_version_prefix_is_not_followed(make_project):
    root = make_project({"mod.py": """
        from sanic import Sanic
        app = Sanic("x")
        @app.get("/a", version=1)
        @app.get("/b")
        async def handler(request): ...
    """})
    assert [r["full_path"] for r in routes(root, "mod.py", "handler")] == [None, "/b"]


# ---------------------------------------------------------------- following imports


def chain(length):
    """A blueprint re-exported through `length` modules before app.py registers it."""
    files = {
        "pkg/__init__.py": "",
        "pkg/views.py": "from flask import Blueprint\nbp = Blueprint('b', __name__)\n@bp.get('/x')\ndef handler(): ...",
        "app.py": f"from flask import Flask\nfrom pkg.m0 import bp\napp = Flask(__name__)\n"
                  f"app.register_blueprint(bp, url_prefix='/p')",
    }
    for i in range(length):
        target = f"m{i + 1}" if i + 1 < length else "views"
        files[f"pkg/m{i}.py"] = f"from .{target} import bp"
    return files


@pytest.mark.parametrize("length,full_path", [(1, "/p/x"), (8, "/p/x"), (12, None)])
def test_imports_are_followed_at_most_ten_steps(make_project, length, full_path):
    root = make_project(chain(length))
    assert [r["full_path"] for r in routes(root, "pkg/views.py", "handler")] == [full_path]


def test_import_cycles_end(make_project):
    root = make_project({
        "a.py": "from b import bp",
        "b.py": "from a import bp",
        "views.py": "from flask import Blueprint\nbp = Blueprint('b', __name__)\n@bp.get('/x')\ndef handler(): ...",
        "app.py": "from flask import Flask\nfrom a import bp\nimport views\napp = Flask(__name__)\n"
                  "app.register_blueprint(bp)\napp.register_blueprint(views.bp, url_prefix='/v')",
    })
    assert [r["full_path"] for r in routes(root, "views.py", "handler")] == ["/v/x"]


def test_star_imports_and_package_reexports(make_project):
    root = make_project({
        "api/__init__.py": "from .routes import *",
        "api/routes.py": "from fastapi import APIRouter\nrouter = APIRouter(prefix='/r')\n"
                         "@router.get('/x')\ndef handler(): ...",
        "main.py": "from fastapi import FastAPI\nimport api\napp = FastAPI()\napp.include_router(api.router)",
    })
    assert [r["full_path"] for r in routes(root, "api/routes.py", "handler")] == ["/r/x"]


# ---------------------------------------------------------------- Django views and URL modules


def django_project(views, urls, **more):
    return {
        "manage.py": "",
        "site/__init__.py": "",
        "site/settings.py": "ROOT_URLCONF = 'site.urls'",
        "site/urls.py": "from django.urls import include, path\nfrom app import views\n" + urls,
        "app/__init__.py": "",
        "app/views.py": "from django.http import HttpResponse\n" + views,
        **more,
    }


@pytest.mark.parametrize("views,method,expected", [
    ("def v(request): ...", "v", []),
    ("from django.views.decorators.http import require_POST\n@require_POST\ndef v(request): ...", "v", ["POST"]),
    ("from django.views.decorators.http import require_safe\n@require_safe\ndef v(request): ...", "v",
     ["GET", "HEAD"]),
    ("from django.views.decorators import http\n@http.require_http_methods(['put', 'get'])\ndef v(request): ...",
     "v", ["PUT", "GET"]),
    # The first decorator that declares methods decides; one that cannot be read does not.
    ("from django.views.decorators.http import *\n@require_http_methods(M)\n@require_GET\n"
     "@require_POST\ndef v(request): ...", "v", ["GET"]),
    ("from rest_framework.decorators import api_view\n@api_view\ndef v(request): ...", "v", ["GET"]),
    ("from rest_framework.decorators import api_view\n@api_view(['post'])\ndef v(request): ...", "v", ["POST"]),
    ("from rest_framework.decorators import api_view\n@api_view(http_method_names=['DELETE'])\n"
     "def v(request): ...", "v", ["DELETE"]),
    ("from django.views import View\nclass V(View):\n    def post(self, r): ...\n    def helper(self): ...\n"
     "    def get(self, r): ...", "V.get", ["POST", "GET"]),
    ("from django.views import View\nclass V(View):\n    http_method_names = ['get', 'options']\n"
     "    def get(self, r): ...\n    def post(self, r): ...", "V.post", ["GET", "OPTIONS"]),
])
def test_django_methods(make_project, views, method, expected):
    view = "views.V.as_view()" if "." in method else "views.v"
    root = make_project(django_project(views, f"urlpatterns = [path('x/', {view}, name='x')]"))
    [found] = routes(root, "app/views.py", method)
    assert (found["methods"], found["full_path"], found["endpoint"]) == (expected, "/x/", "x")


def test_django_settings_module_first_in_path_order(make_project):
    files = django_project("def v(request): ...", "urlpatterns = [path('first/', views.v)]")
    files.update({
        "site/urls_b.py": "from django.urls import path\nfrom app import views\n"
                          "urlpatterns = [path('second/', views.v)]",
        "site/settings_b.py": "ROOT_URLCONF = 'site.urls_b'",
        "conf/settings/__init__.py": "",
        "conf/settings/base.py": "DEBUG = True",
    })
    assert [r["full_path"] for r in routes(make_project(files), "app/views.py", "v")] == ["/first/"]


def test_django_without_settings_or_urls(make_project):
    files = django_project("def v(request): ...", "urlpatterns = [path('x/', views.v)]")
    files["site/settings.py"] = "ROOT_URLCONF = 'site.missing'"
    assert routes(make_project(files), "app/views.py", "v") == []


@pytest.mark.parametrize("broken", ["urlpatterns = [path('x/', views.v", "\x00", "def f(:"])
def test_url_modules_that_do_not_parse(make_project, broken):
    files = django_project("def v(request): ...", "urlpatterns = [path('a/', include('app.urls')), "
                                                  "path('b/', views.v)]")
    files["app/urls.py"] = broken
    assert [r["full_path"] for r in routes(make_project(files), "app/views.py", "v")] == ["/b/"]
    files["site/urls.py"] = broken
    assert routes(make_project(files), "app/views.py", "v") == []


def test_url_modules_that_include_themselves(make_project):
    files = django_project("def v(request): ...", "urlpatterns = [path('loop/', include('site.urls')), "
                                                  "path('x/', views.v)]")
    found = routes(make_project(files), "app/views.py", "v")
    # Each level of the cycle reaches the view once more, up to the bound.
    assert found[-1]["full_path"] == "/x/" and len(found) <= 12
    assert all(r["full_path"].endswith("x/") for r in found)


# ---------------------------------------------------------------- the records agree with the routes

AGREEING_FLASK = {
    "a module constant as the rule": """
        from flask import Blueprint
        RULE = "/<int:item_id>"
        bp = Blueprint("items", __name__)
        @bp.route(RULE)
        def handler(item_id): return ""
    """,
    "a shortcut and a route on one blueprint": """
        from flask import Blueprint
        bp = Blueprint("items", __name__)
        @bp.get("/a")
        @bp.route("/b", methods=["POST"])
        def handler(): return ""
    """,
    "a shortcut on the application": """
        from flask import Blueprint, Flask
        bp = Blueprint("items", __name__)
        app = Flask(__name__)
        @app.get("/ping")
        def handler(): return ""
    """,
}


@pytest.mark.parametrize("case", list(AGREEING_FLASK))
def test_flask_records_agree_with_the_routes(make_project, case):
    import ovra_python

    root = make_project({
        "views.py": AGREEING_FLASK[case],
        "app.py": "from flask import Flask\nfrom views import bp\napp = Flask(__name__)\napp.register_blueprint(bp)",
    })
    record = ovra_python.analyze_python_file(str(root / "views.py"))["functions"]["handler"]
    found = routes(root, "views.py", "handler")
    assert (record["is_flask"], record["is_fastapi"], record["is_sanic"]) == (True, False, False)
    assert "fastapi_info" not in record and "sanic_info" not in record
    info = record["flask_info"]
    assert info["route_path"] == found[0]["path"]
    assert info["http_methods"] == [m for r in found for m in r["methods"]]
    with imported_from(root):
        views = importlib.import_module("views")
        app = getattr(views, "app", None) or importlib.import_module("app").app
        registered = flask_registered(app, views.handler)
    assert sorted(m for _, methods, _ in registered for m in methods) == sorted(info["http_methods"])
    assert info["route_path"] in {rule for rule, _, _ in registered}


@pytest.mark.parametrize("body,expected", [
    # an annotated assignment counts
    ("    http_method_names: list = ['get']\n", ["GET"]),
    # the last binding is the one the class keeps
    ("    http_method_names = ['get']\n    http_method_names = ['post', 'put']\n", ["POST", "PUT"]),
    ("    http_method_names = ['get']\n    http_method_names: list = METHODS\n", ["GET", "POST"]),
])
def test_django_class_records_agree_with_the_routes(make_project, body, expected):
    import ovra_python

    views = f"from django.views import View\nMETHODS = ['x']\nclass V(View):\n{body}" \
            "    def get(self, r): ...\n    def post(self, r): ...\n"
    root = make_project(django_project(views, "urlpatterns = [path('x/', views.V.as_view(), name='x')]"))
    record = ovra_python.analyze_python_file(str(root / "app/views.py"))["classes"]["V"]
    [found] = routes(root, "app/views.py", "V.get")
    assert record["django_info"]["http_methods"] == found["methods"] == expected
    if "METHODS" not in body:  # what the class keeps, as Django reads it
        namespace = {}
        exec(views, namespace)
        assert [m.upper() for m in namespace["V"].http_method_names] == expected


# ---------------------------------------------------------------- configurations that multiply


def django_chain(levels, prefixes):
    """`levels` URL modules, each including the next once per prefix; the last lists the view."""
    files = django_project("def v(request): ...", "urlpatterns = [path('root/', include('site.u0'))]")
    for i in range(levels):
        entries = ", ".join(f"path('{p}', include('site.u{i + 1}'))" for p in prefixes)
        files[f"site/u{i}.py"] = f"from django.urls import include, path\nurlpatterns = [{entries}]"
    files[f"site/u{levels}.py"] = ("from django.urls import path\nfrom app import views\n"
                                   "urlpatterns = [path('x/', views.v, name='x')]")
    return files


def flask_chain(levels, prefixes):
    """Blueprints nested `levels` deep, each registered on the next once per prefix."""
    files = {"views.py": "from flask import Blueprint\nbp0 = Blueprint('b0', __name__)\n"
                         "@bp0.get('/x')\ndef handler(): ..."}
    for i in range(1, levels + 1):
        parent = "app" if i == levels else f"bp{i}"
        ctor = "Flask(__name__)" if i == levels else f"Blueprint('b{i}', __name__)"
        registrations = "".join(f"{parent}.register_blueprint(bp{i - 1}, url_prefix='/{p}', name='n{j}')\n"
                                for j, p in enumerate(prefixes))
        source = "views" if i == 1 else f"level{i - 1}"
        files[f"level{i}.py"] = (f"from flask import Flask, Blueprint\nfrom {source} import bp{i - 1}\n"
                                 f"{parent} = {ctor}\n{registrations}")
    return files


@pytest.mark.parametrize("files,handler,count,truncated", [
    (django_chain(8, ["a/", "b/", "c/", "d/", "e/", "f/"]), ("app/views.py", "v"), 64, True),
    # the same module under the same prefix is walked once
    (django_chain(8, ["a/"] * 6), ("app/views.py", "v"), 1, False),
    (django_chain(3, ["a/", "b/", "c/", "d/"]), ("app/views.py", "v"), 64, False),
    (django_chain(2, ["a/", "b/", "a/"]), ("app/views.py", "v"), 4, False),
    (flask_chain(7, ["a", "b", "c", "d", "e", "f"]), ("views.py", "handler"), 64, True),
    (flask_chain(3, ["a", "b", "c", "d"]), ("views.py", "handler"), 64, False),
    (flask_chain(2, ["a", "b"]), ("views.py", "handler"), 4, False),
])
def test_routes_of_one_handler_are_capped(make_project, files, handler, count, truncated):
    import ovra_python

    root = make_project(files)
    record = ovra_python.analyze_test_context(str(root / handler[0]), handler[1])
    keys = list(record)
    assert keys[keys.index("routes") + 1] == "routes_truncated"
    found, cut = record["routes"], record["routes_truncated"]
    assert (len(found), cut) == (count, truncated)
    paths = [r["full_path"] for r in found]
    assert len(set(paths)) == len(paths) and all(p.endswith("x/") or p.endswith("/x") for p in paths)
    assert found == routes(root, *handler)


# ---------------------------------------------------------------- bad input


def test_registering_modules_that_do_not_parse_or_read(make_project):
    root = make_project({
        "views.py": "from flask import Blueprint\nbp = Blueprint('b', __name__)\n@bp.get('/x')\ndef handler(): ...",
        "app.py": "from flask import Flask\nfrom views import bp\napp = Flask(__name__)\n"
                  "app.register_blueprint(bp, url_prefix='/ok')",
        "broken.py": "register_blueprint(",
        "latin.py": "",
    })
    (root / "latin.py").write_bytes(b"# register_blueprint \xe9\xff\n")
    os.mkfifo(root / "fifo_register_blueprint.py")
    assert [r["full_path"] for r in routes(root, "views.py", "handler")] == ["/ok/x"]


def test_link_loops_and_many_files(make_project):
    files = {f"pkg{i}/mod{j}.py": "x = 1\n" for i in range(30) for j in range(100)}
    files.update({
        "views.py": "from flask import Blueprint\nbp = Blueprint('b', __name__)\n@bp.get('/x')\ndef handler(): ...",
        "zz/app.py": "from flask import Flask\nfrom views import bp\napp = Flask(__name__)\n"
                     "app.register_blueprint(bp, url_prefix='/ok')",
    })
    root = make_project(files)
    os.symlink(root, root / "pkg0" / "loop")
    assert [r["full_path"] for r in routes(root, "views.py", "handler")] == ["/ok/x"]


# ---------------------------------------------------------------- path parameters


@pytest.mark.parametrize("module,decorator,params", [
    ("from flask import Flask\napp = Flask(__name__)", "@app.get('/<a>/<int:b>/<string(length=2):c>')",
     [("a", None), ("b", "int"), ("c", "string")]),
    ("from fastapi import FastAPI\napp = FastAPI()", "@app.get('/{a}/{rest:path}')", [("a", None), ("rest", "path")]),
    ("from sanic import Sanic\napp = Sanic('s')", "@app.get('/u/<uid:int>/<slug>')", [("uid", "int"), ("slug", None)]),
    ("from flask import Flask\napp = Flask(__name__)", "@app.get('/plain')", []),
])
def test_path_params(make_project, module, decorator, params):
    root = make_project({"mod.py": f"{module}\n{decorator}\ndef handler(): ..."})
    [found] = routes(root, "mod.py", "handler")
    assert [(p["name"], p["converter"]) for p in found["path_params"]] == params


def test_path_params_follow_the_full_path(make_project):
    root = make_project({
        "views.py": "from flask import Blueprint\nbp = Blueprint('b', __name__)\n@bp.get('/<int:id>')\n"
                    "def handler(id): ...",
        "app.py": "from flask import Flask\nfrom views import bp\napp = Flask(__name__)\n"
                  "app.register_blueprint(bp, url_prefix='/<lang>')",
    })
    [found] = routes(root, "views.py", "handler")
    assert found["path_params"] == [{"name": "lang", "converter": None}, {"name": "id", "converter": "int"}]


def test_tests_do_not_configure_the_application(make_project):
    files = django_project("def v(request): ...", "urlpatterns = [path('real/', views.v)]")
    files.update({
        "a_tests/tests/settings.py": "ROOT_URLCONF = 'site.test_urls'",
        "site/test_urls.py": "from django.urls import path\nfrom app import views\nurlpatterns = [path('t/', views.v)]",
        "views.py": "from flask import Blueprint\nbp = Blueprint('b', __name__)\n@bp.get('/x')\ndef handler(): ...",
        "conftest.py": "from flask import Flask\nfrom views import bp\napp = Flask(__name__)\n"
                       "app.register_blueprint(bp, url_prefix='/test')",
        "test_app.py": "from flask import Flask\nfrom views import bp\napp = Flask(__name__)\n"
                       "app.register_blueprint(bp, url_prefix='/test')",
        "wsgi.py": "from flask import Flask\nfrom views import bp\napp = Flask(__name__)\n"
                   "app.register_blueprint(bp, url_prefix='/real')",
    })
    root = make_project(files)
    assert [r["full_path"] for r in routes(root, "views.py", "handler")] == ["/real/x"]
    assert [r["full_path"] for r in routes(root, "app/views.py", "v")] == ["/real/"]


def test_statements_on_one_line_bind_in_order(make_project):
    root = make_project({
        "views.py": "from flask import Blueprint\nbp = Blueprint('b', __name__)\n@bp.get('/x')\ndef handler(): ...",
        "app.py": "from flask import Flask; from views import bp\n"
                  "app = Flask(__name__); app.register_blueprint(bp, url_prefix='/v1'); app = None",
    })
    assert [(r["full_path"], r["app"]) for r in routes(root, "views.py", "handler")] == [("/v1/x", "app:app")]


def test_a_package_that_imports_its_own_submodule(make_project):
    root = make_project({
        "pkg/__init__.py": "from . import views",
        "pkg/views.py": "from flask import Blueprint\nbp = Blueprint('b', __name__)\n@bp.get('/x')\ndef handler(): ...",
        "app.py": "from flask import Flask\nfrom pkg import views\napp = Flask(__name__)\n"
                  "app.register_blueprint(views.bp, url_prefix='/v1')",
    })
    assert [r["full_path"] for r in routes(root, "pkg/views.py", "handler")] == ["/v1/x"]


VIEW_X = "from flask import Blueprint\nbp = Blueprint('b', __name__)\n@bp.get('/x')\ndef handler(): ...\n"


@pytest.mark.parametrize("files,handler,expected", [
    # The import root below the project root: a module outside it is no
    # module and registers nothing.
    ({"src/views.py": VIEW_X,
      "src/app.py": "from flask import Flask\nfrom views import bp\napp = Flask(__name__)\n"
                    "app.register_blueprint(bp, url_prefix='/v1')",
      "tools/app.py": "from flask import Flask\nfrom views import bp\napp = Flask(__name__)\n"
                      "app.register_blueprint(bp, url_prefix='/tools')"},
     "src/views.py", [("/v1/x", "app:app")]),
    # The project root inside the package: its modules are named from above it.
    ({"pkg/__init__.py": "", "pkg/pytest.ini": "", "pkg/views.py": VIEW_X,
      "pkg/wsgi.py": "from flask import Flask\nfrom pkg.views import bp\napp = Flask(__name__)\n"
                     "app.register_blueprint(bp, url_prefix='/v1')"},
     "pkg/views.py", [("/v1/x", "pkg.wsgi:app")]),
])
def test_registering_modules_named_from_the_import_root(make_project, files, handler, expected):
    root = make_project(files)
    assert [(r["full_path"], r["app"]) for r in routes(root, handler, "handler")] == expected


def test_file_names_that_are_no_text(make_project, tmp_path):
    root = make_project({
        "views.py": "from flask import Blueprint\nbp = Blueprint('b', __name__)\n@bp.get('/x')\ndef handler(): ...",
    })
    odd = os.fsencode(str(root)) + b"/caf\xe9.py"
    with open(odd, "w") as f:
        f.write("from flask import Flask\nfrom views import bp\napp = Flask(__name__)\napp.register_blueprint(bp)\n")
    [found] = routes(root, "views.py", "handler")
    assert (found["full_path"], found["app"]) == (None, None)


def test_modules_without_django_imports_hold_no_django_views(make_project):
    files = django_project("def v(request): ...", "urlpatterns = [path('x/', views.v)]")
    files["app/views.py"] = "def v(request): ..."
    assert routes(make_project(files), "app/views.py", "v") == []


def interrupted(self):
    raise KeyboardInterrupt


@pytest.mark.parametrize("kind,attr", [("Call", "keywords"), ("Attribute", "attr"), ("ImportFrom", "names")])
def test_interrupts_propagate_and_unreadable_nodes_are_skipped(make_project, patched_node, kind, attr):
    root = make_project(FLASK_CASES["blueprint with its own prefix"])
    with patched_node(kind, attr, getter=interrupted), pytest.raises(KeyboardInterrupt):
        routes(root, "views.py", "handler")
    with patched_node(kind, attr):
        assert isinstance(routes(root, "views.py", "handler"), list)


# ---------------------------------------------------------------- WebSockets, mounts, routes added by calls


def fastapi_served(app, prefix=""):
    """(path, kind, methods, endpoint) of every route the application serves, mounts followed."""
    from starlette.routing import Mount, WebSocketRoute

    def served(route):
        if isinstance(route, WebSocketRoute):
            return [(prefix + route.path, "websocket", [], route.endpoint)]
        return [(prefix + route.path, "http", sorted(set(route.methods) - {"HEAD"}), route.endpoint)]

    out = []
    for route in app.routes:
        if isinstance(route, Mount):
            out += fastapi_served(route.app, prefix + route.path)
        elif hasattr(route, "effective_route_contexts"):  # an included router, as FastAPI keeps it
            for included in route.effective_route_contexts():
                if included.starlette_route is not None:
                    out += served(included.starlette_route)
                else:
                    out.append((prefix + included.path, "http", sorted(set(included.methods) - {"HEAD"}),
                                included.endpoint))
        else:
            out += served(route)
    return out


def fastapi_check(root, file, method, expected):
    """The routes of `method` are `expected` ((full_path, kind, methods, app) in order) and are what each
    application serves for it."""
    found = routes(root, file, method)
    assert [(r["full_path"], r["kind"], r["methods"], r["app"]) for r in found] == expected
    assert all(r["framework"] == "fastapi" and r["client"] == "fastapi.testclient.TestClient(app)" for r in found)
    with imported_from(root):
        module = importlib.import_module(file.removesuffix(".py").replace("/", "."))
        handler = getattr(module, method)
        for app_text in dict.fromkeys(r["app"] for r in found):
            served = sorted((path, kind, methods) for path, kind, methods, endpoint in
                            fastapi_served(load_app(app_text)) if endpoint is handler)
            ours = sorted((r["full_path"], r["kind"], sorted(r["methods"])) for r in found if r["app"] == app_text)
            assert ours == served


FASTAPI_MORE = {
    "WebSocket routes on a router and on the application": ({
        "main.py": """
            from fastapi import FastAPI
            from routers import chat
            app = FastAPI()
            app.include_router(chat.router, prefix="/v1")
        """,
        "routers/__init__.py": "",
        "routers/chat.py": """
            from fastapi import APIRouter, FastAPI, WebSocket
            router = APIRouter(prefix="/chat")
            solo = FastAPI()
            @router.websocket("/{room}")
            @router.get("/{room}/history")
            @solo.websocket("/ws")
            async def handler(websocket: WebSocket, room: str = ""): ...
        """,
    }, "routers/chat.py", [
        ("/v1/chat/{room}", "websocket", [], "main:app"),
        ("/v1/chat/{room}/history", "http", ["GET"], "main:app"),
        ("/ws", "websocket", [], "routers.chat:solo"),
    ]),
    "a mounted application, after its own route": ({
        "main.py": """
            from fastapi import FastAPI
            from sub import subapi, router
            app = FastAPI()
            app.mount("/subapi/", subapi)
            app.include_router(router, prefix="/r")
        """,
        "sub.py": """
            from fastapi import APIRouter, FastAPI
            subapi = FastAPI()
            router = APIRouter()
            inner = FastAPI()
            inner.include_router(router)
            subapi.mount("/deep", inner)
            @subapi.get("/sub")
            @router.post("/x")
            def handler(): ...
        """,
    }, "sub.py", [
        ("/sub", "http", ["GET"], "sub:subapi"),
        ("/subapi/sub", "http", ["GET"], "main:app"),
        ("/x", "http", ["POST"], "sub:inner"),
        ("/deep/x", "http", ["POST"], "sub:subapi"),
        ("/subapi/deep/x", "http", ["POST"], "main:app"),
        ("/r/x", "http", ["POST"], "main:app"),
    ]),
    "routes added by calls": ({
        "main.py": """
            from fastapi import APIRouter, FastAPI
            from views import handler
            app = FastAPI()
            router = APIRouter(prefix="/api")
            router.add_api_route("/items", handler, methods=["post", "PUT"], status_code=201)
            app.add_api_websocket_route("/feed", handler)
            app.add_api_route(path="/plain", endpoint=handler)
            app.add_route("/starlette", handler, methods=["PATCH"])
            app.include_router(router)
        """,
        "views.py": """
            from fastapi import Query
            def handler(q: str = Query("")): ...
        """,
    }, "views.py", [
        ("/api/items", "http", ["POST", "PUT"], "main:app"),
        ("/feed", "websocket", [], "main:app"),
        ("/plain", "http", ["GET"], "main:app"),
        ("/starlette", "http", ["PATCH"], "main:app"),
    ]),
}


@pytest.mark.parametrize("case", list(FASTAPI_MORE))
def test_fastapi_websockets_mounts_and_calls_match_the_application(make_project, case):
    files, file, expected = FASTAPI_MORE[case]
    fastapi_check(make_project(files), file, "handler", expected)


def test_fastapi_routes_only_for_callbacks_are_not_served(make_project):
    root = make_project({"main.py": """
        from fastapi import APIRouter, FastAPI
        callbacks = APIRouter()
        unused = APIRouter()
        @callbacks.post("{$callback_url}/invoices/{$request.body.id}")
        @unused.get("/later")
        def handler(body: dict): ...
        app = FastAPI()
        @app.post("/invoices/", callbacks=callbacks.routes)
        def create_invoice(): ...
    """})
    # The router never included, but not only passed as callbacks, may be included in ways not read here.
    [found] = routes(root, "main.py", "handler")
    assert (found["path"], found["full_path"], found["app"]) == ("/later", None, None)
    with imported_from(root):
        import main
        assert [r for r in fastapi_served(main.app) if r[3] is main.handler] == []


def test_sanic_websockets_and_routes_added_by_calls_match_the_router(make_project):
    name = "svc_" + uuid.uuid4().hex
    root = make_project({
        "svc/__init__.py": "",
        "svc/server.py": f"""
            from sanic import Sanic
            from sanic.views import HTTPMethodView
            from .handlers import bp, handler
            app = Sanic("{name}")

            class Items(HTTPMethodView):
                async def get(self, request): ...
                async def patch(self, request): ...
                def helper(self): ...

            app.add_route(handler, "/added", methods=["POST", "put"])
            app.add_websocket_route(handler, "/feed")
            app.add_route(Items.as_view(), "/items", methods=["DELETE"])
            app.blueprint(bp, url_prefix="/api")
        """,
        "svc/handlers.py": """
            from sanic import Blueprint
            bp = Blueprint("things")
            @bp.websocket("/ws")
            async def handler(request, ws=None): ...
        """,
    })
    found = routes(root, "svc/handlers.py", "handler")
    assert [(r["kind"], r["full_path"], r["methods"], r["endpoint"]) for r in found] == [
        ("websocket", "/api/ws", [], "things.handler"),
        ("http", "/added", ["POST", "PUT"], "handler"),
        ("websocket", "/feed", [], "handler"),
    ]
    views = [(method, routes(root, "svc/server.py", f"Items.{method}")) for method in ("get", "patch", "helper")]
    assert [(m, [(r["full_path"], r["methods"], r["endpoint"]) for r in found]) for m, found in views] == [
        ("get", [("/items", ["GET"], "Items")]), ("patch", [("/items", ["PATCH"], "Items")]), ("helper", [])]
    with imported_from(root):
        app = the_app(found)
        registered = sorted((r.uri, r.extra.websocket, sorted(r.methods)) for r in app.router.routes)
    ours = [(r["full_path"], r["kind"] == "websocket", r["methods"] or ["GET"]) for r in found]
    ours += [(r["full_path"], False, ["GET", "PATCH"]) for r in views[0][1]]
    assert registered == sorted(ours)  # Sanic's router lists a WebSocket route as GET


FLASK_CALLS = {
    "a function and class views added by add_url_rule": {
        "app.py": """
            from flask import Flask
            from views import bp, handler, Items, Single, Plain, Limited, Extended
            app = Flask(__name__)
            app.add_url_rule("/", view_func=handler)
            app.add_url_rule("/named/<int:n>", "named", handler, methods=["post", "GET"])
            app.add_url_rule("/items", view_func=Items.as_view("items"))
            app.add_url_rule("/single", view_func=Single.as_view("single"))
            app.add_url_rule("/posted", view_func=Items.as_view("posted"), methods=["POST"])
            app.add_url_rule("/plain", view_func=Plain.as_view("plain"))
            app.add_url_rule("/limited", view_func=Limited.as_view("limited"))
            app.add_url_rule("/extended", view_func=Extended.as_view("extended"))
            app.register_blueprint(bp, url_prefix="/bp")
        """,
        "views.py": """
            from flask import Blueprint
            from flask.views import MethodView, View

            class Base(MethodView):
                def delete(self): return ""

            class Items(Base):
                def get(self): return ""
                def put(self): return ""

            class Single(View):
                methods = ["GET", "post"]
                def dispatch_request(self): return ""
                def get(self): return ""

            class Plain(View):
                def dispatch_request(self): return ""

            class Limited(MethodView):
                methods = ["GET"]
                def get(self): return ""
                def post(self): return ""

            class Extended(Limited):
                def put(self): return ""

            def handler(n=0): return ""

            bp = Blueprint("items", __name__)
            bp.add_url_rule("/x", view_func=handler, endpoint="x")
        """,
    },
}

FLASK_CALL_HANDLERS = {
    # The handler's own module first, then the others in path order.
    "handler": [("/bp/x", ["GET"], "items.x"), ("/", ["GET"], "handler"),
                ("/named/<int:n>", ["POST", "GET"], "named")],
    "Items.get": [("/items", ["GET"], "items")],
    "Items.put": [("/items", ["PUT"], "items")],
    "Single.dispatch_request": [("/single", ["GET", "POST"], "single")],
    "Plain.dispatch_request": [("/plain", ["GET"], "plain")],
    # A View answers by its dispatch alone.
    "Single.get": [],
    # A MethodView's own `methods` limit it; a subclass adds its verbs to its bases' `methods`.
    "Limited.post": [],
    "Extended.put": [("/extended", ["PUT"], "extended")],
}


@pytest.mark.parametrize("method", list(FLASK_CALL_HANDLERS))
def test_flask_add_url_rule_and_class_views_match_the_url_map(make_project, method):
    root = make_project(FLASK_CALLS["a function and class views added by add_url_rule"])
    found = routes(root, "views.py", method)
    assert [(r["full_path"], r["methods"], r["endpoint"]) for r in found] == FLASK_CALL_HANDLERS[method]
    with imported_from(root):
        import app as application
        import views
        owner, _, name = method.rpartition(".")
        served = []
        for rule in application.app.url_map.iter_rules():
            view = application.app.view_functions[rule.endpoint]
            methods = sorted(rule.methods - {"HEAD", "OPTIONS"})
            if not owner and view is views.handler:
                served.append((rule.rule, methods, rule.endpoint))
            elif owner and getattr(view, "view_class", None) is getattr(views, owner):
                # The view dispatches there: itself, or its verb method for a request of that verb.
                if name == "dispatch_request":
                    served.append((rule.rule, methods, rule.endpoint))
                elif name.upper() in methods and name in vars(view.view_class) and issubclass(
                        view.view_class, views.MethodView):
                    served.append((rule.rule, [name.upper()], rule.endpoint))
    assert sorted((r["full_path"], sorted(r["methods"]), r["endpoint"]) for r in found) == sorted(
        (p, sorted(m), e) for p, m, e in served)


def test_a_handler_in_an_application_factory(make_project):
    import ovra_python

    root = make_project({
        "flaskr/__init__.py": """
            from flask import Flask

            def create_app(test_config=None):
                app = Flask(__name__)

                @app.route("/hello")
                def hello():
                    return "Hello, World!"

                from . import blog
                app.register_blueprint(blog.bp)
                app.add_url_rule("/", endpoint="index")
                return app
        """,
        "flaskr/blog.py": """
            from flask import Blueprint
            bp = Blueprint("blog", __name__)
            @bp.route("/")
            def index(): return ""
        """,
        "tests/test_factory.py": """
            from flaskr import create_app

            def test_config():
                assert create_app({"TESTING": True}).testing

            def test_hello(client):
                assert client.get("/hello").data == b"Hello, World!"
        """,
    })
    record = ovra_python.analyze_test_context(str(root / "flaskr/__init__.py"), "create_app.hello")
    # The tutorial's test of the view requests its route.
    assert [(t["path"], t["calls_target"]) for t in record["existing_tests"]] == [
        ("tests/test_factory.py", ["test_hello"])]
    assert record["target"]["qualname"] == "create_app.<locals>.hello"
    assert record["target"]["imports"] == ["from flaskr import create_app"]
    assert [(r["full_path"], r["methods"], r["endpoint"], r["app"]) for r in record["routes"]] == [
        ("/hello", ["GET"], "hello", "flaskr:create_app()")]
    with imported_from(root):
        app = the_app(record["routes"])
        assert flask_registered(app, app.view_functions["hello"]) == [("/hello", ["GET"], "hello")]
        assert app.view_functions["hello"].__qualname__ == record["target"]["qualname"]


@pytest.mark.parametrize("link,full_path", [("inside", "/v1/x"), ("outside", None)])
def test_modules_read_only_inside_the_project(make_project, tmp_path_factory, link, full_path):
    outside = tmp_path_factory.mktemp("elsewhere")
    (outside / "settings.py").write_text("PREFIX = '/v1'\n")
    root = make_project({
        "real/settings.py": "PREFIX = '/v1'\n",
        "views.py": VIEW_X,
        "app.py": "from flask import Flask\nfrom settings import PREFIX\nfrom views import bp\n"
                  "app = Flask(__name__)\napp.register_blueprint(bp, url_prefix=PREFIX)",
    })
    os.symlink(root / "real/settings.py" if link == "inside" else outside / "settings.py", root / "settings.py")
    assert [r["full_path"] for r in routes(root, "views.py", "handler")] == [full_path]


def test_calls_that_add_routes_with_arguments_not_read_statically(make_project):
    root = make_project({
        "views.py": """
            import os
            from flask import Flask
            from flask.views import MethodView
            app = Flask(__name__)

            class Items(MethodView):
                def get(self): ...

            def handler(): ...

            app.add_url_rule()
            app.add_url_rule("/a", view_func=handler, methods=METHODS)
            app.add_url_rule(os.environ["RULE"], view_func=handler)
            app.add_url_rule("/b", view_func=Items.as_view(os.environ["NAME"]))
            app.add_url_rule("/c", view_func=Items.as_view)
            app.add_url_rule("/d", view_func=handler())
            app.add_url_rule("/e", **{"view_func": handler})
        """,
        "api.py": """
            import os
            from fastapi import FastAPI
            sub = FastAPI()
            @sub.get("/x")
            def handler(): ...
            app = FastAPI()
            app.mount()
            app.mount(os.environ["AT"], sub)
            app.mount("/m", app=sub)
        """,
    })
    assert [(r["full_path"], r["methods"], r["endpoint"]) for r in routes(root, "views.py", "handler")] == [
        ("/a", [], "handler"), (None, ["GET"], "handler")]
    assert [(r["full_path"], r["methods"], r["endpoint"]) for r in routes(root, "views.py", "Items.get")] == [
        ("/b", ["GET"], None)]
    assert [(r["full_path"], r["app"]) for r in routes(root, "api.py", "handler")] == [
        ("/x", "api:sub"), (None, "api:app"), ("/m/x", "api:app")]
