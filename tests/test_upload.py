"""Job submission over HTTP, against real servers on 127.0.0.1."""
import json
import os
import pathlib
import signal
import socket
import ssl
import subprocess
import threading
import time
import zlib

import pytest

import ovra_python
from conftest import Server, server  # noqa: F401 (test_cli takes the fixture from here)
from ovra_analyze import _hooks, _native

SOURCE = """\
import os


class Repo:
    def save(self, item: int) -> None:
        os.sync()
"""

MiB = 1024 * 1024


@pytest.fixture(autouse=True)
def no_proxy(monkeypatch):
    """A developer's proxy settings must not route the tests elsewhere."""
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "*")
    monkeypatch.setenv("no_proxy", "*")


@pytest.fixture
def source(write_file):
    return write_file("store.py", SOURCE)


def submit(url, source, headers=None, method="save", user_config=None, dependency_content=None):
    return ovra_python.send_async_job_request(url, "unused/{job_id}", headers, source, method, user_config,
                                              dependency_content, None, None)


def json_reply(body, status=200, content_type="application/json"):
    return (status, {"Content-Type": content_type}, body if isinstance(body, bytes) else json.dumps(body).encode())


@pytest.mark.parametrize("reply,result", [
    (json_reply({"job_id": "abc"}, 201), {"success": True, "job_id": "abc"}),
    (json_reply({"job_id": 42}), {"success": True, "job_id": "42"}),
    (json_reply({"job_id": -7}), {"success": True, "job_id": "-7"}),
    (json_reply({"job_id": 4.0}), {"success": True, "job_id": "4.0"}),
    (json_reply({"job_id": 18446744073709551615}), {"success": True, "job_id": "18446744073709551615"}),
    (json_reply({"job_id": "j"}, 299), {"success": True, "job_id": "j"}),
    (json_reply({"status": "queued", "id": 1}),
     {"success": False, "error": 'No job_id in response. Available keys: ["id", "status"]'}),
    (json_reply({"job_id": None, 'a"b\\': 1}),
     {"success": False, "error": 'No job_id in response. Available keys: ["a\\"b\\\\", "job_id"]'}),
    (json_reply({"job_id": [1]}), {"success": False, "error": 'No job_id in response. Available keys: ["job_id"]'}),
    (json_reply([]), {"success": False, "error": "No job_id in response. Available keys: []"}),
    (json_reply({}), {"success": False, "error": "No job_id in response. Available keys: []"}),
    (json_reply(b"{}", 500), {"success": False, "error": "HTTP error: 500 Internal Server Error"}),
    (json_reply(b"", 404), {"success": False, "error": "HTTP error: 404 Not Found"}),
    (json_reply(b"{}", 302), {"success": False, "error": "HTTP error: 302 Found"}),
    (json_reply(b"{}", 599), {"success": False, "error": "HTTP error: 599 <unknown status code>"}),
])
def test_answers(server, source, reply, result):
    server.reply = reply
    answer = submit(server.url, source)
    assert answer == result
    assert list(answer) == list(result)


@pytest.mark.parametrize("body", [b"not json", b"", b'{"job_id": "a"} tail'])
def test_unparsable_answers(server, source, body):
    server.reply = json_reply(body)
    answer = submit(server.url, source)
    assert answer["success"] is False
    assert answer["error"].startswith("Failed to parse JSON: ")
    assert "line 1" in answer["error"]


@pytest.mark.parametrize("content_type,body,job_id", [
    ("application/json; charset=utf-16", "\ufeff{\"job_id\": \"é1\"}".encode("utf-16-le"), "é1"),
    ("application/json; charset=utf-16", "\ufeff{\"job_id\": \"é2\"}".encode("utf-16-be"), "é2"),
    ("application/json", b"\xef\xbb\xbf" + '{"job_id": "é3"}'.encode(), "é3"),
    # The byte-order mark wins over the header.
    ("application/json; charset=iso-8859-1", b"\xef\xbb\xbf" + '{"job_id": "é4"}'.encode(), "é4"),
    ('application/json; Charset="ISO-8859-1"', '{"job_id": "café"}'.encode("latin-1"), "café"),
    ("application/json; charset=utf-16", '{"job_id": "le"}'.encode("utf-16-le"), "le"),
    ("text/plain; charset=UTF-8", '{"job_id": "\U0001f600"}'.encode(), "\U0001f600"),
])
def test_charsets(server, source, content_type, body, job_id):
    server.reply = (200, {"Content-Type": content_type}, body)
    assert submit(server.url, source) == {"success": True, "job_id": job_id}


@pytest.mark.parametrize("content_type,body", [
    ("application/json; charset=x-no-such-charset", b'{"job_id": "a"}'),
    ("application/json", b'{"job_id": "\xff"}'),
    ("application/json; charset=utf-16", b"\xff\xfe{"),
])
def test_undecodable_answers(server, source, content_type, body):
    server.reply = (200, {"Content-Type": content_type}, body)
    answer = submit(server.url, source)
    assert answer["success"] is False
    assert answer["error"].startswith("Failed to read response: ")


def test_request(server, source):
    headers = {"Authorization": "Bearer secret", "Content-Type": "text/plain", "content-type": "text/plain",
               "X-Empty": ""}
    answer = submit(server.url, source, headers, user_config={"b": 1, "a": [1, 2]})
    assert answer == {"success": True, "job_id": "abc"}
    [request] = server.requests
    assert request.method == "POST"
    assert request.path == "/jobs"
    assert request.headers["Authorization"] == "Bearer secret"
    assert request.headers["Content-Encoding"] == "deflate"
    # The fixed label replaces a header of the same name; another spelling is sent as well.
    assert sorted(request.headers.get_all("Content-Type")) == ["application/gzip", "text/plain"]
    assert request.headers["X-Empty"] == ""
    assert "Expect" not in request.headers
    # One zlib stream at level 6 (header 78 9C) holding the compact payload with sorted keys.
    assert request.body[:2] == b"\x78\x9c"
    text = zlib.decompress(request.body).decode()
    payload = json.loads(text)
    assert text == json.dumps(payload, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    assert payload["user_config"]["a"] == [1, 2]
    expected = json.loads(_hooks.job_payload(source, "save", {"b": 1, "a": [1, 2]}, None, None))
    assert {k: v for k, v in payload.items() if k != "machine_info"} == \
        {k: v for k, v in expected.items() if k != "machine_info"}


def test_large_payload(server, write_file):
    body = "".join(f"def f{i}(a: int, b: str = 'x' * {i}) -> int:\n    return a + {i}\n\n" for i in range(3000))
    path = write_file("big.py", body)
    assert submit(server.url, path, method="f2999") == {"success": True, "job_id": "abc"}
    payload = json.loads(zlib.decompress(server.requests[0].body))
    assert payload["method_source"] == "def f2999(a: int, b: str = 'x' * 2999) -> int:\n    return a + 2999\n"


@pytest.mark.parametrize("headers", [
    {"X-Token": "secret\r\nInjected: 1"},
    {"X-Token": "secret\nInjected: 1"},
    {"X-Token": "secret\rInjected"},
    {"X-Token": "secret\x00"},
    {"X-Token": "secret\x7f"},
    {"Bad Name": "secret"},
    {"X-Token:": "secret"},
    {"X-Token\r\nInjected": "secret"},
    {"": "secret"},
    {"Tök": "secret"},
])
def test_headers_http_does_not_allow(server, source, headers):
    answer = submit(server.url, source, headers)
    assert answer["success"] is False
    assert answer["error"].startswith("Request failed: ")
    assert "secret" not in answer["error"] and "Injected" not in answer["error"]
    assert server.requests == []


def test_header_values_may_hold_tabs_and_non_ascii(server, source):
    assert submit(server.url, source, {"X-Note": "a\tb é"})["success"] is True
    assert server.requests[0].headers["X-Note"].encode("latin-1").decode() == "a\tb é"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("url", [
    lambda: f"http://127.0.0.1:{free_port()}/jobs",
    lambda: "http://nonexistent.invalid/jobs",
    lambda: "not a url",
    lambda: "file:///etc/hostname",
    lambda: "http://127.0.0.1:1/\x00jobs",
])
def test_unreachable_servers(source, url):
    answer = submit(url(), source)
    assert answer["success"] is False
    assert answer["error"].startswith("Request failed: ")


def reply_with(status_line_and_headers, body, close=True):
    def reply(handler):
        handler.wfile.write(status_line_and_headers + body)
        handler.wfile.flush()
        handler.close_connection = close
    return reply


@pytest.mark.parametrize("reply,prefix", [
    # Closed before any answer.
    (reply_with(b"", b""), "Request failed: "),
    # Closed in the middle of the body.
    (reply_with(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", b'{"job'), "Failed to read response: "),
    (reply_with(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"5\r\n{\"job"),
     "Failed to read response: "),
    # An error status is reported even when its body breaks off.
    (reply_with(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n", b"x"),
     "HTTP error: 503 Service Unavailable"),
])
def test_servers_closing_early(server, source, reply, prefix):
    server.reply = reply
    answer = submit(server.url, source)
    assert answer["success"] is False
    assert answer["error"].startswith(prefix)


def endless(handler, declared=None):
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    if declared is not None:
        handler.send_header("Content-Length", str(declared))
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.close_connection = True
    chunk = b" " * MiB
    try:
        for _ in range(64):
            handler.wfile.write(chunk)
    except OSError:
        pass


@pytest.mark.parametrize("reply", [endless, lambda handler: endless(handler, 17 * MiB)])
def test_huge_answers_stop_at_16_mib(server, source, reply):
    server.reply = reply
    answer = submit(server.url, source)
    assert answer == {"success": False,
                      "error": "Failed to read response: the response body is larger than 16 MiB"}


def test_answer_of_exactly_16_mib(server, source):
    head = b'{"job_id": "big", "pad": "'
    server.reply = json_reply(head + b"x" * (16 * MiB - len(head) - 2) + b'"}')
    assert submit(server.url, source) == {"success": True, "job_id": "big"}


@pytest.fixture(scope="module")
def self_signed(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def test_https_verifies_certificates(self_signed, source):
    tls_server = Server(self_signed)
    try:
        answer = submit(tls_server.url, source)
    finally:
        tls_server.close()
    assert answer["success"] is False
    assert answer["error"].startswith("Request failed: ")
    assert "certificate" in answer["error"]
    assert tls_server.requests == []


@pytest.fixture
def stalled_url():
    """A server that accepts the request and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield f"http://127.0.0.1:{listener.getsockname()[1]}/jobs"


def test_ctrl_c_cancels_a_stalled_upload_and_other_threads_run(stalled_url, source, server):
    ticks = 0
    running = True

    def count():
        nonlocal ticks
        while running:
            ticks += 1
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    try:
        before = ticks
        started = time.monotonic()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            submit(stalled_url, source)
        elapsed = time.monotonic() - started
        during = ticks - before
    finally:
        running = False
        timer.cancel()
        counter.join()
    assert elapsed < 3
    # The interpreter lock was free while the upload waited.
    assert during > 50
    # Nothing of the cancelled upload is left behind.
    assert submit(server.url, source) == {"success": True, "job_id": "abc"}


def test_a_signal_handler_that_does_not_raise_lets_the_upload_go_on(server, source):
    received = []
    body = b'{"job_id": "late"}'
    answer_late = reply_with(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body), body)
    server.reply = lambda handler: (time.sleep(0.4), answer_late(handler))
    previous = signal.signal(signal.SIGUSR1, lambda *args: received.append(args))
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1))
    try:
        timer.start()
        answer = submit(server.url, source)
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, previous)
    assert received
    assert answer == {"success": True, "job_id": "late"}


@pytest.mark.parametrize("args,name", [
    ((1, "t", None, "f.py", "m", None, None, None, None), "submit_url"),
    (("u", None, None, "f.py", "m", None, None, None, None), "_status_url_template"),
    (("u", "t", [("a", "b")], "f.py", "m", None, None, None, None), "headers"),
    (("u", "t", {"a": b"b"}, "f.py", "m", None, None, None, None), "headers"),
    (("u", "t", {b"a": "b"}, "f.py", "m", None, None, None, None), "headers"),
    (("u", "t", None, 1, "m", None, None, None, None), "file_path"),
    (("u", "t", None, "f.py", None, None, None, None, None), "method"),
    (("u", "t", None, "f.py", "m", None, 1, None, None), "dependency_content"),
    (("u", "t", None, "f.py", "m", None, None, b"req.txt", None), "dependency_filename"),
])
def test_wrong_argument_types(args, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        ovra_python.send_async_job_request(*args)


def test_concurrent_uploads_overlap(server, source):
    body = b'{"job_id": "slow"}'
    answer_late = reply_with(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body), body, close=False)
    server.reply = lambda handler: (time.sleep(0.6), answer_late(handler))
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(submit(server.url, source))) for _ in range(3)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert answers == [{"success": True, "job_id": "slow"}] * 3
    assert time.monotonic() - started < 1.5


@pytest.mark.parametrize("name,method,error", [
    ("absent.py", "save", "Failed to read file: No such file or directory (os error 2)"),
    ("fifo.py", "save", "Failed to read file: not a regular file"),
    ("bad.py", "save", "Parse error: SyntaxError: "),
    ("store.py", "absent", "Method 'absent' not found in file"),
    ("store.py", "Other.save", "Method 'Other.save' not found in file"),
])
def test_nothing_is_sent_for_a_method_that_is_not_there(server, write_file, name, method, error):
    write_file("store.py", SOURCE)
    write_file("bad.py", "def save(:\n")
    folder = os.path.dirname(write_file("x.py", ""))
    os.mkfifo(os.path.join(folder, "fifo.py"))
    answer = submit(server.url, os.path.join(folder, name), method=method)
    assert list(answer) == ["success", "error"]
    assert answer["success"] is False
    assert answer["error"].startswith(error)
    assert server.requests == []


def test_a_qualified_method_is_uploaded(server, source):
    assert submit(server.url, source, method="Repo.save") == {"success": True, "job_id": "abc"}
    payload = json.loads(zlib.decompress(server.requests[0].body))
    assert payload["method"] == "save"
    assert payload["analysis"]["method_metadata"]["class_name"] == "Repo"
    assert payload["method_source"].startswith("    def save(self, item: int) -> None:")


class Interrupting:
    """A user_config value whose own code raises an interrupt."""

    def __init__(self, method, exception):
        self.method, self.exception = method, exception

    def __str__(self):
        if self.method == "__str__":
            raise self.exception
        return "text"

    def __repr__(self):
        if self.method == "__repr__":
            raise self.exception
        return "Interrupting()"

    def __index__(self):
        if self.method == "__index__":
            raise self.exception
        raise TypeError("no index")


@pytest.mark.parametrize("method", ["__str__", "__repr__", "__index__"])
@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_interrupts_in_the_user_config_propagate_and_nothing_is_sent(server, source, method, exception):
    config = {"a": [1, {"deep": Interrupting(method, exception)}]}
    with pytest.raises(exception):
        submit(server.url, source, user_config=config)
    with pytest.raises(exception):
        _native.to_json(config)
    with pytest.raises(exception):
        _native.to_ordered_json(config, -1)
    assert server.requests == []


def test_ctrl_c_while_a_user_config_value_sleeps_sends_nothing(server, source):
    class Slow:
        def __str__(self):
            time.sleep(5)
            return "slow"

    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            submit(server.url, source, user_config={"slow": Slow()})
    finally:
        timer.cancel()
    assert time.monotonic() - started < 3
    assert server.requests == []


def test_ordinary_errors_in_the_user_config_are_still_absorbed(server, source):
    config = {"value": Interrupting("__str__", ValueError("no str")), "index": Interrupting("__index__", KeyError())}
    assert submit(server.url, source, user_config=config) == {"success": True, "job_id": "abc"}
    payload = json.loads(zlib.decompress(server.requests[0].body))
    assert payload["user_config"]["value"] == payload["user_config"]["index"] == "Interrupting()"


def without_scheme(url):
    return url.split("://", 1)[1]


@pytest.mark.parametrize("url,sent", [
    (lambda s: without_scheme(s.url), False),
    (lambda s: "ftp://" + without_scheme(s.url), False),
    (lambda s: " " + s.url, False),
    (lambda s: "HTTP://" + without_scheme(s.url), True),
    (lambda s: "hTtP://" + without_scheme(s.url), True),
])
def test_only_http_and_https_urls_are_requested(server, source, url, sent):
    answer = submit(url(server), source, {"Authorization": "Bearer secret"})
    if sent:
        assert answer == {"success": True, "job_id": "abc"}
    else:
        assert answer == {"success": False,
                          "error": "Request failed: the URL must start with http:// or https://"}
    assert len(server.requests) == int(sent)


@pytest.mark.parametrize("name", ["Content-Length", "content-length", "Transfer-Encoding", "HOST", "connection"])
def test_headers_that_frame_the_request_are_refused(server, source, name):
    answer = submit(server.url, source, {name: "5", "Authorization": "Bearer secret"})
    assert answer["success"] is False
    assert answer["error"].startswith("Request failed: ")
    assert "secret" not in answer["error"]
    assert server.requests == []


def test_a_refused_request_does_not_read_the_file(server, write_file):
    # The file holds no such method: the request is refused first.
    answer = submit("127.0.0.1/jobs", write_file("m.py", "x = 1\n"), method="absent")
    assert answer["error"] == "Request failed: the URL must start with http:// or https://"


def submit_with_timeout(url, source, timeout):
    return ovra_python.send_async_job_request(url, "", None, source, "save", None, None, None, None,
                                              timeout=timeout)


@pytest.mark.parametrize("timeout", [0.3, 1])
def test_a_timeout_ends_an_upload_the_server_never_answers(stalled_url, source, timeout):
    answers = []
    worker = threading.Thread(target=lambda: answers.append(submit_with_timeout(stalled_url, source, timeout)))
    started = time.monotonic()
    worker.start()
    worker.join(10)
    assert not worker.is_alive()
    assert timeout <= time.monotonic() - started < timeout + 2
    assert answers == [{"success": False, "error": f"Request failed: timed out after {timeout:g} seconds"}]


def test_a_timeout_while_the_answer_trickles_in(server, source):
    def trickle(handler):
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{")
        handler.wfile.flush()
        time.sleep(2)

    server.reply = trickle
    answer = submit_with_timeout(server.url, source, 0.5)
    assert answer == {"success": False, "error": "Request failed: timed out after 0.5 seconds"}


@pytest.mark.parametrize("timeout", [None, 30, 2.5, 1e300, float("inf")])
def test_a_timeout_the_upload_keeps_within(server, source, timeout):
    assert submit_with_timeout(server.url, source, timeout) == {"success": True, "job_id": "abc"}


@pytest.mark.parametrize("timeout,error", [
    ("1", TypeError), (True, TypeError), ([1], TypeError), (0, ValueError), (-1, ValueError),
    (float("nan"), ValueError), (-float("inf"), ValueError),
])
def test_timeouts_that_are_refused(source, timeout, error):
    with pytest.raises(error, match="^argument 'timeout': "):
        submit_with_timeout("http://127.0.0.1:1/", source, timeout)


def test_the_timeout_is_keyword_only(source):
    with pytest.raises(TypeError, match=r"takes 9 positional arguments but 10 were given"):
        ovra_python.send_async_job_request("http://127.0.0.1:1/", "", None, source, "save", None, None, None, None, 5)


def test_server_text_in_an_error_is_cut_after_1000_characters(server, source):
    server.reply = json_reply({f"k\u00e9{i:05}\n": 1 for i in range(500)})
    error = submit(server.url, source)["error"]
    prefix = "No job_id in response. Available keys: "
    keys = json.dumps(sorted(f"k\u00e9{i:05}\n" for i in range(500)), ensure_ascii=False)
    assert error == prefix + keys.replace("\\n", "\n")[:1000] + "\u2026"
    server.reply = json_reply(b"[" + b"1," * 3000 + b"x")
    assert len(submit(server.url, source)["error"]) < 1100


def test_a_parse_error_ending_in_a_cut_character_is_reported(server, source):
    server.reply = json_reply("tr\u00e9".encode())
    answer = submit(server.url, source)
    assert answer["success"] is False
    assert answer["error"].startswith("Failed to parse JSON: ")


@pytest.mark.parametrize("convert", [pathlib.Path, os.fsencode])
def test_file_paths_as_open_takes_them(server, source, convert):
    assert submit(server.url, convert(source)) == {"success": True, "job_id": "abc"}
    payload = json.loads(zlib.decompress(server.requests[0].body))
    assert payload["file_path"] == source


def test_a_file_name_that_is_not_utf8(server, source):
    raw = os.path.join(os.path.dirname(os.fsencode(source)), b"st\xffore.py")
    os.rename(source, raw)
    for given in (raw, os.fsdecode(raw)):
        assert submit(server.url, given) == {"success": True, "job_id": "abc"}
    payload = json.loads(zlib.decompress(server.requests[0].body))
    assert payload["file_path"] == os.fsdecode(raw).replace("\udcff", "\ufffd")
    assert payload["method_source"].startswith("    def save(")
