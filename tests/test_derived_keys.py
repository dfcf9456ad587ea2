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


# ---------------------------------------------------------------- Django


@pytest.mark.parametrize("source,expected", [
    ("@login_required\n@require_POST\ndef v(request): pass", dict(http_methods=["POST"])),
    ('@login_required\n@require_http_methods(["get", "post", "GET"])\ndef v(request): pass',
     dict(http_methods=["GET", "POST"])),
    ("@login_required\n@require_safe\ndef v(request): pass", dict(http_methods=["GET", "HEAD"])),
    ("@login_required\n@require_http_methods(METHODS)\n@require_GET\ndef v(request): pass",
     dict(http_methods=["GET"])),
    ("@login_required\n@require_http_methods\ndef v(request): pass", dict(http_methods=[])),
    ('@api_view(["GET", "post"])\ndef v(request): pass', dict(http_methods=["GET", "POST"])),
    ('@api_view(http_method_names=["put"])\ndef v(request): pass', dict(http_methods=["PUT"])),
    ("@api_view()\ndef v(request): pass", dict(http_methods=["GET"])),
    ("@api_view\ndef v(request): pass", dict(http_methods=["GET"])),
    ("@api_view(METHODS)\ndef v(request): pass", dict(http_methods=["GET"])),
    # templates: the first render call of the deep walk that names one
    ('@login_required\ndef v(request):\n    if x:\n        return render(request, "a.html", ctx)\n'
     '    return render(request, "b.html")', dict(template_name="a.html")),
    ('@login_required\ndef v(request):\n    render(request, name)\n    return shortcuts.render_to_response('
     'template_name="b.html")', dict(template_name="b.html")),
    ('@login_required\nasync def v(request):\n    with lock:\n        return await TemplateResponse(request, "c.html")',
     dict(template_name="c.html")),
    ('@login_required\ndef v(request):\n    html = loader.render_to_string("d.html")',
     dict(template_name="d.html")),
    ('@login_required\ndef v(request):\n    def inner():\n        return render(request, "x.html")\n'
     '    return HttpResponse(render_to_string("y.html"))', dict(template_name=None)),
    # DRF classes, after what the section lists
    ("@api_view()\n@permission_classes([IsAuthenticated, perms.IsOwner, make()])\ndef v(request): pass",
     dict(permission_classes=["IsAuthenticated", "perms.IsOwner"])),
    ("@login_required\n@permission_classes((login_required, IsAdminUser))\ndef v(request): pass",
     dict(permission_classes=["login_required", "IsAdminUser"])),
    ("@permission_classes(PERMS)\ndef v(request): pass", dict(permission_classes=[])),
    ("@api_view()\n@authentication_classes((TokenAuthentication,))\n@throttle_classes([UserRateThrottle])\n"
     "def v(request): pass",
     dict(authentication_classes=["TokenAuthentication"], throttle_classes=["UserRateThrottle"])),
    ("@staff_member_required\n@login_required\ndef v(request): pass", dict(is_admin_view=True)),
    ("@admin.superuser_required\n@login_required\ndef v(request): pass", dict(is_admin_view=True)),
    ("@login_required\ndef v(request): pass", dict(is_admin_view=False, http_methods=[], template_name=None)),
])
def test_django_function_keys(source, expected):
    filled(source, "django_info", expected)


@pytest.mark.parametrize("source,expected", [
    ("class V(View):\n    def get(self): pass\n    async def post(self): pass\n    def helper(self): pass\n"
     "    def get(self): pass",
     dict(http_methods=["GET", "POST"], template_name=None)),
    ('class V(View):\n    http_method_names = ["get", "options"]\n    def post(self): pass',
     dict(http_methods=["GET", "OPTIONS"])),
    ("class V(View):\n    http_method_names = BASE + ['x']\n    def put(self): pass", dict(http_methods=["PUT"])),
    ('class V(TemplateView):\n    template_name = "a.html"\n    template_name = "b.html"', dict(template_name="b.html")),
    ('class V(TemplateView):\n    template_name: str = "a.html"', dict(template_name="a.html")),
    ('class V(TemplateView):\n    template_name = "a.html"\n    template_name = pick()', dict(template_name=None)),
    ("class V(APIView):\n    permission_classes = [IsAuthenticated]\n"
     "    authentication_classes = (SessionAuthentication, auth.Token)\n    throttle_classes = []",
     dict(permission_classes=["IsAuthenticated"], authentication_classes=["SessionAuthentication", "auth.Token"],
          throttle_classes=[])),
    ("class V(APIView):\n    permission_classes = api_settings.DEFAULTS", dict(permission_classes=[])),
    # a class's own decorators take no part
    ("@staff_member_required\nclass V(View):\n    pass", dict(is_admin_view=False, http_methods=[])),
])
def test_django_class_keys(source, expected):
    record = only_class(source)
    assert fragment(record["django_info"], expected) == expected
    # methods run no framework sections
    assert not any(k in FRAMEWORK_INFOS for method in record["methods"].values() for k in method)


# Views run under a real Django; `login_required` is a stand-in that leaves the view as it is (the
# analysis fires the Django section on its name).
DJANGO_VIEWS = [
    "@require_POST\n@login_required\ndef view(request): return HttpResponse()",
    '@require_http_methods(["GET", "PUT"])\n@login_required\ndef view(request): return HttpResponse()',
    "@require_safe\n@login_required\ndef view(request): return HttpResponse()",
    "@require_GET\n@login_required\ndef view(request): return HttpResponse()",
    "class Items(View):\n    def get(self, request): return HttpResponse()\n"
    "    def delete(self, request): return HttpResponse()",
    "class Items(View):\n    def post(self, request): return HttpResponse()\n"
    "    def head(self, request): return HttpResponse()",
]


@pytest.fixture(scope="module")
def django_answers():
    """The methods a view answers with anything but 405, under a real Django."""
    import django
    from django.conf import settings

    if not settings.configured:
        settings.configure(ALLOWED_HOSTS=["testserver"], SECRET_KEY="derived-keys", LOGGING_CONFIG=None)
        django.setup()
    from django.test import RequestFactory

    factory = RequestFactory()

    def answered(view):
        return {m for m in ("GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "TRACE")
                if view(getattr(factory, m.lower())("/")).status_code != 405}

    return answered


@pytest.mark.parametrize("source", DJANGO_VIEWS)
def test_django_http_methods_match_django(source, django_answers):
    from django.http import HttpResponse
    from django.views import View
    from django.views.decorators import http

    namespace = dict(vars(http), HttpResponse=HttpResponse, View=View, login_required=lambda view: view)
    exec(source, namespace)
    if "Items" in namespace:
        listed = only_class(source)["django_info"]["http_methods"]
        items = namespace["Items"]
        answered = django_answers(items.as_view())
        # Django answers OPTIONS for every class-based view, and HEAD with get where no head is defined.
        implied = {"OPTIONS"} | ({"HEAD"} if hasattr(items, "get") and not hasattr(items, "head") else set())
    else:
        listed = function(source)["django_info"]["http_methods"]
        answered = django_answers(namespace["view"])
        implied = set()
    assert set(listed) == answered - implied


# ---------------------------------------------------------------- jobs


@pytest.mark.parametrize("source,expected", [
    ('@app.task(bind=True, max_retries=3, autoretry_for=(IOError,), queue="mail")\ndef send(self): pass',
     {"bind": True, "max_retries": 3, "autoretry_for": ["IOError"], "queue": "mail"}),
    ('@dramatiq.actor(queue_name="q", max_retries=0, min_backoff=-1, priority=None)\ndef send(): pass',
     {"queue_name": "q", "max_retries": 0, "min_backoff": -1, "priority": None}),
    ("@celery.task(schedule=crontab(minute=0), routes=[['a', 1], (B.c, D)], rate=RATE, x=-y, **opts)\n"
     "def send(): pass",
     {"schedule": "crontab(minute=0)", "routes": [["a", 1], ["B.c", "D"]], "rate": "RATE", "x": "-y"}),
    ('@app.task(queue="a")\n@other.job(queue="b")\ndef send(): pass', {"queue": "a"}),
    ('@task\n@rq.job(queue="q", timeout=1.5)\ndef send(): pass', {"queue": "q", "timeout": 1.5}),
    ('@huey.db_periodic_task(crontab(minute="*/5"), retries=2)\ndef send(): pass', {"retries": 2}),
    ("@shared_task\ndef send(): pass", {}),
    ("@app.task()\ndef send(): pass", {}),
    ("@retry(tries=3)\ndef send_job(): pass", {}),
])
def test_task_options(source, expected):
    record = function(source)
    assert record["job_info"]["task_options"] == expected
    assert list(record["job_info"]["task_options"]) == list(expected)


# ---------------------------------------------------------------- raw SQL


@pytest.mark.parametrize("body,queries", [
    ('cur.execute("SELECT * FROM t WHERE id = %s", (i,))', ["SELECT * FROM t WHERE id = %s"]),
    ('session.execute(text("SELECT 1"))\nsession.execute(sqlalchemy.text("SELECT 2"))\nsession.execute(text(q))',
     ["SELECT 1", "SELECT 2"]),
    ('conn.execute(f"DELETE FROM {table}")', ["f'DELETE FROM {table}'"]),
    ('cur.execute("SELECT " + cols + " FROM t" + where)\ncur.execute(cols + " FROM t")', ["'SELECT ' + cols + ' FROM t' + where"]),
    ('cur.execute("SELECT %s" % x)\ncur.execute(q % x)\ncur.execute("a" * 3)', ["'SELECT %s' % x"]),
    ('cur.execute("SELECT {}".format(x))\ncur.execute(q.format(x))', ["'SELECT {}'.format(x)"]),
    # the deep walk, repeats dropped, awaited calls unwrapped
    ('for r in rows:\n    with conn:\n        cur.executemany("INSERT INTO t VALUES (?)", r)\n'
     'try:\n    x = await conn.execute("SELECT 1")\nexcept E:\n    cur.executescript("ROLLBACK")\n'
     'cur.execute("SELECT 1")',
     ["INSERT INTO t VALUES (?)", "SELECT 1", "ROLLBACK"]),
    ('rows = User.objects.raw("SELECT * FROM users")\nengine.exec_driver_sql("VACUUM")',
     ["SELECT * FROM users", "VACUUM"]),
    ('cur.execute(sql)\ncur.execute(*args)\ncur.execute(b"SELECT")\ncur.execute(sql="SELECT 1")\n'
     'run("SELECT 1")\nprint(cur.execute("SELECT 2"))', []),
    ('def inner():\n    cur.execute("SELECT 1")', []),
])
def test_raw_sql(body, queries):
    source = "async def get_rows(cur, conn, session, engine):\n" + textwrap.indent(body, "    ")
    record = function(source)["database_info"]
    assert record["sql_queries"] == queries
    assert record["uses_raw_sql"] is bool(queries)


# ---------------------------------------------------------------- machine learning


TRAINING_LOOP = """
def train_model(model, data, optimizer):
    model.compile(optimizer="adam")
    for epoch in range(3):
        for x, y in data:
            optimizer.zero_grad()
            loss = loss_fn(model(x), y)
            loss.backward()
            optimizer.step()
        model.fit(x, y)
    grads = tape.gradient(loss, model.trainable_variables)
    optimizer.apply_gradients(zip(grads, model.trainable_variables))
"""


@pytest.mark.parametrize("source,info_key,expected", [
    (TRAINING_LOOP, "tensorflow_info",
     dict(uses_graph_mode=False, training_operations=["model.compile", "model.fit", "tape.gradient",
                                                      "optimizer.apply_gradients"])),
    (TRAINING_LOOP, "pytorch_info",
     dict(uses_autograd=True, training_operations=["optimizer.zero_grad", "loss.backward", "optimizer.step"])),
    (TRAINING_LOOP, "sklearn_info", dict(uses_pipeline=False)),
    (TRAINING_LOOP, "transformers_info", dict(uses_pipeline=False, uses_trainer=False)),
    ("@tf.function\ndef tf_step(x):\n    return x", "tensorflow_info", dict(uses_graph_mode=True)),
    ("@tf.function(jit_compile=True)\ndef tf_step(x):\n    return x", "tensorflow_info", dict(uses_graph_mode=True)),
    ("@function\ndef tf_step(x):\n    return x", "tensorflow_info", dict(uses_graph_mode=False)),
    ("def torch_grads(x):\n    if x:\n        g = torch.autograd.grad(y, x)", "pytorch_info",
     dict(uses_autograd=True, training_operations=[])),
    ("def torch_loop(opt):\n    for _ in range(2):\n        opt.step()\n        opt.step()", "pytorch_info",
     dict(uses_autograd=False, training_operations=["opt.step", "opt.step"])),
    ("def sklearn_fit(X):\n    while True:\n        p = make_pipeline(StandardScaler(), SVC())", "sklearn_info",
     dict(uses_pipeline=True)),
    ("def sklearn_fit(X):\n    p = pipeline.Pipeline([])", "sklearn_info", dict(uses_pipeline=True)),
    ('def transformers_run(x):\n    with ctx:\n        clf = pipeline("sentiment-analysis")', "transformers_info",
     dict(uses_pipeline=True, uses_trainer=False)),
    ("def transformers_tune(m):\n    t = trl.SFTTrainer(model=m)\n    t.train()", "transformers_info",
     dict(uses_pipeline=False, uses_trainer=True)),
])
def test_training_keys(source, info_key, expected):
    filled(source, info_key, expected)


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
    ('@login_required\n@require_POST\n@staff_member_required\n@permission_classes([P])\ndef f(request):\n'
     '    return render(request, "a.html")', "@login_required\ndef f(request): pass", "django_info"),
    ('@app.task(bind=True)\ndef f(): pass', "@app.task\ndef f(): pass", "job_info"),
    ('def get_user(c):\n    c.execute("SELECT 1")', "def get_user(c): pass", "database_info"),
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
