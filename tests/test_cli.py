"""The ovra-analyze command, run in subprocesses on small trees."""
import json
import os
import pty
import random
import signal
import subprocess
import sys
import time
import zlib

import pytest

import ovra_python
from ovra_analyze import _native, tree
from ovra_analyze import cli as command_line
from ovra_analyze.summary import Tally
from ovra_analyze.work import WORKER_DIED
# no_proxy clears the proxy variables for every test here; server is a local job server.
from test_upload import json_reply, no_proxy, server  # noqa: F401
from conftest import MIXED_TREE, qualified_names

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


def cli(*args, cwd=None, seed="0", **env):
    """Runs the command; stdout and stderr as text."""
    env = dict(os.environ, PYTHONHASHSEED=seed, **env)
    return subprocess.run([sys.executable, "-m", "ovra_analyze", *args], capture_output=True, text=True,
                          cwd=cwd, env=env)


@pytest.fixture(autouse=True)
def cache_dir(tmp_path, monkeypatch):
    """Each test's runs share a record cache of their own."""
    path = tmp_path / "record-cache"
    monkeypatch.setenv("OVRA_CACHE_DIR", str(path))
    return path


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
    assert result.returncode == 1, result.stderr  # two files could not be analysed
    records = lines(result.stdout)
    assert [r["path"] for r in records] == [os.path.join("project", f) for f in FILES]
    assert [list(r) for r in records] == [["path", "record"]] * len(FILES)
    by_name = {os.path.basename(r["path"]): r["record"] for r in records}
    assert by_name["bad.py"]["error"].startswith("Parse error: ")
    assert by_name["gone.py"] == {"error": "Failed to read file: No such file or directory (os error 2)",
                                  "success": False}
    assert all(by_name[name]["success"] is True for name in ("a.py", "__init__.py", "test_b.py"))
    assert result.stderr.startswith("ovra-analyze: 5 files (0 from the cache), 2 failures, 6 directories skipped, ")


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
    walk = tree.collect([str(root)])
    assert [os.path.relpath(f, root) for f in walk.files] == ["ext/o.py", "pkg/p.py", "pkg/sub/s.py"]
    assert (walk.problems, walk.skipped) == ([], 0)


def test_a_warm_run_sees_the_files_added_removed_and_renamed_since(make_tree, tmp_path):
    root = make_tree({"pkg/a.py": GOOD, "pkg/sub/b.py": GOOD, "c.py": GOOD}, tmp_path / "t")
    for _ in range(2):
        assert cli("--jsonl", str(root)).returncode == 0
    (root / "pkg" / "sub" / "b.py").rename(root / "pkg" / "sub" / "renamed.py")
    (root / "pkg" / "new.py").write_text(GOOD)
    (root / "c.py").unlink()
    warm = cli("--jsonl", str(root))
    assert warm.stdout == cli("--jsonl", "--no-cache", str(root)).stdout
    assert [os.path.relpath(r["path"], root) for r in lines(warm.stdout)] == [
        "pkg/a.py", "pkg/new.py", "pkg/sub/renamed.py"]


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
    assert result.returncode == 1, result.stderr  # bad.py
    records = {os.path.basename(path): record for path, record in json.loads(result.stdout).items()}
    del records["__init__.py"]
    if args[0] == "--method":
        records = {name: r["success"] and r["method_metadata"]["type"] for name, r in records.items()}
    assert records == expected
    # bad.py fails whatever the question; a method or a test a file lacks is no failure.
    assert result.stderr.startswith("ovra-analyze: 4 files (0 from the cache), 1 failure, ")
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
    assert "0 files (0 from the cache), 0 failures" in result.stderr


def on_terminal(*args, status=0):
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
    assert process.wait() == status
    return output.decode().replace("\r\n", "\n")


@pytest.mark.parametrize("args,shown,hidden,status", [
    (["project"], ["\r[", "5/5 files, 2 failed, 0 from the cache", "\r\x1b[K"], [], 1),
    (["--no-progress", "project"], [], ["\r["], 1),
    (["project/a.py"], ['{\n  "metadata": {\n    "file_path": "project/a.py",'], ["\r["], 0),
])
def test_on_a_terminal_a_progress_bar_and_indented_json(project, monkeypatch, args, shown, hidden, status):
    monkeypatch.chdir(project.parent)
    output = on_terminal(*args, status=status)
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
    (["--qualified", "."], "--qualified goes with --methods"),
    # What was typed is quoted with its control characters escaped.
    (["a\x1b[2J\n.py"], "no such file or directory: a\\x1b[2J\\n.py"),
    (["--frobnicate\x9b1m", "."], "unrecognized arguments: --frobnicate\\x9b1m"),
    (["submit", "a.py", "m"], "the following arguments are required: --url"),
    (["submit", "--url", "http://x", "a.py"], "the following arguments are required: METHOD"),
    (["submit", "--url", "http://x", "--header", "NoColon", "a.py", "m"], "expected 'Name: value'"),
    (["submit", "--url", "http://x", "--config", "{bad", "a.py", "m"], "argument --config: not valid JSON"),
    (["submit", "--url", "http://x", "--config", "@missing.json", "a.py", "m"], "cannot read missing.json"),
    (["submit", "--url", "http://x", "--deps", "missing.txt", "a.py", "m"], "cannot read missing.txt"),
    (["submit", "--url", "http://x", "--timeout", "0", "a.py", "m"], "expected a positive number of seconds"),
])
def test_bad_arguments_exit_2_with_a_message(tmp_path, args, message):
    result = cli(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "usage: ovra-analyze" in result.stderr and message in result.stderr, result.stderr
    assert not any(c in result.stderr for c in "\x1b\x9b")


def test_summary_of_a_tree(project):
    result = cli("--summary", "project", cwd=project.parent)
    assert result.returncode == 1, result.stderr
    assert result.stdout == f"""\
Files: 5  Failures: 2  From the cache: 0
Functions: 2  Methods: 2  Classes: 2
Most complex functions (cyclomatic):
     3  project/a.py:13  K.m
     2  project/a.py:6  test_a
     1  project/pkg/test_b.py:1  test_one
     1  project/pkg/test_b.py:5  TestK.test_two
Frameworks imported (files importing them):
  (none)
Framework flags (functions flagged; a flag can follow a function's name alone):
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


@pytest.mark.parametrize("name,method,says", [
    ("pkg/bad.py", "m", "Parse error: "),
    ("missing.py", "m", "Failed to read file: "),
    ("a.py", "nope", "Method 'nope' not found in file"),
])
def test_submit_names_the_file_that_failed(server, project, name, method, says):
    result = cli("submit", "--url", server.url, name, method, cwd=project)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith(f"ovra-analyze submit: {name}: {says}"), result.stderr
    assert not server.requests


def test_submit_escapes_control_characters_of_the_server_reply(server, project):
    server.reply = json_reply(b'{"\\u001b[2J\\n\\u0000": 1}')
    result = cli("submit", "--url", server.url, str(project / "a.py"), "m")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == ('ovra-analyze submit: No job_id in response. '
                             'Available keys: ["\\x1b[2J\\n\\x00"]\n')


# Loaded into every process of the command (the workers are forked from it)
# or of a cluster: a file named die_N.py kills the process analysing it, as
# the out-of-memory killer would, the first N times; one named hang_*.py
# leaves its process's id in OVRA_TEST_STATE and stays busy until the file
# "release" appears there.
HOOKS = """\
import os, pathlib, signal, time
import ovra_python
from ovra_analyze import _native

_analyse = ovra_python.analyze_python_file


def analyse(path):
    name = os.path.basename(path)
    state = pathlib.Path(os.environ["OVRA_TEST_STATE"])
    if name.startswith("die_"):
        deaths = state / name
        count = len(deaths.read_text()) if deaths.exists() else 0
        if count < int(name[4:-3]):
            deaths.write_text("x" * (count + 1))
            os.kill(os.getpid(), signal.SIGKILL)
    if name.startswith("hang_"):
        (state / (name + ".pid")).write_text(str(os.getpid()))
        deadline = time.monotonic() + 600
        while not (state / "release").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
    return _analyse(path)


# The command's own processes analyse through _native, a cluster's through ovra_python.
ovra_python.analyze_python_file = _native.analyze_python_file = analyse
"""


@pytest.fixture
def hooked(tmp_path):
    """The environment that loads HOOKS into the command."""
    hooks, state = tmp_path / "hooks", tmp_path / "state"
    hooks.mkdir()
    state.mkdir()
    (hooks / "sitecustomize.py").write_text(HOOKS)
    return {"PYTHONPATH": str(hooks), "OVRA_TEST_STATE": str(state)}


@pytest.mark.parametrize("deaths,jobs", [(1, "2"), (2, "2"), (3, "3")])
def test_a_killed_worker_loses_no_other_record(make_tree, tmp_path, hooked, deaths, jobs):
    files = {f"f{i:02d}.py": f"def f{i}(x):\n    return x + {i}\n" for i in range(40)}
    files[f"die_{deaths}.py"] = "def g():\n    pass\n"
    root = make_tree(files, tmp_path / "tree")
    expected = lines(cli("--no-cache", "--jobs", "1", str(root)).stdout)
    result = cli("--no-cache", "--jobs", jobs, str(root), **hooked)
    records = lines(result.stdout)
    # Retried once in a fresh worker: a file that kills two gets the failure record.
    gives_up = deaths >= 2
    if gives_up:
        victim = os.path.join(str(root), f"die_{deaths}.py")
        expected = [{"path": victim, "record": WORKER_DIED} if r["path"] == victim else r for r in expected]
    assert records == expected
    assert result.returncode == (1 if gives_up else 0), result.stderr
    assert f"41 files, {int(gives_up)} failure" in result.stderr
    assert "Traceback" not in result.stderr


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("cache", ["--no-cache", None])
def test_a_reader_that_goes_away_ends_the_run_quietly(make_tree, tmp_path, cache):
    root = make_tree({f"m{i:03d}.py": GOOD * 20 for i in range(300)}, tmp_path / "tree")
    args = [sys.executable, "-m", "ovra_analyze", "--jsonl", "--jobs", "2", *([cache] if cache else []), str(root)]
    if cache is None:
        subprocess.run(args, capture_output=True, check=True)  # the next run writes stored records
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    process.stdout.read(100)
    process.stdout.close()
    stderr = process.stderr.read()
    assert process.wait(timeout=60) == 1
    assert b"Traceback" not in stderr


def test_ctrl_c_while_workers_are_busy_stops_them_and_exits_130(make_tree, tmp_path, hooked):
    root = make_tree({"hang_a.py": "", "hang_b.py": "", "c.py": ""}, tmp_path / "tree")
    state = tmp_path / "state"
    process = subprocess.Popen([sys.executable, "-m", "ovra_analyze", "--jobs", "2", str(root)],
                               env=dict(os.environ, **hooked), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        pid_files = [state / "hang_a.py.pid", state / "hang_b.py.pid"]
        deadline = time.monotonic() + 60
        while not all(f.exists() and f.read_text() for f in pid_files):
            assert time.monotonic() < deadline and process.poll() is None, "the workers never got busy"
            time.sleep(0.05)
        workers = [int(f.read_text()) for f in pid_files]
        os.killpg(process.pid, signal.SIGINT)  # Ctrl-C reaches the whole process group
        # The workers are busy for 600 s: the command does not wait for them.
        stdout, stderr = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert process.returncode == 130
    assert stderr.endswith(b"ovra-analyze: interrupted\n")
    deadline = time.monotonic() + 10
    while any(alive(pid) for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(alive(pid) for pid in workers)


@pytest.fixture
def deep_tree(tmp_path):
    """A tree with a good file, a bad file, and a chain of directories whose
    end lies past the longest path the system accepts: a directory that
    cannot be read (even by root), named with control characters."""
    root = tmp_path / "deep"
    root.mkdir()
    (root / "a.py").write_text("def test_a():\n    pass\n")
    (root / "bad.py").write_text("def (:\n")
    fd = os.open(root, os.O_RDONLY)
    name = "\x1b[31m" + "d" * 240
    for _ in range(20):
        os.mkdir(name, dir_fd=fd)
        inner = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = inner
    os.close(fd)
    return root


@pytest.mark.parametrize("args", [[], ["--count-tests"], ["--methods"], ["--method", "test_a"], ["--summary"]])
def test_unanalysable_files_and_directories_give_exit_status_1_and_the_same_counts(deep_tree, args):
    result = cli("--no-cache", *args, str(deep_tree))
    assert result.returncode == 1
    [problem, closing] = result.stderr.splitlines()
    assert problem.startswith(f"ovra-analyze: cannot read directory {deep_tree}/\\x1b[31mddd")
    assert problem.endswith(": File name too long")
    assert "\x1b" not in result.stderr
    # The directory counts once, beside bad.py.
    assert closing.startswith("ovra-analyze: 2 files, 2 failures, ")
    if args == ["--summary"]:
        assert result.stdout.startswith("Files: 2  Failures: 2\n")
        assert f"  {deep_tree}/\\x1b[31mddd" in result.stdout and "\x1b" not in result.stdout
    assert cli("--no-cache", "--exit-zero", *args, str(deep_tree)).returncode == 0


def test_of_two_ways_into_a_directory_the_first_in_python_name_order_is_taken(make_tree, tmp_path):
    # An undecodable byte sorts as U+DCF5, before U+1F600, though its byte
    # (0xF5) sorts after the emoji's first byte (0xF0).
    root = make_tree(["real/r.py"], tmp_path / "t")
    os.mkdir(root / "pkg")
    for name in (b"\xf5", "\U0001F600".encode()):
        os.symlink(b"../real", os.path.join(os.fsencode(root / "pkg"), name))
    walk = tree.collect([str(root / "pkg")])
    assert walk.files == [os.fsdecode(os.path.join(os.fsencode(root / "pkg"), b"\xf5", b"r.py"))]


def test_build_and_dist_are_skipped_only_when_they_are_not_packages(make_tree, tmp_path):
    root = make_tree(["pip/build/__init__.py", "pip/build/wheel.py", "dist/__init__.py", "build/lib/x.py",
                      "dist2/y.py", "sub/dist/z.py", "venv/v.py"], tmp_path / "t")
    walk = tree.collect([str(root)])
    assert [os.path.relpath(f, root) for f in walk.files] == [
        "dist/__init__.py", "dist2/y.py", "pip/build/__init__.py", "pip/build/wheel.py"]
    assert walk.skipped == 3
    assert ", 3 directories skipped, " in cli(str(root)).stderr


def test_summary_names_the_frameworks_the_files_import(make_tree, tmp_path):
    root = make_tree({
        "views.py": "import django\nfrom django.db import models\nimport flask\n\ndef tensorflow_like():\n    pass\n",
        "urls.py": "from django.urls import path\n",
        "plain.py": "import os\n",
    }, tmp_path / "t")
    report = cli("--summary", str(root)).stdout
    assert "Frameworks imported (files importing them):\n  Django: 2\n  Flask: 1\nFramework flags (" in report


SETS = """\
WORDS = {"delta", "alpha", "echo", "charlie", "bravo", "foxtrot", "golf", "hotel", "india", "juliett"}
MIXED = {"b", 10, 2.5, None, ("x", "y"), b"z", 3}
NESTED = [({"q", "p", "r"}, {1: {"k", "j", "l"}})]
"""


def test_sets_are_written_in_the_same_order_for_any_hash_seed(tmp_path):
    path = tmp_path / "sets.py"
    path.write_text(SETS)
    outputs = {cli(str(path), seed=str(seed)).stdout for seed in range(8)}
    assert len(outputs) == 1
    constants = json.loads(outputs.pop())["constants"]
    assert constants["WORDS"]["value"] == sorted(["delta", "alpha", "echo", "charlie", "bravo", "foxtrot", "golf",
                                                  "hotel", "india", "juliett"])


class BrokenSet(set):
    def __iter__(self):
        raise ValueError("no iteration")


class InterruptedSet(set):
    def __iter__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("value,expected", [
    ({"b", "c", "a"}, ["a", "b", "c"]),
    # By JSON text: '"x"' < '10' < '2.5' < '3' < '["a"]' < 'null' < '{"__type__"...'
    ({3, 10, "x", None, 2.5, ("a",), b"z"}, ["x", 10, 2.5, 3, ["a"], None, {"__type__": "bytes", "data": "eg=="}]),
    ({"k": [({"z", "y"},)], "a": frozenset()}, {"k": [[["y", "z"]]], "a": "frozenset()"}),
    ({1: {"b", "a"}, "x": 2}, {"1": ["a", "b"], "x": 2}),  # a dict with a key that is not a str
    ([{("b", 1), ("a", 2)}, set()], [[["a", 2], ["b", 1]], []]),
    (BrokenSet({1}), []),  # written as far as it can be iterated
])
def test_the_commands_writer_sorts_set_elements_by_their_json_text(value, expected):
    for indent in (-1, 2):
        text = _native.to_ordered_json(value, indent, sort_sets=True)
        assert json.loads(text) == expected
        assert text == _native.to_ordered_json(expected, indent)


def test_sorting_sets_lets_an_interrupt_through():
    with pytest.raises(KeyboardInterrupt):
        _native.to_ordered_json({"a": [InterruptedSet({1})]}, -1, sort_sets=True)


def test_file_names_that_are_not_utf8_keep_their_own_keys(tmp_path):
    root = os.fsencode(tmp_path / "names")
    os.mkdir(root)
    names = [b"\xfe.py", b"\xff.py", "é.py".encode()]
    for name in names:
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"x = 1\n")
    result = cli("--jsonl", os.fsdecode(root))
    paths = [json.loads(line)["path"] for line in result.stdout.splitlines()]
    assert sorted(os.fsencode(p) for p in paths) == sorted(os.path.join(root, name) for name in names)
    assert b'\\udcff.py"' in result.stdout.encode()
    keys = json.loads(cli("--json", os.fsdecode(root)).stdout)
    assert sorted(os.fsencode(k) for k in keys) == sorted(os.path.join(root, name) for name in names)


@pytest.mark.parametrize("files", [["empty/"], ["only.py"], ["only.py", "notes.txt"]])
def test_no_worker_is_left_behind_when_the_tree_needs_none(make_tree, tmp_path, capfd, files):
    from ovra_analyze.cli import main

    root = make_tree(files, tmp_path / "tree")
    assert main(["--no-cache", "--jobs", "2", "--jsonl", str(root)]) == 0
    out, _ = capfd.readouterr()
    assert [r["path"] for r in lines(out)] == [str(root / name) for name in files if name.endswith(".py")]
    with pytest.raises(ChildProcessError):  # no worker is left behind, not even a zombie
        os.waitpid(-1, os.WNOHANG)


def test_pool_messages_arrive_whole_however_the_pipe_cuts_them():
    import threading

    from ovra_analyze import pool

    read, write = os.pipe()
    texts = [b"", b"x" * 10, os.urandom(3 << 20), b"y" * ((1 << 20) - 30), b"z"]
    big = "p" * 200_000  # a pickle larger than the reader's buffer

    def writer():
        for i, text in enumerate(texts):
            pool.send(write, ("message", i, big if i == 2 else None), text)
        os.write(write, pool.HEADER.pack(5, 0) + b"ab")  # a message cut short by its writer's death
        os.close(write)

    thread = threading.Thread(target=writer)
    thread.start()
    messages, received = pool.Messages(read), []
    while not messages.ended:
        received += messages.receive()
    thread.join()
    os.close(read)
    assert received == [(("message", i, big if i == 2 else None), text) for i, text in enumerate(texts)]


def test_the_pool_hands_out_the_few_much_larger_files_first(make_tree, tmp_path):
    from ovra_analyze.pool import dispatch_order

    sizes = {"a.py": 10, "b.py": 5000, "c.py": 10, "d.py": 9000, "e.py": 10, "missing.py": None}
    sizes.update({f"z{i:02d}.py": 10 for i in range(20)})
    root = make_tree({name: "#" * size for name, size in sizes.items() if size is not None}, tmp_path / "t")
    files = [str(root / name) for name in sorted(sizes)]
    order = [os.path.basename(files[i]) for i in dispatch_order(files)]
    assert order[:2] == ["d.py", "b.py"]
    assert order[2:] == [name for name in sorted(sizes) if name not in ("b.py", "d.py")]


def test_the_collector_is_paused_only_while_no_other_thread_runs(project):
    import gc
    import threading

    from ovra_analyze.work import Job, run_all

    states = [gc.isenabled() for _ in run_all(Job("analyze"), [str(project / "a.py")])]
    assert states == [False] and gc.isenabled()
    stop = threading.Event()
    other = threading.Thread(target=stop.wait)
    other.start()
    try:
        assert [gc.isenabled() for _ in run_all(Job("analyze"), [str(project / "a.py")])] == [True]
    finally:
        stop.set()
        other.join()


def test_file_names_that_are_not_utf8_are_analysed(tmp_path):
    root = os.fsencode(tmp_path / "names")
    os.mkdir(root)
    for name in (b"\xfe.py", b"\xff.py"):
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"def f():\n    pass\n")
    result = cli("--jsonl", os.fsdecode(root))
    assert result.returncode == 0, result.stderr
    records = {os.path.basename(os.fsencode(r["path"])): r["record"] for r in lines(result.stdout)}
    assert list(records) == [b"\xfe.py", b"\xff.py"]
    assert all(r["success"] is True and list(r["functions"]) == ["f"] for r in records.values())


@pytest.mark.parametrize("args,expected", [
    (["--method", "K.m"], {"success": True, "type": "method", "class_name": "K"}),
    (["--method", "m"], {"success": True, "type": "method", "class_name": "K"}),
    (["--method", "test_a"], {"success": True, "type": "function", "class_name": None}),
    (["--method", "J.m"], {"success": False, "type": None, "class_name": None}),
])
def test_a_method_by_qualified_name(project, args, expected):
    result = cli(*args, str(project / "a.py"))
    assert result.returncode == 0, result.stderr  # a method the file lacks is no failure
    record = json.loads(result.stdout)
    found = record.get("method_metadata", {})
    assert {"success": record["success"], "type": found.get("type"),
            "class_name": found.get("class_name")} == expected


def test_qualified_method_names(project, make_tree, tmp_path):
    path = make_tree({"m.py": """\
        def top():
            def inner():
                pass

        class A:
            def __iter__(self):
                pass

            class Inner:
                def deep(self):
                    pass

        class B:
            async def __iter__(self):
                pass
        """}, tmp_path / "q") / "m.py"
    result = cli("--methods", "--qualified", str(path))
    assert (result.returncode, result.stdout) == (0, '["top","A.__iter__","B.__iter__"]\n')
    plain = cli("--methods", str(path)).stdout
    assert plain == '["top","__iter__","__iter__"]\n'


@pytest.fixture
def silent_server():
    """A server that takes connections and never answers."""
    import socket

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/jobs"
    listener.close()


def test_submit_gives_up_on_a_silent_server_after_its_timeout(silent_server, project):
    result = cli("submit", "--timeout", "0.5", "--url", silent_server, str(project / "a.py"), "m")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith("ovra-analyze submit: Request failed: ")


def test_submit_timeout_defaults_to_300_seconds():
    from ovra_analyze.submit import parser

    assert parser("submit").parse_args(["--url", "http://x", "a.py", "m"]).timeout == 300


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
    refused = cli("--test-context", "m", path, path)
    assert refused.returncode == 2 and "--test-context takes one FILE" in refused.stderr


@pytest.mark.parametrize("name,says", [
    ("missing.py", "Failed to read file"),
    ("pkg", "is a directory"),
    ("pkg/bad.py", "Parse error"),
])
def test_test_context_of_a_file_not_found_or_not_parsed_names_it_and_exits_1(project, name, says):
    result = cli("--test-context", "m", name, cwd=project)
    assert result.returncode == 1, result.stderr
    assert f"ovra-analyze: {name}: {says}" in result.stderr, result.stderr
    assert "usage:" not in result.stderr


def test_version_and_the_exit_statuses_in_help():
    version = cli("--version")
    assert (version.returncode, version.stdout) == (0, f"ovra-analyze {ovra_python.__version__}\n")
    shown = cli("--help", COLUMNS="200")
    assert shown.returncode == 0
    text = " ".join(shown.stdout.split())
    assert "Exit status: 0 when every file was analysed; 1 when" in text
    assert "2 for bad arguments; 130 when interrupted" in text


def shares_a_line(output):
    """Whether terminal output ever shows the progress bar and other text on one line."""
    import re

    for line in output.split("\n"):
        bar = text = False  # what the line shows
        for segment in re.findall(r"\r\[[#.]+\] \d+/\d+ files, \d+ failed(?:, \d+ from the cache)?"
                                  r"|\r\x1b\[K|[^\r]+|\r", line):
            if segment.startswith("\r["):
                bar = True
            elif segment == "\r\x1b[K":
                bar = text = False
            elif segment != "\r":
                text = True
            if bar and text:
                return True
    return False


# An indented --json object leaves each record's line open for the comma
# that may follow: the bar waits for a line of its own, the end.
@pytest.mark.parametrize("args,drawn", [(["project"], True), (["--json", "project"], False),
                                        (["--methods", "project"], True)])
def test_the_progress_bar_never_shares_a_line_with_records_on_the_same_terminal(make_tree, tmp_path, monkeypatch,
                                                                               args, drawn):
    make_tree({f"m{i:03d}.py": GOOD.replace("test_a", f"test_{i}") * 20 for i in range(60)}, tmp_path / "project")
    monkeypatch.chdir(tmp_path)
    for run in ("cold", "warm"):
        output = on_terminal("--jobs", "1", *args)
        assert ("\r[" in output and "60/60 files" in output) == drawn
        assert not shares_a_line(output), run
        assert output.endswith(" s\n") and "60 files" in output.splitlines()[-1]
    bar = "\r[##..] 1/2 files, 0 failed"
    assert shares_a_line('{"path": 1}' + bar) and shares_a_line(bar + '{"path": 1}')
    assert not shares_a_line(bar + '\r\x1b[K{"path": 1}\n' + bar)


@pytest.mark.parametrize("target", ["/dev/full", "small file"])
@pytest.mark.parametrize("args,limit", [
    (["--jobs", "1", "tree"], 40_000),  # some records are written first
    (["--jobs", "2", "--json", "tree"], 40_000),
    (["tree/m000.py"], 0),
    (["--summary", "tree"], 0),
    (["--machine"], 0),
    (["--test-context", "test_0", "tree/m000.py"], 0),
])
def test_an_output_that_cannot_be_written_ends_in_one_line_and_exit_1(make_tree, tmp_path, target, args, limit):
    import resource

    make_tree({f"m{i:03d}.py": GOOD.replace("test_a", f"test_{i}") * 20 for i in range(30)}, tmp_path / "tree")

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    cache = ["--cache-dir", str(tmp_path / "cache")]
    assert cli(*cache, *args, cwd=tmp_path).returncode == 0  # the records kept for the warm run
    for run in (["--no-cache"], cache):
        out_path = "/dev/full" if target == "/dev/full" else str(tmp_path / "out")
        with open(out_path, "wb") as out:
            result = subprocess.run([sys.executable, "-m", "ovra_analyze", *run, *args], stdout=out,
                                    stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                                    preexec_fn=small_files if target != "/dev/full" else None)
        assert result.returncode == 1, result.stderr
        assert "Traceback" not in result.stderr, result.stderr
        (line,) = [line for line in result.stderr.splitlines() if "cannot write" in line]
        error = "No space left on device" if target == "/dev/full" else "File too large"
        assert line == f"ovra-analyze: cannot write to standard output ({out_path}): {error}", run


@pytest.mark.parametrize("argv", [
    ["tree"], ["--jsonl", "--no-progress", "--no-cache", "--jobs", "2", "tree"], ["a.py", "b.py", "--json"],
    ["--method", "f", "--cache-dir", "c", "x.py"], ["--methods", "--qualified", "x.py"], ["--machine"],
])
def test_plain_command_lines_are_read_without_argparse(argv):
    assert command_line.quick_arguments(argv) is not None


def test_a_command_line_read_without_argparse_reads_as_argparse_reads_it():
    # Lines of words drawn at random: each one the quick reading takes must
    # give argparse's namespace; any other is left to argparse.
    words = ["a.py", "b", "", "--json", "--jsonl", "--method", "--methods", "--qualified", "--count-tests",
             "--machine", "--summary", "--test-context", "--jobs", "2", "0", "-1", "x", "--no-progress",
             "--no-source", "--exit-zero", "--cache-dir", "--no-cache", "--scheduler", "--ship-sources", "--", "-",
             "--jo", "--jobs=2", "-h", "-x y", "f"]
    rng = random.Random(7)
    taken = 0
    for _ in range(5000):
        argv = [rng.choice(words) for _ in range(rng.randint(0, 6))]
        quick = command_line.quick_arguments(argv)
        if quick is not None:
            taken += 1
            assert vars(quick) == vars(command_line.parser().parse_args(argv)), argv
    assert taken > 500


@pytest.mark.parametrize("layout,jobs,cached", [("--jsonl", "1", False), ("--jsonl", "2", True), ("--json", "2", False)])
def test_records_written_into_a_regular_file_are_those_written_into_a_pipe(make_tree, tmp_path, layout, jobs,
                                                                           cached):
    # Enough records for several gathered writes; a warm cached run writes them from the cache.
    files = {f"m{i:03d}.py": f"def f{i}(x):\n    return x * {i}\n" for i in range(400)}
    files["big.py"] = "".join(f"def g{i}(a, b=1):\n    return a + b + {i}\n" for i in range(8000))
    root = make_tree(files, tmp_path / "tree")
    options = [layout, "--jobs", jobs] + ([] if cached else ["--no-cache"])
    piped = cli(*options, str(root))
    if cached:
        time.sleep(2.1)  # the stored rows are trusted by their times
    path = tmp_path / "out"
    with open(path, "wb") as out:
        subprocess.run([sys.executable, "-m", "ovra_analyze", *options, str(root)], stdout=out, check=True,
                       stderr=subprocess.DEVNULL, env=dict(os.environ, PYTHONHASHSEED="0"))
    assert piped.returncode == 0 and path.read_text() == piped.stdout


# ---------------------------------------------------------------- the test contexts of a tree

@pytest.fixture
def mixed(make_tree, tmp_path):
    root = make_tree(MIXED_TREE, tmp_path / "mixed")
    (root / "shop" / "broken.py").write_text("def f(:\n")
    return root


def expected_contexts(root, got):
    """What --test-context-all gives for a tree, from one analyze_test_context call per name, in
    the order of the lines `got` (whose files and methods it checks)."""
    # A file without functions gives no line.
    files = sorted(str(p) for p in root.rglob("*.py") if p.name == "broken.py" or qualified_names(p))
    assert sorted(dict.fromkeys(line["path"] for line in got)) == files
    out = []
    for path in dict.fromkeys(line["path"] for line in got):
        names = [None] if path.endswith("broken.py") else qualified_names(path)
        out += [{"path": path, "method": name, "context": json.loads(_native.to_ordered_json(
            ovra_python.analyze_test_context(path, name or "f"), -1))} for name in names]
    return out


def test_test_context_all_gives_one_line_per_method_as_the_single_call(mixed, tmp_path):
    result = cli("--test-context-all", "--jobs", "1", str(mixed), cwd=tmp_path)
    assert result.returncode == 1, result.stderr  # broken.py
    got = [json.loads(line) for line in result.stdout.splitlines()]
    assert [list(line) for line in got] == [["path", "method", "context"]] * len(got)
    assert got == expected_contexts(mixed, got)
    assert "1 failure" in result.stderr


def test_test_context_all_is_the_same_bytes_across_processes_and_the_cache(mixed, tmp_path):
    reference = cli("--test-context-all", "--no-cache", "--jobs", "1", str(mixed), cwd=tmp_path)
    assert reference.stdout
    for run, options, from_cache in (("cold", ["--jobs", "1"], 0), ("warm", ["--jobs", "2"], 14),
                                     ("warm", ["--jobs", "1"], 14)):
        result = cli("--test-context-all", *options, str(mixed), cwd=tmp_path)
        assert result.stdout == reference.stdout, run
        assert f"({from_cache} from the cache)" in result.stderr, (run, result.stderr)
    assert cli("--test-context-all", "--no-cache", "--jobs", "2", str(mixed), cwd=tmp_path).stdout == reference.stdout


@pytest.mark.parametrize("change", ["conftest", "urls", "new test", "config"])
def test_test_context_all_reads_again_what_a_changed_project_gives(mixed, tmp_path, change):
    cli("--test-context-all", "--jobs", "1", str(mixed), cwd=tmp_path)
    if change == "conftest":
        (mixed / "tests" / "conftest.py").write_text("import pytest\n\n@pytest.fixture\ndef basket():\n    return []\n")
    elif change == "urls":
        (mixed / "mysite" / "urls.py").write_text(
            "from django.urls import path\nfrom mysite import views\n\nurlpatterns = [path('hi/<int:n>/', views.hello)]\n")
    elif change == "new test":
        (mixed / "tests" / "test_api.py").write_text("from shop.api import read_user\n\ndef test_read():\n    read_user(1)\n")
    else:
        (mixed / "pyproject.toml").write_text('[tool.pytest.ini_options]\npython_files = ["check_*.py"]\n')
    warm = cli("--test-context-all", "--jobs", "1", str(mixed), cwd=tmp_path)
    cold = cli("--test-context-all", "--no-cache", "--jobs", "1", str(mixed), cwd=tmp_path)
    assert warm.stdout == cold.stdout
    got = [json.loads(line) for line in cold.stdout.splitlines()]
    assert got == expected_contexts(mixed, got)


@pytest.mark.parametrize("args,message", [
    (["--test-context-all", "--json", "x"], "--test-context-all writes JSON Lines of its own"),
    (["--test-context-all", "--summary", "x"], "not allowed with argument"),
    (["--test-context-all", "--scheduler", "tcp://h:1", "--ship-sources", "x"], "drop --ship-sources"),
])
def test_test_context_all_refuses_what_it_cannot_do(tmp_path, args, message):
    (tmp_path / "x").mkdir()
    result = cli(*args, cwd=tmp_path)
    assert result.returncode == 2 and message in result.stderr, result.stderr


def test_test_context_all_gives_each_directory_its_own_fixtures(make_tree, tmp_path):
    fixture = "import pytest\n\n\n@pytest.fixture\ndef {}():\n    return 1\n"
    root = make_tree({
        "setup.py": "",
        "conftest.py": fixture.format("everywhere"),
        "app/__init__.py": "",
        "app/core.py": "def run():\n    pass\n\n\ndef stop():\n    pass\n",
        "app/conftest.py": fixture.format("in_app"),
        "app/test_core.py": fixture.format("in_test") + "\n\ndef test_run(in_app):\n    from app.core import run\n    run()\n",
        "lib/__init__.py": "",
        "lib/util.py": "def helper():\n    pass\n",
        "lib/conftest.py": fixture.format("in_lib"),
    }, tmp_path / "p")
    result = cli("--test-context-all", "--no-cache", "--jobs", "1", str(root), cwd=tmp_path)
    got = [json.loads(line) for line in result.stdout.splitlines()]
    assert got == expected_contexts(root, got)
    seen = {(line["path"].rsplit("/", 2)[-2], line["method"]): [f["name"] for f in line["context"]["fixtures"]][:3]
            for line in got}
    assert seen[("app", "run")] == ["in_test", "in_app", "everywhere"]  # app/test_core.py, which calls it
    assert seen[("app", "stop")] == ["in_test", "in_app", "everywhere"]
    assert seen[("lib", "helper")][:2] == ["in_lib", "everywhere"]


def test_test_context_all_reads_each_project_as_its_own(make_tree, tmp_path):
    # Two projects side by side, alike but for their fixtures and tests.
    for name in ("one", "two"):
        make_tree({
            "setup.py": "",
            "conftest.py": f"import pytest\n\n\n@pytest.fixture\ndef {name}():\n    return 1\n",
            "pkg/__init__.py": "",
            "pkg/mod.py": "def run():\n    pass\n",
            f"tests/test_{name}.py": "from pkg.mod import run\n\n\ndef test_run():\n    run()\n",
        }, tmp_path / "both" / name)
    result = cli("--test-context-all", "--no-cache", "--jobs", "1", str(tmp_path / "both"), cwd=tmp_path)
    got = [json.loads(line) for line in result.stdout.splitlines()]
    assert got == expected_contexts(tmp_path / "both", got)
    runs = [line["context"] for line in got if line["method"] == "run"]
    assert [c["suggested_test_path"] for c in runs] == ["tests/test_one.py", "tests/test_two.py"]
    assert [c["fixtures"][0]["name"] for c in runs] == ["one", "two"]
