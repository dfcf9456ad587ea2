"""Drafted tests: small projects are drafted, then the drafts run under pytest."""
import os
import subprocess
import sys
import textwrap

import pytest

from ovra_analyze import draft


def write_project(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text), encoding="utf-8")
    (root / "pyproject.toml").touch()


def drafted(root, source, names=None):
    """The draft of `source` (relative to `root`), written beside the tests."""
    contexts, error = draft.gather(str(root / source), names)
    assert error is None, error
    text = draft.draft_module(contexts)
    compile(text, "draft", "exec")
    suggested = next(iter(contexts.values()))["suggested_test_path"]
    stem, _, _ = suggested.rpartition(".py")
    path = root / f"{stem}_draft.py"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return text, path


def pytest_run(root, path):
    """pytest run on one file from the project root, as its user would."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTEST_ADDOPTS", None)
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(path)],
                          cwd=root, capture_output=True, text=True, env=env, timeout=120)


def passes(root, path):
    result = pytest_run(root, path)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


PRICING = {
    "shop/__init__.py": "",
    "shop/pricing.py": """\
        import time
        import urllib.request


        class PriceError(ValueError):
            pass


        def total(price: int, quantity: int) -> int:
            if quantity <= 0:
                raise PriceError(f"bad quantity {quantity}")
            if price > 10000:
                raise ValueError("too expensive")
            urllib.request.urlopen("http://prices.example/log")
            time.sleep(5)
            return price * quantity
        """,
}


def test_a_guarded_raise_and_a_patched_call_are_drafted_and_pass(tmp_path):
    write_project(tmp_path, PRICING)
    text, path = drafted(tmp_path, "shop/pricing.py")
    assert path == tmp_path / "shop" / "test_pricing_draft.py"
    assert text.startswith("# Tests of shop.pricing, drafted from static facts")
    assert "from shop.pricing import PriceError, total" in text
    assert "mock.patch('urllib.request.urlopen')" in text and "mock.patch('time.sleep')" in text
    assert "with pytest.raises(PriceError, match=r'bad\\ quantity\\ .*?'):" in text
    assert "total(price=10001, quantity=1)" in text
    assert "@pytest.mark.parametrize('quantity, price', [(1, 10000), (1, 9999), (1, 0)])" in text
    assert "assert True" not in text
    assert "5 passed" in passes(tmp_path, path)


def pricing_context(tmp_path):
    write_project(tmp_path, PRICING)
    contexts, _ = draft.gather(str(tmp_path / "shop/pricing.py"))
    return contexts["total"]


def patch_of(context, target):
    return next(m for m in context["mock_targets"] if m["patch"] == target)


def last_raise(context):
    return context["raises"][-1]


@pytest.mark.parametrize("change, present, absent", [
    (lambda c: c.update(success=False, error="Parse error: x"), ["total: no test context (Parse error: x)"],
     ["def test_total"]),
    (lambda c: c["target"].update(imports=[]),
     ["@pytest.mark.skip(reason='total cannot be imported: no import line reaches it')"], ["def test_total_raises"]),
    (lambda c: c.pop("signature"), ["total: no signature among its facts", "import pytest\n\nfrom shop"],
     ["def test_total", "import types"]),
    # keys a richer context brings: a replacement object, an attribute to create
    (lambda c: patch_of(c, "time.sleep").update(new="MagicMock(return_value=None)", create=True),
     ["mock.patch('time.sleep', new=mock.MagicMock(return_value=None), create=True) as sleep_mock"], []),
    (lambda c: last_raise(c).update(exception=None),
     ["the raise at line 13 is not drafted: what it raises is no class"], ["def test_total_raises_value_error"]),
    (lambda c: last_raise(c)["guard"].append({"test": "…", "holds": None}),
     ["the raise at line 13 is not drafted: its guard is not satisfied"], ["def test_total_raises_value_error"]),
    (lambda c: c.update(import_time_effects={"network": ["urllib.request.urlopen"]}),
     ["pytest.skip('importing the module runs what cannot be patched before the import "
      "(network: urllib.request.urlopen)', allow_module_level=True)"], []),
    (lambda c: c.update(import_time_effects={"environment": [{"name": "SHOP_KEY", "required": True}]}),
     ["os.environ.setdefault('SHOP_KEY', '1')\n\nfrom shop.pricing import"], []),
])
def test_the_draft_follows_the_facts_it_is_given(tmp_path, change, present, absent):
    context = pricing_context(tmp_path)
    change(context)
    text = draft.draft_module({"total": context})
    compile(text, "draft", "exec")
    for part in present:
        assert part in text
    for part in absent:
        assert part not in text


@pytest.mark.parametrize("before, after", [
    ("if price > 10000:", "if price >= 10000:"),          # a guard moved by one
    ("if quantity <= 0:", "if quantity < 0:"),
    ('raise ValueError("too expensive")', 'raise ValueError("too costly")'),
    ('raise ValueError("too expensive")', "pass"),
    ('urllib.request.urlopen("http://prices.example/log")', "pass"),
])
def test_the_draft_fails_on_a_mutant(tmp_path, before, after):
    write_project(tmp_path, PRICING)
    _, path = drafted(tmp_path, "shop/pricing.py")
    source = tmp_path / "shop" / "pricing.py"
    text = source.read_text()
    assert before in text
    source.write_text(text.replace(before, after))
    result = pytest_run(tmp_path, path)
    assert result.returncode == 1, result.stdout


FLASK = {
    "blog/__init__.py": "",
    "blog/posts.py": """\
        import urllib.request

        from flask import Blueprint, jsonify

        bp = Blueprint("posts", __name__, url_prefix="/posts")


        @bp.route("/<int:post_id>", methods=["GET", "PUT"])
        def show(post_id):
            if post_id > 1000:
                raise LookupError("no such post")
            urllib.request.urlopen("http://search.example/index")
            return jsonify({"id": post_id})
        """,
    "blog/users.py": """\
        from flask import Blueprint

        users = Blueprint("users", __name__)


        @users.route("/users/<name>/")
        def profile(name):
            return name.upper()
        """,
    "blog/app.py": """\
        from flask import Flask

        from blog.posts import bp
        from blog.users import users


        def create_app():
            app = Flask(__name__)
            app.register_blueprint(bp, url_prefix="/v1/posts")
            app.register_blueprint(users)
            return app
        """,
}
CLIENT_FIXTURE = {
    "tests/conftest.py": """\
        import pytest

        from blog.app import create_app


        @pytest.fixture
        def client():
            return create_app().test_client()
        """,
}


@pytest.mark.parametrize("fixtures, client", [
    (CLIENT_FIXTURE, "client"),            # the project's own fixture
    ({"tests/__init__.py": ""}, "blog_app_create_app_client"),   # built from the factory
])
def test_a_flask_app_is_requested_through_its_routes(tmp_path, fixtures, client):
    write_project(tmp_path, {**FLASK, **fixtures})
    text, path = drafted(tmp_path, "blog/posts.py")
    assert path == tmp_path / "tests" / "test_posts_draft.py"
    assert "@pytest.mark.parametrize('method', ['GET', 'PUT'])" in text
    assert f"response = {client}.open('/v1/posts/1', method=method)" in text
    assert "assert response.status_code not in (404, 405)" in text
    assert "show(post_id=1001)" in text
    assert "2 passed" not in passes(tmp_path, path)  # two methods and a raise: 3
    text, path = drafted(tmp_path, "blog/users.py")
    assert f"response = {client}.open('/users/1/', method='GET')" in text
    passes(tmp_path, path)


@pytest.mark.parametrize("before, after", [
    ('methods=["GET", "PUT"]', 'methods=["GET", "POST"]'),
    ("if post_id > 1000:", "if post_id >= 1000:"),  # a handler's guard moved by one
])
def test_a_mutant_of_a_route_handler_fails_the_draft(tmp_path, before, after):
    write_project(tmp_path, {**FLASK, **CLIENT_FIXTURE})
    text, path = drafted(tmp_path, "blog/posts.py")
    assert "@pytest.mark.parametrize('post_id', [1000, 999])" in text
    assert "response = client.open(f'/v1/posts/{post_id}', method='GET')" in text
    passes(tmp_path, path)
    source = tmp_path / "blog" / "posts.py"
    source.write_text(source.read_text().replace(before, after))
    assert pytest_run(tmp_path, path).returncode == 1


def test_a_fastapi_app_is_requested_with_its_test_client(tmp_path):
    write_project(tmp_path, {
        "api/__init__.py": "",
        "api/main.py": """\
            import time

            from fastapi import APIRouter, FastAPI

            app = FastAPI()
            router = APIRouter(prefix="/items")


            @router.get("/{item_id}")
            async def read_item(item_id: int, q: str = None):
                if item_id < 0:
                    raise ValueError("negative id")
                time.sleep(2)
                return {"id": item_id, "q": q}


            @router.delete("/{item_id}")
            def drop_item(item_id: int):
                return {"dropped": item_id}


            app.include_router(router)
            """,
    })
    text, path = drafted(tmp_path, "api/main.py")
    assert "import fastapi.testclient" in text
    assert "fastapi.testclient.TestClient(app, raise_server_exceptions=False)" in text
    assert "response = api_main_app_client.request('GET', '/items/1')" in text
    assert "response = api_main_app_client.request('DELETE', '/items/1')" in text
    assert "asyncio.run(read_item(item_id=-1))" in text
    passes(tmp_path, path)


def test_network_clock_and_files_are_patched(tmp_path):
    write_project(tmp_path, {
        "feeds/__init__.py": "",
        "feeds/fetch.py": """\
            import json
            import os
            import random
            import shutil
            import subprocess
            import time
            import urllib.request
            from datetime import datetime


            def fetch(url: str, retries: int = 3) -> dict:
                reply = urllib.request.urlopen(url, timeout=5)
                return {"body": reply.read(), "at": datetime.now().isoformat(), "token": os.environ["FEED_TOKEN"]}


            def save(feed: dict, folder: str) -> str:
                path = os.path.join(folder, f"feed-{int(time.time())}-{random.randint(1, 9)}.json")
                with open(path, "w") as out:
                    json.dump(feed, out)
                shutil.rmtree("/var/cache/feeds")
                subprocess.run(["sync"])
                return path
            """,
    })
    text, path = drafted(tmp_path, "feeds/fetch.py")
    assert "mock.patch('urllib.request.urlopen')" in text
    assert "mock.patch('feeds.fetch.datetime') as datetime_mock" in text
    assert "datetime_mock.now.return_value = datetime.datetime(2024, 1, 1, 12, 0)" in text
    assert "monkeypatch.setenv('FEED_TOKEN', '1')" in text
    assert "time_mock.return_value = 1704110400.0" in text
    assert "mock.patch('feeds.fetch.open', new=mock.mock_open(read_data=\"\")) as open_mock" in text
    assert "mock.patch('subprocess.run')" in text and "mock.patch('shutil.rmtree')" in text
    passes(tmp_path, path)


def test_a_class_with_guards_and_its_own_exceptions(tmp_path):
    write_project(tmp_path, {
        "bank/__init__.py": "",
        "bank/account.py": """\
            import logging

            LIMIT = 500


            class AccountError(Exception):
                pass


            class Overdrawn(AccountError):
                def __init__(self, amount):
                    super().__init__(f"overdrawn by {amount}")


            class Account:
                fee = 2

                def __init__(self, owner, ledger):
                    self.owner = owner
                    self.ledger = ledger
                    self.balance = 100

                def withdraw(self, amount: int) -> int:
                    if amount <= 0:
                        raise AccountError("amount must be positive")
                    if amount > LIMIT:
                        raise Overdrawn(amount - LIMIT)
                    self.ledger.record(self.owner, -amount)
                    return amount + self.fee

                def rename(self, name: str, *, force: bool = False) -> None:
                    if not name and not force:
                        raise AccountError("empty name")
                    self.owner = name

                @staticmethod
                def check(code: str) -> bool:
                    if len(code) != 4:
                        raise ValueError("codes have four characters")
                    return code.isdigit()
            """,
    })
    text, path = drafted(tmp_path, "bank/account.py")
    assert "instance = Account.__new__(Account)" in text
    assert "instance.ledger = mock.MagicMock()" in text and "instance.fee = 2" in text
    assert "with pytest.raises(AccountError, match=r'amount\\ must\\ be\\ positive'):" in text
    assert "with pytest.raises(Overdrawn):" in text  # its message is made by the class
    assert "account_instance.withdraw(amount=501)" in text
    # rename's keyword-only parameter is not among a method's facts: its raise is left out
    assert "Account.rename: the raise at line 33 is not drafted" in text
    assert "account_instance.rename(name=name)" in text
    assert "Account.check(code='000')" in text or "Account.check(code='00000')" in text
    passes(tmp_path, path)


def test_an_abstract_class_s_method_is_called_with_a_mock_as_self(tmp_path):
    write_project(tmp_path, {
        "jobs/__init__.py": "",
        "jobs/base.py": """\
            from abc import ABC, abstractmethod


            class Step(ABC):
                retries = 3

                @abstractmethod
                def run(self, n): ...

                def attempt(self, n: int) -> int:
                    if n > 30:
                        raise RuntimeError("too many")
                    if n < 0:
                        raise ValueError("negative")
                    return self.run(n)
            """,
    })
    text, path = drafted(tmp_path, "jobs/base.py")
    assert "instance = mock.MagicMock(spec=Step)" in text and "instance = Step.__new__" not in text
    assert "Step.attempt(step_self, n=-1)" in text
    passes(tmp_path, path)


def test_an_async_function_runs_in_an_event_loop(tmp_path):
    write_project(tmp_path, {
        "jobs/__init__.py": "",
        "jobs/queue.py": """\
            import asyncio


            async def take(queue: list, limit: int = 10):
                if len(queue) > limit:
                    raise OverflowError("queue full")
                if limit < 1:
                    raise ValueError("limit must be positive")
                await asyncio.sleep(30)
                return queue[:limit]
            """,
    })
    text, path = drafted(tmp_path, "jobs/queue.py")
    assert "import asyncio" in text
    assert "mock.patch('asyncio.sleep')" in text
    assert "asyncio.run(take(queue=[], limit=0))" in text
    passes(tmp_path, path)


def test_incomplete_facts_draft_what_they_can_and_say_what_was_left_out(tmp_path):
    write_project(tmp_path, {
        "conv/__init__.py": "",
        "conv/rates.py": "def fetch_rate(code):\n    return 1.0\n",
        "conv/convert.py": """\
            from conv.rates import *


            class Converter:
                def __init__(self, store):
                    self.rates = {}

                def convert(self, amount: float) -> float:
                    if amount < 0:
                        raise ValueError("negative amount")
                    self.cache.keep(amount)
                    return amount * fetch_rate("EUR")

                def pick(self, code: str) -> str:
                    if code.upper() not in self.rates:
                        raise KeyError(code)
                    return code
            """,
    })
    text, path = drafted(tmp_path, "conv/convert.py")
    header = text.split("\n\n")[0]
    assert "# Not drafted, or left as it is:" in header
    assert "Converter.convert: fetch_rate (line 12) has no place to patch" in header
    assert "Converter.convert: self.cache.keep (line 11) is an attribute whose injection is unknown" in header
    assert "Converter.pick: the raise at line 16 is not drafted: its guard is not satisfied by parameter" in header
    assert "with pytest.raises(ValueError, match=r'negative\\ amount'):" in text
    passes(tmp_path, path)


@pytest.mark.parametrize("source, present, absent", [
    # the guard reads a parameter the body has replaced before it
    ("""\
     def run(cmd, name=None):
         name = name or cmd.name
         if name is None:
             raise ValueError("no name")
         return name
     """, ["run: the raise at line 4 is not drafted: its guard reads name, which the body assigns anew"],
     ["def test_run_raises"]),
    # ... unless the guard says the path filling in a default is not taken
    ("""\
     def tags(version: tuple | None = None):
         if version is None:
             version = (3, 11)
         elif not version:
             raise ValueError("empty version")
         return list(version)
     """, ["tags(version='')"], []),
    # a parameter with no known value is used before the guard
    ("""\
     import binascii


     def encode(s, altchars=None):
         encoded = binascii.b2a_base64(s, newline=False)
         if altchars is not None and len(altchars) != 2:
             raise ValueError("two characters")
         return encoded
     """, ["encode: the raise at line 7 is not drafted: no value is known for s, and the body calls",
           "encode: no call drafted: no value is known for s (a bare MagicMock"], ["def test_encode"]),
    # a raise after `if`/`elif` branches that return: none of their tests may hold
    ("""\
     def convert(value: str, conversion):
         if conversion is None:
             return value
         elif conversion == "s":
             return value.upper()
         raise ValueError("unknown conversion")
     """, ["convert(value=\"\", conversion='x0')"], ["conversion='s'"]),
    # a patched call behind a branch is not asserted as reached
    ("""\
     import subprocess


     def sync(flag: bool):
         if flag:
             subprocess.run(["sync"])
     """, ["sync: no call drafted: its body branches"], ["def test_sync"]),
    # a context manager is entered, not listed
    ("""\
     import contextlib


     @contextlib.contextmanager
     def opened(size: int):
         if size < 0:
             raise ValueError("negative size")
         yield size
     """, ["opened(size=-1).__enter__()", "opened: no call drafted: a context manager"], ["list(opened"]),
    # a union's first member with a plain value
    ("""\
     def pad(data: str | bytes, width: int):
         if width > 80:
             raise ValueError("too wide")
         return data.rjust(width)
     """, ['pad(data="", width=81)', "def test_pad_returns"], []),
])
def test_real_code_shapes_draft_tests_that_pass(tmp_path, source, present, absent):
    write_project(tmp_path, {"tool/__init__.py": "", "tool/core.py": source})
    text, path = drafted(tmp_path, "tool/core.py")
    for part in present:
        assert part in text
    for part in absent:
        assert part not in text
    if "\ndef test_" in text:
        passes(tmp_path, path)


def command(*args, cwd):
    return subprocess.run([sys.executable, "-m", "ovra_analyze", "draft", *args], capture_output=True, text=True,
                          cwd=cwd)


def test_the_command_writes_a_file_s_draft_to_standard_output(tmp_path):
    write_project(tmp_path, PRICING)
    result = command("shop/pricing.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    contexts, _ = draft.gather(str(tmp_path / "shop/pricing.py"))
    assert result.stdout == draft.draft_module(contexts)
    result = command("--method", "total", "shop/pricing.py", cwd=tmp_path)
    assert "def test_total_raises_price_error(" in result.stdout


@pytest.mark.parametrize("method, drafted_tests, left", [
    ("Account.withdraw", ["withdraw"], ["check"]),
    ("check", ["check"], ["withdraw"]),
])
def test_the_command_drafts_the_named_methods(tmp_path, method, drafted_tests, left):
    write_project(tmp_path, {"bank/__init__.py": "", "bank/account.py": """\
        class Account:
            def withdraw(self, amount: int) -> int:
                if amount <= 0:
                    raise ValueError("amount must be positive")
                return amount

            @staticmethod
            def check(code: int) -> bool:
                if code > 9999:
                    raise ValueError("four digits")
                return code % 7 == 0
        """})
    result = command("--method", method, "bank/account.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    for name in drafted_tests:
        assert f"def test_account_{name}_" in result.stdout
    for name in left:
        assert f"def test_account_{name}_" not in result.stdout


def test_the_command_says_when_the_named_method_is_missing(tmp_path):
    write_project(tmp_path, PRICING)
    result = command("--method", "nothing", "shop/pricing.py", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "")
    assert "shop/pricing.py: no function or method nothing" in result.stderr


def test_the_command_drafts_a_tree_into_a_directory_and_keeps_what_exists(tmp_path):
    write_project(tmp_path, {**PRICING, **FLASK, **CLIENT_FIXTURE, "tests/test_old.py": "def test_x():\n    pass\n",
                             "shop/broken.py": "def (:\n"})
    result = command("--out", ".", ".", cwd=tmp_path)
    assert result.returncode == 1  # the file that does not parse
    assert "shop/broken.py: Parse error" in result.stderr
    written = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*_draft.py"))
    assert written == ["tests/test_app_draft.py", "tests/test_posts_draft.py", "tests/test_pricing_draft.py",
                       "tests/test_users_draft.py"]
    assert "drafts written" in result.stderr.splitlines()[-1]
    (tmp_path / "shop/broken.py").unlink()
    kept = tmp_path / "tests/test_pricing_draft.py"
    kept.write_text("# mine\n")
    again = command("--out", ".", ".", cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert "tests/test_pricing_draft.py: exists; kept as it is" in again.stderr
    assert kept.read_text() == "# mine\n"
    assert passes(tmp_path, tmp_path / "tests" / "test_posts_draft.py")


@pytest.mark.parametrize("args, message", [
    ([".",], "a directory is drafted into --out DIR"),
    (["missing.py"], "no such file or directory: missing.py"),
    ([], "the following arguments are required: PATH"),
])
def test_the_command_refuses_bad_arguments(tmp_path, args, message):
    result = command(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert message in result.stderr
