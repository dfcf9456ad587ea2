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


# ---------------------------------------------------------------- order and failures


@pytest.mark.parametrize("filled_source,plain_source,info_key", [
    ('@bp.route("/a", methods=["POST"])\n@app.errorhandler(404)\n@cache.cached(timeout=1)\n@api.expect(M)\n'
     '@api.doc(d="x")\ndef f(): pass', "@app.teardown_appcontext\ndef f(): pass", "flask_info"),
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
