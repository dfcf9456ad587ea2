import ast
import contextlib
import http.server
import textwrap
import threading

import pytest

import ovra_python


def analyze(source: str, path=None) -> dict:
    """Analyses dedented source and returns the ModuleRecord."""
    return ovra_python.analyze_python_code(textwrap.dedent(source), path)


def function(source: str, name: str = None) -> dict:
    """The FunctionRecord of `name`, or of the source's only function."""
    record = analyze(source)
    assert record["success"] is True, record.get("error")
    if name is not None:
        return record["functions"][name]
    (only,) = record["functions"].values()
    return only


def only_class(source: str) -> dict:
    """The ClassRecord of the source's only class."""
    (only,) = analyze(source)["classes"].values()
    return only


def section_info(record: dict, section: str) -> dict:
    """The record of a section that fired, checked to stand just before its flag."""
    keys = list(record)
    assert record[f"is_{section}"] is True
    assert keys.index(f"{section}_info") == keys.index(f"is_{section}") - 1
    return record[f"{section}_info"]


@pytest.fixture
def write_file(tmp_path):
    """Writes text (or bytes) to a file under tmp_path and returns its path."""

    def write(name: str, content) -> str:
        path = tmp_path / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(textwrap.dedent(content), encoding="utf-8")
        return str(path)

    return write


class Unreadable(Exception):
    """Raised by a node attribute that a test made unreadable."""


def unreadable(self):
    raise Unreadable("unreadable attribute")


@pytest.fixture
def patched_node(monkeypatch):
    """A context manager: while it is active, ast.parse gives trees whose n-th
    node (breadth first) of a kind answers one attribute through `getter`."""
    real_parse = ast.parse

    @contextlib.contextmanager
    def patch(kind, attr, nth=0, getter=unreadable):
        def parse(text, *args, **kwargs):
            tree = real_parse(text, *args, **kwargs)
            node = [n for n in ast.walk(tree) if type(n).__name__ == kind][nth]
            node.__class__ = type(kind, (type(node),), {attr: property(getter)})
            return tree

        with monkeypatch.context() as m:
            m.setattr(ast, "parse", parse)
            yield

    return patch


@pytest.fixture
def make_tree(tmp_path):
    """Creates files under a base directory (tmp_path by default) and returns
    the base. `files` maps relative paths to text, or lists paths of empty
    files; a path ending in "/" is a directory."""

    def make(files, base=None):
        base = tmp_path if base is None else base
        items = files.items() if isinstance(files, dict) else ((name, "") for name in files)
        for name, text in items:
            path = base / name
            if name.endswith("/"):
                path.mkdir(parents=True, exist_ok=True)
                continue
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text), encoding="utf-8")
        return base

    return make


@pytest.fixture
def neutral_cwd(tmp_path_factory, monkeypatch):
    """Runs the test in an empty working directory, which is no project."""
    monkeypatch.chdir(tmp_path_factory.mktemp("cwd"))


class Recorded:
    def __init__(self, handler, body):
        self.method = handler.command
        self.path = handler.path
        self.headers = handler.headers
        self.body = body


class Server:
    """A job server that records each request and answers with `reply`: a
    (status, headers, body) triple, or a function given the request handler."""

    def __init__(self, context=None):
        self.requests = []
        self.reply = (201, {"Content-Type": "application/json"}, b'{"job_id": "abc"}')
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                server.requests.append(Recorded(self, body))
                if callable(server.reply):
                    server.reply(self)
                    return
                status, headers, content = server.reply
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(content)))
                self.end_headers()
                self.wfile.write(content)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        if context is not None:
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        scheme = "https" if context is not None else "http"
        self.url = f"{scheme}://127.0.0.1:{self.httpd.server_address[1]}/jobs"
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    s = Server()
    yield s
    s.close()


# A project of every kind the test context reads: a Flask app with a blueprint,
# a FastAPI router, a Django project, a plain package, conftests and tests.
MIXED_TREE = {
    "pyproject.toml": "[tool.pytest.ini_options]\n",
    "conftest.py": """\
        import pytest

        @pytest.fixture
        def shop_client():
            from shop.web import app
            return app.test_client()
        """,
    "shop/__init__.py": "from shop.orders import Orders\n",
    "shop/orders.py": """\
        import os
        import requests

        LIMIT = 10


        class OrderError(ValueError):
            pass


        class Orders:
            def __init__(self, session):
                self.session = session

            def place(self, sku, quantity):
                if quantity > LIMIT:
                    raise OrderError(sku)
                return requests.post(os.environ["API"], json={"sku": sku}).json()

            @staticmethod
            def total(prices):
                return sum(prices)


        def cancel(order_id):
            return requests.delete(f"/orders/{order_id}")


        def cancel(order_id, reason):
            return requests.delete(f"/orders/{order_id}", data=reason)
        """,
    "shop/web.py": """\
        from flask import Blueprint, Flask

        bp = Blueprint("items", __name__, url_prefix="/items")


        @bp.route("/<int:item_id>", methods=["GET", "PUT"])
        def show(item_id):
            return {"id": item_id}


        app = Flask(__name__)
        app.register_blueprint(bp, url_prefix="/v1")


        @app.get("/health")
        def health():
            return "ok"
        """,
    "shop/api.py": """\
        from fastapi import APIRouter, FastAPI

        router = APIRouter(prefix="/users")


        @router.get("/{user_id}", status_code=200)
        async def read_user(user_id: int):
            return {"id": user_id}


        app = FastAPI()
        app.include_router(router, prefix="/api")
        """,
    "mysite/__init__.py": "",
    "mysite/settings.py": 'ROOT_URLCONF = "mysite.urls"\n',
    "mysite/urls.py": """\
        from django.urls import include, path
        from mysite import views

        urlpatterns = [
            path("hello/<int:n>/", views.hello),
            path("greet/", views.Greeting.as_view()),
        ]
        """,
    "mysite/views.py": """\
        from django.http import HttpResponse
        from django.views import View


        def hello(request, n):
            return HttpResponse(str(n))


        class Greeting(View):
            http_method_names = ["get"]

            def get(self, request):
                return HttpResponse("hi")
        """,
    "tests/__init__.py": "",
    "tests/conftest.py": """\
        import pytest

        @pytest.fixture
        def orders():
            from shop.orders import Orders
            return Orders(None)
        """,
    "tests/test_orders.py": """\
        from unittest import mock

        from shop.orders import Orders, cancel


        def test_place(orders):
            with mock.patch("shop.orders.requests.post"):
                orders.place("a", 1)


        def test_cancel():
            cancel(3, "late")
        """,
    "tests/test_web.py": """\
        def test_show(shop_client):
            assert shop_client.get("/v1/3").status_code == 200
        """,
}


def qualified_names(path):
    """The file's functions and the methods of its classes ("Class.name"), each once, in source order."""
    tree = ast.parse(open(path, encoding="utf-8").read())
    names = []
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            names.append(node.name)
        elif isinstance(node, ast.ClassDef):
            names += [f"{node.name}.{m.name}" for m in node.body
                      if isinstance(m, (ast.FunctionDef, ast.AsyncFunctionDef))]
    return list(dict.fromkeys(names))
