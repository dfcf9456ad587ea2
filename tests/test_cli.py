"""The ovra-analyze command, run in subprocesses on small trees."""
import json
import os
import pty
import subprocess
import sys
import zlib

import pytest

import ovra_python
from ovra_analyze import _native, tree
from ovra_analyze.summary import Tally
# no_proxy clears the proxy variables for every test here; server is a local job server.
from test_upload import json_reply, no_proxy, server  # noqa: F401

GOOD = """\
import os

VALUES = {(1, 2): b"\\x00\\xff", "c": 2j, "e": ..., "s": {3}, "big": 1%s}


def test_a(x: int, y) -> int:
    if x:
        return 1
    return 2


class K:
    def m(self, z: str):
        for i in z:
            if i:
                return i
""" % ("0" * 400)

TREE = {
    "a.py": GOOD,
    "pkg/__init__.py": "",
    "pkg/bad.py": "def (:\n",
    "pkg/test_b.py": "def test_one():\n    pass\n\nclass TestK:\n    def test_two(self):\n        pass\n",
    # Never entered: hidden, cache, build output, virtual environments.
    ".git/hooks.py": "x = 1\n",
    "pkg/__pycache__/c.py": "x = 1\n",
    "build/lib/a.py": "x = 1\n",
    "dist/d.py": "x = 1\n",
    "x.egg-info/e.py": "x = 1\n",
    "env/pyvenv.cfg": "home = /usr\n",
    "env/lib/site.py": "x = 1\n",
    "empty/": "",
}
FILES = ["a.py", "gone.py", "pkg/__init__.py", "pkg/bad.py", "pkg/test_b.py"]


def cli(*args, cwd=None):
    """Runs the command; stdout and stderr as text."""
    env = dict(os.environ, PYTHONHASHSEED="0")
    return subprocess.run([sys.executable, "-m", "ovra_analyze", *args], capture_output=True, text=True,
                          cwd=cwd, env=env)


@pytest.fixture
def project(make_tree, tmp_path):
    root = make_tree(TREE, tmp_path / "project")
    os.symlink("..", root / "pkg" / "loop")  # a loop back to the root
    os.symlink("missing.py", root / "gone.py")  # unreadable
    return root


def lines(stdout):
    return [json.loads(line) for line in stdout.splitlines()]


def test_a_tree_gives_one_json_line_per_file_in_path_order(project):
    result = cli("project", cwd=project.parent)
    assert result.returncode == 0, result.stderr
    records = lines(result.stdout)
    assert [r["path"] for r in records] == [os.path.join("project", f) for f in FILES]
    assert [list(r) for r in records] == [["path", "record"]] * len(FILES)
    by_name = {os.path.basename(r["path"]): r["record"] for r in records}
    assert by_name["bad.py"]["error"].startswith("Parse error: ")
    assert by_name["gone.py"] == {"error": "Failed to read file: No such file or directory (os error 2)",
                                  "success": False}
    assert all(by_name[name]["success"] is True for name in ("a.py", "__init__.py", "test_b.py"))
    assert result.stderr.startswith("ovra-analyze: 5 files, 2 failures, ")


def nested(depth):
    value = [1]
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("value", [
    ["\x00\x01\x1f\x7f\"\\\b\f\n\r\t/é€😀", "\ud800", 2**63 - 1, -2**63, 2**63, 10**400, True, False, None],
    [1.5, -0.0, float("nan"), float("inf"), 2j, b"\x00\xff", bytearray(b"a"), (1, 2), {3}, frozenset(), ...],
    [nested(100), {"b": {1: 2}}, {(1, 2): [{"y": 1, "x": 2}]}, [{}, [], {"": ()}]],
])
def test_records_are_written_by_the_payload_rules_in_their_own_key_order(value):
    """The command line's writer and the job payload's conversion agree."""
    text = _native.to_ordered_json(value, -1)
    assert text == _native.to_json(value)
    assert json.loads(_native.to_ordered_json(value, 2)) == json.loads(text)
    record = {"b": [value, {"z": 1, "a": 2}], "a": value}
    assert json.loads(_native.to_ordered_json(record, -1)) == json.loads(_native.to_json(record))
    assert list(json.loads(_native.to_ordered_json(record, 2))) == ["b", "a"]


def test_containers_in_themselves_end_as_their_repr():
    cycle = []
    cycle.append(cycle)
    assert json.loads(_native.to_ordered_json(cycle, -1)) == [["[[...]]"]]
    record = {"a": 1}
    record["self"] = record
    assert json.loads(_native.to_ordered_json(record, -1)) == {"a": 1, "self": {"a": 1, "self": "{'a': 1, 'self': {...}}"}}


def test_symbolic_links_are_followed_except_into_loops(make_tree, tmp_path):
    make_tree({"outside/o.py": "", "root/pkg/p.py": "", "root/pkg/sub/s.py": ""})
    root = tmp_path / "root"
    os.symlink(tmp_path / "outside", root / "ext")
    os.symlink("..", root / "pkg" / "sub" / "up")
    os.symlink(root, root / "pkg" / "sub" / "top")
    os.symlink("pkg", root / "twin")  # the same directory again: entered once
    problems = []
    files = tree.collect([str(root)], problems)
    assert [os.path.relpath(f, root) for f in files] == ["ext/o.py", "pkg/p.py", "pkg/sub/s.py"]
    assert problems == []


@pytest.mark.parametrize("args", [
    ["--jobs", "2", "project"],
    ["--jobs", "3", "project"],
    ["--jobs", "1", "--no-progress", "project"],
    ["project/pkg", "project/gone.py", "project/a.py", "project/pkg/bad.py"],
])
def test_output_is_the_same_whatever_the_number_of_processes(project, args):
    reference = cli("--jobs", "1", "project", cwd=project.parent).stdout
    assert cli(*args, cwd=project.parent).stdout == reference


def test_a_file_gives_its_record_in_its_own_key_order(project):
    path = str(project / "a.py")
    result = cli(path)
    assert result.returncode == 0, result.stderr
    record = json.loads(result.stdout)
    expected = ovra_python.analyze_python_file(path)
    assert list(record) == list(expected)
    assert list(record["functions"]["test_a"]) == list(expected["functions"]["test_a"])
    assert record["metadata"]["original_code"] == GOOD
    # Values JSON cannot hold are written by the job payload's rules.
    assert record["constants"]["VALUES"]["value"] == {
        "(1, 2)": {"__type__": "bytes", "data": "AP8="},
        "c": {"__type__": "complex", "value": "2j"},
        "e": "Ellipsis",
        "s": [3],
        "big": {"__type__": "large_int", "value": "1" + "0" * 400},
    }


@pytest.mark.parametrize("args,expected", [
    (["--method", "m"], {"a.py": "method", "bad.py": False, "test_b.py": False}),
    (["--methods"], {"a.py": ["test_a", "m"], "bad.py": [], "test_b.py": ["test_one", "test_two"]}),
    (["--count-tests"], {"a.py": 1, "bad.py": 0, "test_b.py": 2}),
])
def test_the_narrow_questions(project, args, expected):
    result = cli(*args, "--json", str(project / "a.py"), str(project / "pkg"))
    assert result.returncode == 0, result.stderr
    records = {os.path.basename(path): record for path, record in json.loads(result.stdout).items()}
    del records["__init__.py"]
    if args[0] == "--method":
        records = {name: r["success"] and r["method_metadata"]["type"] for name, r in records.items()}
    assert records == expected
    if args[0] == "--count-tests":
        assert result.stderr.rstrip().endswith(", 3 tests")


def test_formats_and_no_source(project):
    path = str(project / "a.py")
    [line] = lines(cli("--jsonl", "--no-source", path).stdout)
    assert line["path"] == path
    assert list(line["record"]["metadata"]) == ["file_path", "code_length", "line_count"]
    method = json.loads(cli("--no-source", "--method", "m", path).stdout)
    assert "original_code" not in method["metadata"]
    assert json.loads(cli("--json", str(project / "empty")).stdout) == {}


def test_an_empty_directory(project):
    result = cli(str(project / "empty"))
    assert (result.returncode, result.stdout) == (0, "")
    assert "0 files, 0 failures" in result.stderr


def on_terminal(*args):
    """Runs the command with stdout and stderr on a terminal; what it wrote."""
    controller, terminal = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "ovra_analyze", *args], stdout=terminal, stderr=terminal)
    os.close(terminal)
    output = b""
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the terminal closed
            break
        if not chunk:
            break
        output += chunk
    os.close(controller)
    assert process.wait() == 0
    return output.decode().replace("\r\n", "\n")


@pytest.mark.parametrize("args,shown,hidden", [
    (["project"], ["\r[", "5/5 files, 2 failed", "\r\x1b[K"], []),
    (["--no-progress", "project"], [], ["\r["]),
    (["project/a.py"], ['{\n  "metadata": {\n    "file_path": "project/a.py",'], ["\r["]),
])
def test_on_a_terminal_a_progress_bar_and_indented_json(project, monkeypatch, args, shown, hidden):
    monkeypatch.chdir(project.parent)
    output = on_terminal(*args)
    assert all(text in output for text in shown)
    assert not any(text in output for text in hidden)


def test_machine_information():
    result = cli("--machine")
    assert result.returncode == 0, result.stderr
    assert list(json.loads(result.stdout)) == list(ovra_python.get_machine_info())


def test_the_console_script(project):
    script = os.path.join(os.path.dirname(sys.executable), "ovra-analyze")
    result = subprocess.run([script, "--methods", str(project / "a.py")], capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (0, '["test_a","m"]\n')


@pytest.mark.parametrize("args,message", [
    ([], "at least one PATH is required"),
    (["no/such/file.py"], "no such file or directory: no/such/file.py"),
    (["--jobs", "0", "."], "argument --jobs: expected a positive integer, got '0'"),
    (["--jobs", "two", "."], "argument --jobs: expected a positive integer"),
    (["--json", "--jsonl", "."], "not allowed with argument"),
    (["--methods", "--count-tests", "."], "not allowed with argument"),
    (["--method"], "argument --method: expected one argument"),
    (["--machine", "."], "--machine takes no PATH"),
    (["--summary", "--jsonl", "."], "--summary writes a report"),
    (["--frobnicate", "."], "unrecognized arguments: --frobnicate"),
    (["submit", "a.py", "m"], "the following arguments are required: --url"),
    (["submit", "--url", "http://x", "a.py"], "the following arguments are required: METHOD"),
    (["submit", "--url", "http://x", "--header", "NoColon", "a.py", "m"], "expected 'Name: value'"),
    (["submit", "--url", "http://x", "--config", "{bad", "a.py", "m"], "argument --config: not valid JSON"),
    (["submit", "--url", "http://x", "--config", "@missing.json", "a.py", "m"], "cannot read missing.json"),
    (["submit", "--url", "http://x", "--deps", "missing.txt", "a.py", "m"], "cannot read missing.txt"),
])
def test_bad_arguments_exit_2_with_a_message(tmp_path, args, message):
    result = cli(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "usage: ovra-analyze" in result.stderr and message in result.stderr, result.stderr


def test_summary_of_a_tree(project):
    result = cli("--summary", "project", cwd=project.parent)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"""\
Files: 5 (2 failed)
Functions: 2  Methods: 2  Classes: 2
Most complex functions (cyclomatic):
     3  project/a.py:13  K.m
     2  project/a.py:6  test_a
     1  project/pkg/test_b.py:1  test_one
     1  project/pkg/test_b.py:5  TestK.test_two
Frameworks detected (functions flagged):
  (none)
Annotation coverage:
  parameters: 66% (2 of 3 annotated)
  returns: 25% (1 of 4 annotated)
Failures:
  project/gone.py: Failed to read file: No such file or directory (os error 2)
  project/pkg/bad.py: Parse error: SyntaxError: invalid syntax (<unknown>, line 1)
"""


def test_summary_counts_the_framework_flags_that_are_true():
    def function(**flags):
        return {"line_number": 1, "complexity": {"cyclomatic": 1}, "parameters": {}, **flags}

    record = {"success": True, "functions": {
        "a": function(is_flask=True, is_database=True, is_async=True),
        "b": function(is_flask=True, is_pytorch=False),
        "c": function(is_mltracking=True),
    }, "classes": {"V": {"is_django": True, "methods": {}}}}
    tally = Tally()
    tally.add(Tally.of("m.py", record))
    tally.add(Tally.of("n.py", record))
    assert dict(tally.frameworks) == {"flask": 4, "database": 2, "mltracking": 2, "django (classes)": 2}
    assert "  flask: 4\n  database: 2\n  django (classes): 2\n  mltracking: 2\n" in tally.report()


@pytest.mark.parametrize("config", ['{"model": "x"}', "@config.json"])
def test_submit_prints_the_job_id(server, project, config):
    (project / "config.json").write_text('{"model": "x"}')
    (project / "requirements.txt").write_text("django\n")
    result = cli("submit", "--url", server.url, "--header", "Authorization: Bearer t:1", "--config", config,
                 "--deps", "requirements.txt", "a.py", "m", cwd=project)
    assert (result.returncode, result.stdout, result.stderr) == (0, "abc\n", "")
    [request] = server.requests
    assert request.headers["Authorization"] == "Bearer t:1"
    payload = json.loads(zlib.decompress(request.body))
    assert (payload["file_path"], payload["method"]) == ("a.py", "m")
    assert payload["user_config"]["model"] == "x"
    assert payload["dependencies"]["content"] == "django\n"
    assert payload["dependencies"]["filename"] == "requirements.txt"


def test_submit_reports_the_error(server, project):
    server.reply = json_reply(b"{}", 500)
    result = cli("submit", "--url", server.url, str(project / "a.py"), "m")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "ovra-analyze submit: HTTP error: 500 Internal Server Error\n"


def test_test_context_of_one_method(project):
    path = str(project / "a.py")
    result = cli("--test-context", "K.m", path)
    assert result.returncode == 0, result.stderr
    expected = _native.to_ordered_json(ovra_python.analyze_test_context(path, "K.m"), -1)
    assert json.loads(result.stdout) == json.loads(expected)
    missing = cli("--test-context", "nope", path)
    assert missing.returncode == 1
    assert json.loads(missing.stdout) == {"success": False, "error": "Method 'nope' not found in file"}
    assert "Method 'nope' not found in file" in missing.stderr
    for args in (["--test-context", "m", str(project)], ["--test-context", "m", path, path]):
        refused = cli(*args)
        assert refused.returncode == 2 and "--test-context takes one FILE" in refused.stderr
