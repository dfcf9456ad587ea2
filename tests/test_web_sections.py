import ast

import pytest

from conftest import analyze, function, only_class, section_info

WEB_FLAGS = ["is_flask", "is_fastapi", "is_sanic", "is_tornado", "is_pyramid"]

FLASK_START = {
    "route_type": "unknown", "http_methods": [], "route_path": None, "blueprint_name": None,
    "is_api_endpoint": False, "is_restful_resource": False, "is_restx_resource": False, "auth_required": False,
    "auth_type": None, "cache_enabled": False, "cache_timeout": None, "error_codes": [], "api_models": {},
    "api_doc": {}, "request_methods": [], "response_types": [],
}
FASTAPI_KEYS = [
    "route_type", "http_method", "route_path", "router_name", "is_websocket", "is_middleware", "is_event_handler",
    "is_exception_handler", "event_type", "exception_types", "middleware_type", "dependencies", "path_params",
    "query_params", "body_params", "pydantic_models", "response_types", "http_exceptions", "async_operations",
    "is_async", "response_models", "middleware_analysis",
]
SANIC_FIRST_KEYS = [
    "route_type", "http_method", "route_path", "blueprint_name", "is_websocket", "is_middleware", "is_listener",
    "is_exception_handler", "listener_event", "exception_types", "middleware_type", "path_params", "query_params",
    "body_params", "response_types", "request_methods", "async_operations", "is_async",
]
SANIC_SECOND_START = {
    "is_route_handler": False, "http_methods": [], "route_path": None, "is_async": False, "uses_blueprint": False,
    "has_middleware": False, "request_operations": [], "response_operations": [],
}
TORNADO_START = {
    "is_handler_method": False, "http_method": None, "is_authenticated": False, "is_async": False,
    "uses_executor": False, "handler_operations": [],
}
PYRAMID_START = {
    "is_view": False, "route_name": None, "route_path": None, "http_methods": [], "renderer": None,
    "permission": None, "context": None, "request_operations": [], "response_operations": [],
}


def fragment(record: dict, expected: dict) -> dict:
    return {k: record[k] for k in expected}


# ---------------------------------------------------------------- which sections fire


@pytest.mark.parametrize("source,fired", [
    ('@app.route("/users", methods=["POST"])\ndef f(): pass', {"is_flask"}),
    ('@app.route("/")\nasync def f(): pass', {"is_flask"}),
    ('@blueprint.route("/")\ndef f(): pass', {"is_flask"}),
    ('@ns.marshal_with(model)\ndef f(): pass', {"is_flask"}),
    ('@my_flask_hook\ndef f(): pass', {"is_flask"}),
    # only the last component of a decorator is seen: "doc", "coroutine"
    ('@api.doc("x")\ndef f(): pass', set()),
    ('@gen.coroutine\ndef f(): pass', set()),
    ('@bp.app_errorhandler(500)\ndef f(): pass', set()),
    # a router's "get" fires FastAPI and the first Sanic section, which the second one overrules
    ('@router.get("/")\ndef f(): pass', {"is_fastapi"}),
    ('@app.exception_handler(ValueError)\ndef f(): pass', {"is_fastapi"}),
    ('@Depends\ndef f(): pass', {"is_fastapi"}),
    ('@app.exception(NotFound)\ndef f(): pass', set()),
    ('@app.get("/")\n@inject\ndef f(): pass', {"is_fastapi", "is_sanic"}),
    ('@sanic_auth\ndef f(): pass', {"is_sanic"}),
    ('@validate\ndef f(): pass', {"is_sanic"}),
    ('@tornado.web.authenticated\ndef f(): pass', {"is_tornado"}),
    ("def get(self):\n    self.write(data)", {"is_tornado"}),
    ("def f():\n    loop = tornado.ioloop.IOLoop.current()", {"is_tornado"}),
    ('@view_config(route_name="home")\ndef f(request): pass', {"is_pyramid"}),
    ("def f(request):\n    data = request.get_json()", {"is_pyramid"}),
    ('def f(request):\n    payload = request.json.get("a")', {"is_sanic", "is_pyramid"}),
    # calls in nested blocks are not seen by the call tests
    ('def f(request):\n    if x:\n        payload = request.json.get("a")', set()),
    ("def f(x):\n    return x", set()),
])
def test_sections_fired(source, fired):
    record = function(source)
    assert {flag for flag in WEB_FLAGS if record[flag] is True} == fired
    assert all(record[flag] is False for flag in WEB_FLAGS if flag not in fired)


# ---------------------------------------------------------------- Flask


@pytest.mark.parametrize("decorators,expected", [
    ('@app.route("/")\n@login_required', dict(route_type="http_endpoint", auth_required=True, auth_type="login")),
    ('@login_required\n@app.route("/")', dict(route_type="http_endpoint", auth_required=True, auth_type="login")),
    ('@bp.route("/")\n@jwt_required()', dict(auth_type="jwt")),
    ('@app.route("/")\n@roles_accepted("admin")', dict(auth_type="role")),
    ("@identity_required", dict(route_type="unknown", auth_required=True, auth_type="permission")),
    ("@app.errorhandler(404)", dict(route_type="error_handler", error_codes=[404])),
    ('@app.route("/")\n@bp.app_errorhandler(500)', dict(route_type="error_handler")),
    ('@app.template_filter("up")', dict(route_type="template_filter")),
    ("@app.before_request", dict(route_type="before_request")),
    ("@cache.cached(timeout=60)", dict(route_type="unknown", cache_enabled=True, cache_timeout=60)),
    ('@app.route("/")\n@cache.memoize(50)', dict(route_type="http_endpoint", cache_enabled=True)),
    ('@api.route("/")\n@ns.expect(model)',
     dict(route_type="http_endpoint", is_api_endpoint=True, is_restful_resource=True, is_restx_resource=False)),
])
def test_flask_decorators(decorators, expected):
    assert fragment(section_info(function(f"{decorators}\ndef f(): pass"), "flask"), expected) == expected


def test_flask_hook_without_rule_keeps_start_values():
    record = section_info(function("@app.teardown_appcontext\ndef f(): pass"), "flask")
    assert record == FLASK_START and list(record) == list(FLASK_START)


@pytest.mark.parametrize("body,requests,responses", [
    ("data = request.json\nreturn jsonify(data)", ["json"], ["json"]),
    ('return render_template("x.html")', [], ["template"]),
    ('return redirect(url_for("home"))', [], ["redirect"]),
    ("return send_from_directory(d, n)", [], ["file"]),
    ("return jsonify(a), 201", [], ["tuple"]),
    ("resp = make_response(body)\nreturn resp", [], ["response"]),
    ("if x:\n    return jsonify(a)\nelse:\n    abort(404)", [], ["json", "abort"]),
    ('return {"a": 1}', [], ["dict"]),
    ("return None", [], ["string"]),
    ("return", [], []),
    ("try:\n    pass\nexcept E:\n    return jsonify(e)\nfinally:\n    return redirect(u)", [], []),
    # request attributes are searched in every nested block, handlers included
    ("x = request.json\nif c:\n    y = request.args\ntry:\n    pass\nexcept E:\n    z = request.form",
     ["json", "args", "form"], []),
    ("with lock:\n    request.files\ndef inner():\n    v = request.values", ["files", "values"], []),
    ('q = request.args.get("q")\nif request.method == "POST":\n    pass', [], []),
])
def test_flask_body(body, requests, responses):
    body = "\n".join("    " + line for line in body.splitlines())
    record = section_info(function(f'@app.route("/")\ndef f():\n{body}'), "flask")
    assert (record["request_methods"], record["response_types"]) == (requests, responses)


# ---------------------------------------------------------------- FastAPI


@pytest.mark.parametrize("decorators,expected", [
    ('@app.get("/")\n@app.websocket("/ws")', dict(route_type="websocket", http_method="GET", is_websocket=True)),
    ('@router.post("/")\n@target_check', dict(route_type="http_endpoint", http_method="GET")),
    ('@app.on_event("startup")', dict(route_type="event_handler", is_event_handler=True, event_type="startup")),
    ("@app.exception_handler(E)", dict(route_type="exception_handler", is_exception_handler=True)),
    ("@Depends", dict(route_type="unknown", http_method=None)),
])
def test_fastapi_decorators(decorators, expected):
    record = section_info(function(f"{decorators}\ndef f(): pass"), "fastapi")
    assert list(record) == FASTAPI_KEYS
    assert fragment(record, expected) == expected


def test_fastapi_parameters():
    record = section_info(function("""
        @router.put("/items/{uid}")
        async def f(uid: Annotated[int, Path()], item: Item, upload: UploadFile, request: Request,
                    n: int, d: Dict[str, int], user: Depends(get_user), auth: fastapi.Depends(check),
                    q: Annotated[str, Query()] = None, db: Database = Depends(get_db), page=1):
            pass
    """), "fastapi")
    assert fragment(record, dict(path_params=0, query_params=0, body_params=0, pydantic_models=0)) == dict(
        path_params=["uid"], query_params=["q"],
        body_params=["item", "upload", "request", "user", "db"],
        pydantic_models=["item", "request", "user", "db"],
    )
    assert record["dependencies"] == [
        {"type": "Request"}, {"type": "Depends", "function": "Depends"},
        {"type": "Depends", "function": "fastapi.Depends"},
    ]
    assert record["is_async"] is True and record["http_method"] == "PUT"


@pytest.mark.parametrize("returns,body,expected", [
    ("List[UserOut]", "pass", [("UserOut", "return_annotation")]),
    ("Optional[ItemSchema]", "pass", [("ItemSchema", "return_annotation")]),
    ("dict", "pass", []),
    ("Dict[str, UserOut]", "pass", []),
    (None, "if x:\n    return UserModel\nreturn user", [("UserModel", "return_statement")]),
    (None, "try:\n    pass\nexcept E:\n    return ErrorResponse\nreturn Item(x)", [("ErrorResponse", "return_statement")]),
    ("UserOut", "return schemas.UserModel\nreturn models.user",
     [("UserOut", "return_annotation"), ("schemas.UserModel", "return_statement")]),
])
def test_fastapi_response_models(returns, body, expected):
    arrow = f" -> {returns}" if returns else ""
    body = "\n".join("    " + line for line in body.splitlines())
    record = section_info(function(f'@app.get("/")\ndef f(){arrow}:\n{body}'), "fastapi")
    assert [(m["name"], m["source"]) for m in record["response_models"]] == expected
    assert all(list(m) == ["name", "source"] for m in record["response_models"])


@pytest.mark.parametrize("body,responses,exceptions,async_ops", [
    ('return {"ok": True}', ["dict"], [], []),
    ("return [1]", ["list"], [], []),
    ('return "ok"', ["string"], [], []),
    ("return JSONResponse(content=x)", ["JSONResponse"], [], []),
    ("return ORJSONResponse(x)", ["JSONResponse"], [], []),
    ("return responses.Response(x)", ["Response"], [], []),
    ("return Item(**d)", [], [], []),
    ("return UserOut", ["pydantic_model"], [], []),
    ("return schemas.user_Model", ["pydantic_model"], [], []),
    ("return user", [], [], []),
    ("return", [], [], []),
    ("if x:\n    raise HTTPException(status_code=404)\nraise ValueError()", [], ["HTTPException"], []),
    ("items = await db.fetch_all()\nasyncio.gather(a, b)\nawait_all(x)", [], [], ["await", "asyncio.gather", "await_all"]),
])
def test_fastapi_body(body, responses, exceptions, async_ops):
    body = "\n".join("    " + line for line in body.splitlines())
    record = section_info(function(f'@app.get("/")\nasync def f():\n{body}'), "fastapi")
    assert (record["response_types"], record["http_exceptions"], record["async_operations"]) == (
        responses, exceptions, async_ops)


@pytest.mark.parametrize("source,expected", [
    ('@app.middleware("http")\nasync def f(request, call_next):\n    response = await call_next(request)\n'
     "    return response",
     {"has_request_param": True, "has_call_next_param": True, "is_valid_middleware": True, "patterns": []}),
    ('@app.middleware("http")\nasync def f(req):\n    x = call_next\n    if y:\n        self.call_next',
     {"has_request_param": False, "has_call_next_param": False, "is_valid_middleware": False,
      "patterns": ["response_modification", "call_next_invocation"]}),
    ('@app.get("/")\ndef f(request, call_next):\n    x = call_next', {"patterns": ["response_modification"]}),
])
def test_fastapi_middleware(source, expected):
    record = section_info(function(source), "fastapi")["middleware_analysis"]
    assert record == expected and list(record) == list(expected)


# ---------------------------------------------------------------- Sanic, first section


@pytest.mark.parametrize("decorators,expected", [
    ('@bp.get("/x")', dict(route_type="http_endpoint", http_method="GET")),
    ('@app.websocket("/ws")', dict(route_type="websocket", is_websocket=True)),
    ('@app.listener("before_server_start")',
     dict(route_type="listener", is_listener=True, listener_event="before_server_start")),
    ("@app.after_server_stop", dict(route_type="listener", is_listener=True)),
    ("@app.middleware", dict(route_type="middleware", is_middleware=True)),
    ("@app.exception(NotFound)", dict(route_type="exception_handler", is_exception_handler=True)),
    ('@app.static("/s", "./s")', dict(route_type="static_files")),
    ('@app.post("/")\n@target', dict(route_type="http_endpoint", http_method="GET")),
    ('@app.get("/")\n@app.websocket("/ws")', dict(route_type="websocket", http_method="GET", is_websocket=True)),
])
def test_sanic_first_decorators(decorators, expected):
    record = function(f"{decorators}\ndef f(): pass")
    first = record["sanic_info"]
    assert list(first) == SANIC_FIRST_KEYS
    assert fragment(first, expected) == expected


@pytest.mark.parametrize("body,responses,requests,async_ops", [
    ("return response.json({})", ["json"], [], []),
    ('return text("ok")', ["text"], [], []),
    ('return {"a": 1}', ["dict"], [], []),
    ("return a, b", [], [], []),
    ("await asyncio.sleep(1)\ndata = await fetch_async(url)", [], [], []),
    ("task = asyncio.create_task(run())", [], [], ["asyncio.create_task"]),
    ('if x:\n    data = request.json.get("a")\nelse:\n    f = request.files.get("f")', [], ["json", "files"], []),
    ("if x:\n    request.headers.get('h')", [], [], []),
])
def test_sanic_first_body(body, responses, requests, async_ops):
    body = "\n".join("    " + line for line in body.splitlines())
    record = function(f'@app.exception(E)\nasync def f():\n{body}')["sanic_info"]
    assert (record["response_types"], record["request_methods"], record["async_operations"]) == (
        responses, requests, async_ops)


def test_sanic_first_body_params():
    record = function("""
        @app.get("/")
        async def f(request: Request, n: int, raw: sanic.request.Request, s: "Request", other=None):
            pass
    """)["sanic_info"]
    assert record["body_params"] == ["request", "raw", "s"]
    assert record["is_async"] is True and record["path_params"] == [] and record["query_params"] == []


# ---------------------------------------------------------------- Tornado, second Sanic, Pyramid


@pytest.mark.parametrize("source,section,expected", [
    ("async def get(self):\n    self.write(data)", "tornado",
     dict(TORNADO_START, is_handler_method=True, http_method="GET", is_async=True)),
    ("def prepare(self): pass", "tornado", dict(TORNADO_START, is_handler_method=True, http_method="HANDLER")),
    ("@tornado.web.authenticated\n@run_on_executor\ndef f(self):\n    loop = tornado.ioloop.IOLoop.current()\n"
     "    h = RequestHandler(app)\n    self.finish()",
     "tornado", dict(TORNADO_START, is_authenticated=True, uses_executor=True,
                     handler_operations=["tornado.ioloop.IOLoop.current", "RequestHandler"])),
    ("@validate\ndef f(request):\n    return response.json({})", "sanic",
     dict(SANIC_SECOND_START, is_route_handler=True, response_operations=["response.json"])),
    ('async def f(request):\n    payload = request.json.get("a")\n    request.form.get("b")', "sanic",
     dict(SANIC_SECOND_START, is_async=True, request_operations=["request.json.get", "request.form.get"])),
    ('@view_config(route_name="home")\ndef f(request):\n    name = request.params.get("n")\n'
     '    return HTTPFound(location="/")', "pyramid",
     dict(PYRAMID_START, is_view=True, route_name="home", request_operations=["request.params.get"],
          response_operations=["HTTPFound"])),
    ("def f(request):\n    data = request.get_json()\n    return Response(data)", "pyramid",
     dict(PYRAMID_START, request_operations=["request.get_json"])),
])
def test_body_call_sections(source, section, expected):
    record = function(source)
    if section == "sanic":
        assert record["is_sanic"] is True
        fired = record["sanic_info"]
    else:
        fired = section_info(record, section)
    assert fired == expected and list(fired) == list(expected)


def test_second_sanic_placement():
    keys = list(function("@validate\ndef f(): pass"))
    assert keys.index("is_sanic") < keys.index("is_django")
    assert keys[keys.index("is_tornado") + 1:keys.index("is_tornado") + 4] == ["sanic_info", "is_pyramid", "is_tensorflow"]

    both = function('@app.get("/")\n@inject\ndef f(): pass')
    assert section_info(both, "sanic") == dict(SANIC_SECOND_START, is_route_handler=True, http_methods=["GET"], route_path="/")

    first_only = function('@bp.get("/x")\ndef f(): pass')
    keys = list(first_only)
    assert first_only["is_sanic"] is False and keys.index("sanic_info") == keys.index("is_sanic") - 1
    assert first_only["sanic_info"]["http_method"] == "GET"


# ---------------------------------------------------------------- decorators on route objects

WEB_INFOS = ["flask_info", "fastapi_info", "sanic_info", "tornado_info", "pyramid_info", "django_info"]


@pytest.mark.parametrize("header,decorators,infos,expected", [
    # a route shortcut on a Flask object routes for Flask alone
    ("from flask import Flask\napp = Flask(__name__)", '@app.post("/i")', {"flask_info"},
     dict(route_type="http_endpoint", http_methods=["POST"], route_path="/i", blueprint_name=None)),
    ("import flask\nbp = flask.Blueprint('b', __name__)", '@bp.get("/a")\n@bp.route("/b", methods=["POST"])',
     {"flask_info"}, dict(route_type="http_endpoint", http_methods=["GET", "POST"], route_path="/a",
                          blueprint_name="bp")),
    ("from flask import Flask as F\nmain = F(__name__)\nsite = main", '@site.delete("/d")\n@login_required',
     {"flask_info", "django_info"},
     dict(route_type="http_endpoint", http_methods=["DELETE"], blueprint_name=None, auth_type="login")),
    ("from flask.app import Flask\napp: Flask = Flask(__name__)", "@app.before_request", {"flask_info"},
     dict(route_type="before_request")),
    # FastAPI objects: their section alone, whatever the name
    ("from fastapi import FastAPI\napp = FastAPI()", '@app.middleware("http")', {"fastapi_info"},
     dict(route_type="middleware", middleware_type="http")),
    ("from fastapi import APIRouter\nrouter = APIRouter()", '@router.route("/x")', {"fastapi_info"},
     dict(route_type="unknown", route_path=None)),
    ("import fastapi\nr = fastapi.APIRouter()", '@r.api_route("/x", methods=["put", "GET"])', {"fastapi_info"},
     dict(route_type="http_endpoint", http_method="PUT", route_path="/x", router_name="r")),
    # Sanic objects: the Sanic section, whichever Blueprint it is
    ("from sanic import Sanic\napp = Sanic('a')", '@app.route("/x", methods=["POST"])', {"sanic_info"},
     dict(route_type="http_endpoint", http_method="POST", route_path="/x", blueprint_name=None)),
    ("from sanic import Blueprint\nbp = Blueprint('b')", '@bp.get("/x")', {"sanic_info"},
     dict(route_type="http_endpoint", http_method="GET", blueprint_name="bp")),
])
def test_decorators_on_route_objects_fire_their_framework_alone(header, decorators, infos, expected):
    record = function(f"{header}\n{decorators}\ndef f(): pass", "f")
    assert {key for key in WEB_INFOS if key in record} == infos
    (own,) = {"flask_info", "fastapi_info", "sanic_info"} & infos
    assert fragment(record[own], expected) == expected
    for flag in ("is_flask", "is_fastapi", "is_tornado", "is_pyramid"):
        assert record[flag] is (f"{flag[3:]}_info" in infos)


@pytest.mark.parametrize("source", [
    # no binding in the module, or not to a route object when the decorator runs
    '@app.get("/")\ndef f(): pass',
    'from flask import Flask\napp = Flask(__name__)\napp = make_app()\n@app.get("/")\ndef f(): pass',
    'from flask import Flask\n@app.get("/")\ndef f(): pass\napp = Flask(__name__)',
    'from flask import Flask\napp = Flask(__name__)\nfrom other import app\n@app.get("/")\ndef f(): pass',
    'from .flask import Flask\napp = Flask(__name__)\n@app.get("/")\ndef f(): pass',
    'import flask\napp = flask.Flask\n@app.get("/")\ndef f(): pass',
    'Flask = object\napp = Flask()\n@app.get("/")\ndef f(): pass',
])
def test_decorators_on_other_objects_keep_the_name_rules(source):
    record = function(source, "f")
    assert record["is_flask"] is False and record["is_fastapi"] is True
    assert record["sanic_info"]["http_method"] == "GET"


FLASK_ROUTED = [
    '@app.post("/i")\ndef f(): return ""',
    '@bp.get("/a")\n@bp.route("/b", methods=["POST"])\ndef f(): return ""',
    '@app.put("/p")\n@app.patch("/q")\n@app.route("/r")\ndef f(): return ""',
]


@pytest.mark.parametrize("source", FLASK_ROUTED)
def test_shortcut_methods_match_flask(source):
    import flask

    app = flask.Flask("shortcuts")
    bp = flask.Blueprint("bp", "shortcuts")
    exec(source, {"app": app, "bp": bp})
    app.register_blueprint(bp)
    rules = [r for r in app.url_map.iter_rules() if r.endpoint.split(".")[-1] == "f"]
    header = "from flask import Flask, Blueprint\napp = Flask(__name__)\nbp = Blueprint('bp', __name__)\n"
    record = function(header + source, "f")
    assert record["is_fastapi"] is False and "sanic_info" not in record
    info = record["flask_info"]
    assert set(info["http_methods"]) == set().union(*(r.methods for r in rules)) - {"HEAD", "OPTIONS"}
    assert info["route_path"] in {r.rule for r in rules}


# ---------------------------------------------------------------- failures and bad input


def test_source_text_only_for_fired_sections(monkeypatch):
    def refuse(node):
        raise RuntimeError("unparse refused")

    monkeypatch.setattr(ast, "unparse", refuse)
    record = function("def f(x: Optional[Item]) -> List[Item]:\n    return (a, b)")
    assert not any(record[flag] for flag in WEB_FLAGS)
    # the common annotation shapes are spelled without it
    assert section_info(function("@app.get('/')\ndef f(x: schemas.UserModel):\n    return y"), "fastapi")["body_params"] == ["x"]
    assert section_info(function("@app.get('/')\ndef f(x: Optional[Item]): pass"), "fastapi")["body_params"] == ["x"]
    with pytest.raises(RuntimeError, match="unparse refused"):
        analyze("@app.get('/')\ndef f(x: Annotated[int, Query(gt=0)]): pass")


@pytest.mark.parametrize("kind,attr", [("FunctionDef", "body"), ("arguments", "args")])
def test_lists_that_are_not_lists_skip_their_step(patched_node, kind, attr):
    source = ('@app.route("/")\n@bp.get("/")\ndef f(request: Request):\n    data = request.json\n'
              '    request.args.get("x")\n    return jsonify(data)')
    with patched_node(kind, attr, getter=lambda self: tuple(self.__dict__[attr])):
        record = function(source)
    flask, fastapi = section_info(record, "flask"), section_info(record, "fastapi")
    if attr == "body":
        # no statements: the decorator tests alone decide
        assert flask["request_methods"] == flask["response_types"] == fastapi["response_types"] == []
        assert record["is_sanic"] is False and record["sanic_info"]["body_params"] == ["request"]
    else:
        # no parameters
        assert flask["request_methods"] == flask["response_types"] == ["json"]
        assert fastapi["body_params"] == fastapi["dependencies"] == []
        assert record["sanic_info"]["request_operations"] == ["request.args.get"]


CHAIN = "a." * 1500 + "get"


@pytest.mark.parametrize("source", [
    "@app.get()()\n@factory()()()\ndef f(x: Depends()()): return x",
    "@handlers['x']\n@app.get\ndef f(x: List[int][0], y: Request['a']) -> Dict[str, List[Out]][0]: pass",
    "@(lambda f: f)\n@app.route\ndef f(x: lambda: 1 = None):\n    return lambda: 2",
    "@(*a, b)\n@app.get\ndef f(x: (*a,), *args: *Ts):\n    return (*a, b)",
    "@(w := app.get)\n@get\ndef f(x: (y := Request)):\n    return (z := Model)",
    f"@{CHAIN}('/')\n@view_config\ndef f(x: {CHAIN}) -> {CHAIN}:\n    return {CHAIN}()",
    f"@app.get('/')\ndef f(x: List[{'a.' * 600}b]): pass",
    "@app.get('\\udc80')\ndef f(x: '\\udc80Request' = '\\ud800'):\n    return '\\udfff'",
])
def test_odd_decorators_and_annotations(source):
    try:
        record = analyze(source)
    except Exception as error:  # a clean Python exception is acceptable
        assert isinstance(error, (RecursionError, ValueError, TypeError)), error
        return
    assert record["success"] is True
    fn = record["functions"]["f"]
    assert all(isinstance(fn[flag], bool) for flag in WEB_FLAGS)


def test_ten_thousand_decorators():
    fn = function("@app.route('/')\n@bp.get('/')\n@view_config\n@tornado\n" * 2500 + "def f(): pass")
    assert len(fn["decorators"]) == 10_000
    assert {flag for flag in WEB_FLAGS if fn[flag]} == {"is_flask", "is_fastapi", "is_tornado", "is_pyramid"}
    assert fn["flask_info"]["route_type"] == "http_endpoint" and fn["sanic_info"]["http_method"] == "GET"


# ---------------------------------------------------------------- Django views

DJANGO_KEYS = [
    "framework_type", "view_type", "http_methods", "url_pattern", "model_name", "template_name", "form_class",
    "serializer_class", "permission_classes", "authentication_classes", "throttle_classes", "queryset_operations",
    "context_processors", "middleware_classes", "is_generic_view", "is_api_view", "is_admin_view",
    "is_function_based", "is_class_based",
]



# ---------------------------------------------------------------- Django class-based views


def test_plain_generic_view_record():
    record = only_class("""
        class Home(TemplateView):
            template_name = "home.html"
    """)
    assert record["is_django"] is True
    assert list(record).index("django_info") == list(record).index("is_django") - 1
    info = record["django_info"]
    assert list(info) == DJANGO_KEYS
    assert info == {
        "framework_type": "django", "view_type": "TemplateView", "http_methods": [], "url_pattern": None,
        "model_name": None, "template_name": "home.html", "form_class": None, "serializer_class": None,
        "permission_classes": [], "authentication_classes": [], "throttle_classes": [], "queryset_operations": [],
        "context_processors": [], "middleware_classes": [], "is_generic_view": False, "is_api_view": False,
        "is_admin_view": False, "is_function_based": False, "is_class_based": True,
    }


@pytest.mark.parametrize("header", [
    "class V(View):",
    "class V(SomeMixin, RetrieveUpdateDestroyAPIView):",
    "class V(views.MyBaseView):",
    "class V(rest_framework.views.APIView):",
])
def test_view_bases_are_views(header):
    assert only_class(header + "\n    pass\n")["is_django"] is True


@pytest.mark.parametrize("source", [
    "@login_required\nclass Secret:\n    pass\n",
    "@method_decorator(login_required, name='dispatch')\nclass Secret(object):\n    pass\n",
    "class Overview(ViewSet):\n    pass\n",
    "class Review(Base[View]):\n    pass\n",
    "class Preview(make_view()):\n    pass\n",
    "class Plain:\n    queryset = Item.objects.all()\n",
])
def test_not_views(source):
    record = only_class(source)
    assert record["is_django"] is False
    assert "django_info" not in record


@pytest.mark.parametrize("source,expected", [
    ("class BookList(generic.ListView, LoginRequiredMixin):\n    pass\n",
     dict(framework_type="django", is_generic_view=False, is_api_view=False, view_type="LoginRequiredMixin")),
    ("class Books(generics.ListAPIView):\n    queryset = Book.objects.all()\n    serializer_class = BookSerializer\n",
     dict(framework_type="django_rest_framework", is_api_view=True, view_type="generics.ListAPIView",
          serializer_class="BookSerializer", has_custom_queryset=True, queryset_operations=["all"])),
    ("class Api(GenericAPIView, TemplateView):\n    pass\n",
     dict(framework_type="django", is_api_view=True, is_generic_view=True, view_type="TemplateView")),
    ("class Detail(DetailView):\n    model = Book\n", dict(model_name="Book")),
    ("class Detail(DetailView):\n    model = models.Book\n", dict(model_name="models.Book")),
    ("class Detail(DetailView):\n    model = get_model('Book')\n", dict(model_name="Unknown")),
    ("class Detail(DetailView):\n    model = Book\n    model = Author\n", dict(model_name="Author")),
    ("class Detail(DetailView):\n    model, extra = Book, 1\n", dict(model_name=None)),
    ("class Contact(FormView):\n    form_class = forms.ContactForm\n", dict(form_class="forms.ContactForm")),
    ("class Mixed(Mixin, View):\n    pass\n", dict(framework_type="django", view_type="View")),
])
def test_class_view_record(source, expected):
    info = only_class(source)["django_info"]
    assert info.items() >= expected.items()
    assert ("has_custom_queryset" in info) == ("has_custom_queryset" in expected)
    assert list(info)[:len(DJANGO_KEYS)] == DJANGO_KEYS


@pytest.mark.parametrize("body,queries,contexts", [
    ("users = User.objects.filter(active=True)", ["filter"], []),
    ("User.objects.get_or_create(name=n)", ["get"], []),
    ("User.objects.all().filter(x=1)", [], []),
    ("ctx = get_context_data()", [], ["get_context_data"]),
    ("data = self.objects.context_update()", ["update"], ["self.objects.context_update"]),
    ("if DEBUG:\n    a = A.objects.exclude(x=1)\nelse:\n    b = B.objects.delete()", ["exclude", "delete"], []),
    ("for x in y:\n    pass\nelse:\n    A.objects.create()", ["create"], []),
    ("try:\n    A.objects.update()\nexcept E:\n    B.objects.all()", ["update"], []),
    ("with lock:\n    A.objects.all()", [], []),
    ("def get_queryset(self):\n    return Book.objects.filter(x=1)", [], []),
    ("total: int = A.objects.count()", [], []),
    ("A.objects.first()\nlabel = A.objects.none", [], []),
])
def test_class_body_query_scan(body, queries, contexts):
    indented = "".join("    " + line + "\n" for line in body.splitlines())
    info = only_class("class V(ListView):\n" + indented)["django_info"]
    assert info["queryset_operations"] == queries
    assert info["context_processors"] == contexts
    assert info["middleware_classes"] == []


@pytest.mark.parametrize("source,expected", [
    ("@login_required\ndef index(request):\n    users = User.objects.filter(active=True)\n    return render(users)",
     dict(framework_type="django_auth", permission_classes=["login_required"], is_function_based=True,
          is_class_based=False, queryset_operations=["filter"], view_type=None)),
    ("@api_view(['GET'])\ndef books(request): pass", dict(framework_type="django_rest_framework", is_api_view=True)),
    ("@cache_page(60)\n@login_required\ndef index(request): pass", dict(framework_type="django_auth")),
    ("@login_required\n@cache_page(60)\ndef index(request): pass",
     dict(framework_type="django_cache", permission_classes=["login_required"])),
    ("@permission_required('app.view')\ndef index(request): pass",
     dict(framework_type="django_auth", permission_classes=[])),
    ("@my_django_helper\ndef index(request): pass", dict(framework_type="unknown")),
    ("@login_required\nasync def index(request): pass", dict(is_function_based=False, is_class_based=False)),
])
def test_function_view_record(source, expected):
    record = function(source)
    assert record["is_django"] is True
    info = record["django_info"]
    assert list(info) == DJANGO_KEYS
    assert info.items() >= expected.items()


@pytest.mark.parametrize("source", [
    "@admin.register(Book)\ndef register_book(x): pass",
    "@csrf_exempt\ndef hook(request): pass",
    "def index(request):\n    return User.objects.all()",
])
def test_functions_that_are_not_views(source):
    record = function(source)
    assert record["is_django"] is False
    assert "django_info" not in record


def test_function_view_reads_its_body_once_for_every_section():
    record = function("""
        @api_view(["GET"])
        def book_list(request):
            books = Book.objects.all()
            ctx = get_context_data(books)
            return Response(ctx)
    """)
    assert record["django_info"]["framework_type"] == "django_rest_framework"
    assert record["django_info"]["queryset_operations"] == ["all"]
    assert record["django_info"]["context_processors"] == ["get_context_data"]
    assert record["database_info"]["database_operations"] == ["Book.objects.all"]
    assert record["is_job"] is False and record["is_email"] is False
