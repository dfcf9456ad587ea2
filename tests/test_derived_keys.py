"""Framework keys filled from decorator arguments and body calls: routes and
declared HTTP methods, blueprints, error codes, templates, DRF classes, task
options, raw SQL and training facts. They fill only records that a section
built on its own triggers, and a key whose rule finds nothing keeps its start
value."""
import textwrap

import pytest

from conftest import analyze

FRAMEWORK_INFOS = (
    "flask_info", "fastapi_info", "sanic_info", "django_info", "database_info", "job_info", "email_info",
    "tornado_info", "pyramid_info", "tensorflow_info", "pytorch_info", "sklearn_info", "transformers_info",
    "mltracking_info",
)


def function(source: str) -> dict:
    record = analyze(source)
    assert record["success"] is True, record.get("error")
    (fn,) = record["functions"].values()
    return fn


def only_class(source: str) -> dict:
    record = analyze(source)
    assert record["success"] is True, record.get("error")
    (cls,) = record["classes"].values()
    return cls


def fragment(record: dict, expected: dict) -> dict:
    return {k: record[k] for k in expected}


def filled(source: str, info_key: str, expected: dict):
    record = function(source)
    assert info_key in record, f"{info_key} absent"
    assert fragment(record[info_key], expected) == expected


# ---------------------------------------------------------------- the rules never fire a section


@pytest.mark.parametrize("source,info_key", [
    ('@api.doc(description="d")\ndef f(): pass', "flask_info"),
    ('@router.api_route("/x", methods=["GET"])\ndef f(): pass', "fastapi_info"),
    ("@require_POST\ndef f(request): pass", "django_info"),
    ("@staff_member_required\ndef f(request): pass", "django_info"),
    ("@tf.function\ndef f(x):\n    return x * 2", "tensorflow_info"),
    ('def upload(c):\n    c.execute("SELECT 1")', "database_info"),
    ("def compute(x):\n    for b in x:\n        b.backward()", "pytorch_info"),
])
def test_rules_never_fire_a_section(source, info_key):
    record = function(source)
    assert info_key not in record
    assert record[f"is_{info_key.removesuffix('_info')}"] is False


# ---------------------------------------------------------------- Flask


@pytest.mark.parametrize("decorators,expected", [
    # several route decorators: the path of the first, the methods of all (GET where none is declared)
    ('@app.route("/a")\n@app.route("/b", methods=["POST", "get"])',
     dict(route_path="/a", http_methods=["GET", "POST"], blueprint_name=None)),
    ('@app.route(rule="/k", methods=("put", "PUT", "delete"))', dict(route_path="/k", http_methods=["PUT", "DELETE"])),
    ('@app.route("/p", rule="/q")', dict(route_path="/p")),
    # `methods` that is not a constant list of texts contributes nothing
    ('@app.route("/m", methods=METHODS)', dict(route_path="/m", http_methods=[])),
    ('@app.route("/m", methods=["GET", verb])\n@app.route("/n")', dict(route_path="/m", http_methods=["GET"])),
    ("@app.route(path)", dict(route_path=None, http_methods=["GET"])),
    ("@app.route(*paths)", dict(route_path=None, http_methods=["GET"])),
    # decorators that are not calls declare nothing, but a bare blueprint hook names its blueprint
    ("@app.route", dict(route_path=None, http_methods=[], blueprint_name=None)),
    ("@bp.route", dict(route_path=None, http_methods=[], blueprint_name="bp")),
    ("@admin.bp.before_request", dict(blueprint_name="admin.bp")),
    # blueprints: the object of the first hook that is not the application
    ('@users.route("/")', dict(blueprint_name="users")),
    ('@application.route("/")\n@app.route("/x")', dict(blueprint_name=None)),
    ('@app.route("/")\n@bp.errorhandler(500)', dict(blueprint_name="bp")),
    ('@bp.context_processor\n@app.route("/")', dict(blueprint_name="bp")),
    ('@get_bp().route("/")', dict(blueprint_name=None, route_path="/")),
    ('@route("/")', dict(blueprint_name=None, route_path="/")),
    ('@unknown.route("/")', dict(blueprint_name=None)),
    ('@bp.route("/")\n@cache.cached(timeout=5)', dict(blueprint_name="bp")),
    # error codes: int constants only, repeats dropped
    ("@app.errorhandler(404)\n@bp.app_errorhandler(500)\n@app.errorhandler(404)", dict(error_codes=[404, 500])),
    ("@app.errorhandler(-1)", dict(error_codes=[-1])),
    ("@app.errorhandler(NotFound)\n@app.errorhandler(True)\n@app.errorhandler(+3)", dict(error_codes=[])),
    # cache: the first cache call; its `timeout` keyword before its first argument
    ("@cache.cached(timeout=60)", dict(cache_timeout=60)),
    ("@cache.memoize(300)", dict(cache_timeout=300)),
    ("@cache.cached(50, timeout=60)", dict(cache_timeout=60)),
    ("@cache.cached(timeout=T)", dict(cache_timeout=None)),
    ("@cache.cached\n@cache.memoize(7)", dict(cache_timeout=7)),
    ('@cache.cached(key_prefix="k")\n@cache.memoize(7)', dict(cache_timeout=None)),
    # api models: the first call of each name, by the model's dotted name
    ("@api.expect(UserIn)\n@api.marshal_with(models.UserOut)\n@api.expect(Other)",
     dict(api_models={"expect": "UserIn", "marshal_with": "models.UserOut"})),
    ('@ns.route("/")\n@ns.marshal_list_with(Item)', dict(api_models={"marshal_list_with": "Item"})),
    ('@ns.route("/")\n@api.expect(get_model())\n@api.expect(Later)', dict(api_models={})),
    ("@api.marshal_with", dict(api_models={})),
    # api doc: the first doc call's keywords with plain constant values
    ('@api.route("/")\n@api.doc(description="x", deprecated=True, weight=1.5, limit=3, security=None, '
     'params={"id": "An ID"}, neg=-1, **extra)\n@api.doc(other="y")',
     dict(api_doc={"description": "x", "deprecated": True, "weight": 1.5, "limit": 3}, is_restx_resource=False)),
])
def test_flask_keys(decorators, expected):
    filled(f"{decorators}\ndef view(): pass", "flask_info", expected)


# Sources registered on a real Flask application and blueprint.
FLASK_APPS = [
    '@app.route("/a")\n@app.route("/b", methods=["POST", "get"])\ndef view(): return ""',
    '@bp.route("/c", methods=("PUT", "delete"))\n@bp.route("/d")\ndef view(): return ""',
    '@app.route("/e", methods=["patch", "PATCH"])\ndef view(): return ""',
    '@app.route(rule="/f/<int:n>")\ndef view(n): return ""',
]


@pytest.mark.parametrize("source", FLASK_APPS)
def test_flask_keys_match_flask(source):
    import flask

    app = flask.Flask("derived")
    bp = flask.Blueprint("bp", "derived")
    exec(source, {"app": app, "bp": bp})
    app.register_blueprint(bp)
    rules = [r for r in app.url_map.iter_rules() if r.endpoint.split(".")[-1] == "view"]
    record = function(source)["flask_info"]
    # Flask also answers HEAD and OPTIONS, which are implied, not declared.
    assert set(record["http_methods"]) == set().union(*(r.methods for r in rules)) - {"HEAD", "OPTIONS"}
    assert record["route_path"] in {r.rule for r in rules}
    assert len(record["http_methods"]) == len(set(record["http_methods"]))


# ---------------------------------------------------------------- FastAPI


@pytest.mark.parametrize("decorators,expected", [
    ('@app.get("/items/{id}")', dict(route_path="/items/{id}", router_name="app")),
    ('@api.v1.post(path="/p")', dict(route_path="/p", router_name="api.v1")),
    ('@get_router().get("/")', dict(route_path="/", router_name=None)),
    ('@get("/")', dict(route_path="/", router_name=None)),
    ("@app.get", dict(route_path=None, router_name=None)),
    # the first route decorator in source order, an api_route among them
    ('@router.api_route(path="/x", methods=["GET"])\n@app.get("/y")', dict(route_path="/x", router_name="router")),
    ('@app.websocket("/ws")', dict(route_path="/ws", router_name="app")),
    ('@app.on_event("startup")\n@app.on_event("shutdown")', dict(event_type="startup")),
    ("@app.on_event(EVENT)", dict(event_type=None)),
    ("@app.exception_handler(404)\n@app.exception_handler(errors.NotFound)\n@app.exception_handler(404)",
     dict(exception_types=["404", "errors.NotFound"])),
    ('@app.exception_handler(make())\n@app.exception_handler("E")', dict(exception_types=[])),
    ('@app.middleware("http")', dict(middleware_type="http")),
    ("@app.middleware", dict(middleware_type=None)),
])
def test_fastapi_keys(decorators, expected):
    filled(f"{decorators}\nasync def endpoint(): pass", "fastapi_info", expected)


# ---------------------------------------------------------------- Sanic


@pytest.mark.parametrize("decorators,expected", [
    ('@bp.get("/u/<uid:int>/<slug>")',
     dict(route_path="/u/<uid:int>/<slug>", blueprint_name="bp", path_params=["uid", "slug"])),
    ('@app.post(uri="/x/< id :int>/<id>")', dict(route_path="/x/< id :int>/<id>", blueprint_name=None,
                                               path_params=["id"])),
    ("@app.get(PATH)", dict(route_path=None, path_params=[], blueprint_name=None)),
    ('@app.get("/<>/<:int>/<open")', dict(path_params=[])),
    ('@app.listener("before_server_start")', dict(listener_event="before_server_start")),
    ('@app.listener(event="after_server_stop")', dict(listener_event="after_server_stop")),
    ("@app.listener(EVENT)\n@app.after_server_start", dict(listener_event="after_server_start")),
    ("@app.before_server_stop", dict(listener_event="before_server_stop")),
    ("@app.exception(NotFound, errors.ServerError, make(), *more)\n@app.exception(NotFound)",
     dict(exception_types=["NotFound", "errors.ServerError"])),
    ('@app.middleware("response")', dict(middleware_type="response")),
    ('@app.middleware(attach_to="response")', dict(middleware_type="response")),
    ("@app.middleware", dict(middleware_type="request")),
    ("@app.middleware(handler)", dict(middleware_type="request")),
])
def test_sanic_first_keys(decorators, expected):
    filled(f"{decorators}\nasync def handler(request): pass", "sanic_info", expected)


@pytest.mark.parametrize("decorators,expected", [
    # the second form (here through @authorized()) takes methods from the route decorator
    ('@app.route("/r", methods=["post", "put"])', dict(route_path="/r", http_methods=["POST", "PUT"],
                                                      uses_blueprint=False)),
    ('@app.route("/r")', dict(http_methods=["GET"])),
    ('@app.route("/r", methods=frozenset_of_methods)', dict(route_path="/r", http_methods=[])),
    ('@bp.patch("/p")', dict(route_path="/p", http_methods=["PATCH"], uses_blueprint=True)),
    ('@bp.route', dict(http_methods=[], uses_blueprint=False)),
    ("@app.middleware", dict(has_middleware=True, http_methods=[])),
    ("@app.websocket", dict(has_middleware=False)),
])
def test_sanic_second_keys(decorators, expected):
    record = function(f"{decorators}\n@authorized()\nasync def handler(request): pass")
    assert "is_route_handler" in record["sanic_info"]
    assert fragment(record["sanic_info"], expected) == expected


@pytest.mark.parametrize("path", ["/u/<uid:int>/<slug>", "/a/<name:str>/b/<rest:path>", "/plain", "/<x>"])
def test_sanic_path_params_match_sanic_routing(path):
    from sanic_routing import BaseRouter

    class Router(BaseRouter):
        def get(self, path, method, extra=None):
            return self.resolve(path=path, method=method, extra=extra)

    router = Router()
    route = router.add(path, lambda request: None)
    router.finalize()
    params = [p.name for _, p in sorted(route.params.items())]
    record = function(f'@app.get("{path}")\nasync def handler(request): pass')["sanic_info"]
    assert record["path_params"] == params


# ---------------------------------------------------------------- Pyramid


@pytest.mark.parametrize("decorators,expected", [
    ('@view_config(route_name="home", renderer="templates/home.pt", request_method="post", permission="view", '
     "context=resources.Root)",
     dict(route_name="home", http_methods=["POST"], renderer="templates/home.pt", permission="view",
          context="resources.Root", route_path=None)),
    ('@view_config(request_method=("GET", "head", "GET"), context="my.Root")',
     dict(http_methods=["GET", "HEAD"], context="my.Root", route_name=None)),
    ("@view_config(request_method=METHODS, context=make(), renderer=R)",
     dict(http_methods=[], context=None, renderer=None)),
    ('@view_config(route_name="a")\n@view_config(route_name="b")', dict(route_name="a")),
    ("@view_config", dict(route_name=None)),
])
def test_pyramid_keys(decorators, expected):
    filled(f"{decorators}\ndef view(request): pass", "pyramid_info", expected)


# ---------------------------------------------------------------- order and failures


@pytest.mark.parametrize("filled_source,plain_source,info_key", [
    ('@bp.route("/a", methods=["POST"])\n@app.errorhandler(404)\n@cache.cached(timeout=1)\n@api.expect(M)\n'
     '@api.doc(d="x")\ndef f(): pass', "@app.teardown_appcontext\ndef f(): pass", "flask_info"),
    ('@app.get("/")\n@app.on_event("x")\n@app.exception_handler(E)\n@app.middleware("http")\ndef f(): pass',
     "@Depends\ndef f(): pass", "fastapi_info"),
    ('@bp.get("/<a>")\n@app.listener("x")\n@app.exception(E)\n@app.middleware\ndef f(): pass',
     "@app.static\ndef f(): pass", "sanic_info"),
    ('@view_config(route_name="r", request_method="GET", renderer="json", permission="p", context=C)\n'
     "def f(request): pass", "@view_defaults\ndef f(request): pass", "pyramid_info"),
])
def test_filled_keys_keep_their_place(filled_source, plain_source, info_key):
    full, plain = function(filled_source)[info_key], function(plain_source)[info_key]
    assert full != plain
    assert list(full) == list(plain)


def test_unreadable_argument_leaves_its_key(patched_node):
    with patched_node("keyword", "value"):
        record = function('@app.route("/x", methods=["POST"])\ndef f(): pass')
    info = record["flask_info"]
    assert info["http_methods"] == [] and info["route_path"] == "/x"


def test_interrupt_while_reading_arguments_propagates(patched_node):
    def interrupt(self):
        raise KeyboardInterrupt

    with patched_node("keyword", "value", getter=interrupt), pytest.raises(KeyboardInterrupt):
        analyze('@app.route("/x", methods=["POST"])\ndef f(): pass')
