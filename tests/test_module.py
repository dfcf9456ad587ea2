import importlib
import inspect
import json
import os
import subprocess
import sys

import pytest

import ovra_python

FUNCTIONS = [
    ("send_async_job_request",
     "(submit_url, _status_url_template, headers, file_path, method, user_config, "
     "dependency_content, dependency_filename, _progress_callback, *, timeout=None, include_test_context=False)",
     None),
    ("get_method_names", "(file_path)", "Get method names from a Python file"),
    ("get_machine_info", "()", "Get comprehensive machine information"),
    ("analyze_python_file", "(file_path)", "Analyze a Python file and return comprehensive analysis"),
    ("analyze_python_code", "(code, file_path)", "Analyze Python code from string"),
    ("analyze_specific_method", "(file_path, method_name)", "Analyze a specific method in a file"),
    ("count_test_methods", "(file_path)", "Count test methods in a file"),
]
# Added after the module attributes.
LATER_FUNCTIONS = [
    ("analyze_test_context", "(file_path, method_name)",
     "Describe how to test a method: imports, mock targets, side effects, nondeterminism, raises, input values "
     "and import-time effects"),
    ("analyze_test_contexts", "(file_path, method_names=None)",
     "Describe how to test several methods of a file (all its functions and methods when method_names is None), "
     "the project around it read once"),
]


def test_module_attributes():
    assert ovra_python.__version__ == "0.1.7"
    assert ovra_python.__doc__ == "Fast Python AST analyzer for static analysis and test generation"
    assert isinstance(ovra_python.__author__, str) and ovra_python.__author__
    assert ovra_python.__all__ == ([name for name, _, _ in FUNCTIONS] + ["__version__", "__author__", "__doc__"]
                                   + [name for name, _, _ in LATER_FUNCTIONS])


@pytest.mark.parametrize("name,signature,doc", FUNCTIONS + LATER_FUNCTIONS)
def test_function_table(name, signature, doc):
    f = getattr(ovra_python, name)
    assert inspect.isbuiltin(f)
    assert f.__text_signature__ == signature
    assert f.__doc__ == doc
    assert f.__module__ == "ovra_python"
    assert f.__self__ is ovra_python


def test_import_twice_gives_same_module():
    again = importlib.import_module("ovra_python")
    assert again is ovra_python
    del sys.modules["ovra_python"]
    try:
        reloaded = importlib.import_module("ovra_python")
        assert reloaded.analyze_python_code("import os", None)["success"] is True
    finally:
        sys.modules["ovra_python"] = ovra_python


@pytest.mark.parametrize("call,message", [
    (lambda: ovra_python.analyze_python_code("x = 1"),
     "analyze_python_code() missing 1 required positional argument: 'file_path'"),
    (lambda: ovra_python.analyze_specific_method(),
     "analyze_specific_method() missing 2 required positional arguments: 'file_path' and 'method_name'"),
    (lambda: ovra_python.analyze_python_file("a", "b"),
     "analyze_python_file() takes 1 positional argument but 2 were given"),
    (lambda: ovra_python.analyze_python_file(path="a"),
     "analyze_python_file() got an unexpected keyword argument 'path'"),
    (lambda: ovra_python.analyze_python_file(**{"\udc80": "a"}),
     "analyze_python_file() got an unexpected keyword argument '\udc80'"),
    (lambda: ovra_python.analyze_python_code("x", None, code="y"),
     "analyze_python_code() got multiple values for argument 'code'"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_get_machine_info_takes_no_arguments():
    with pytest.raises(TypeError):
        ovra_python.get_machine_info(1)


@pytest.mark.parametrize("call,prefix", [
    (lambda: ovra_python.analyze_python_file(1.5), "argument 'file_path': "),
    (lambda: ovra_python.analyze_python_file(file_path=3), "argument 'file_path': "),
    (lambda: ovra_python.analyze_python_code(b"x = 1", None), "argument 'code': "),
    (lambda: ovra_python.analyze_python_code("x = 1", 5), "argument 'file_path': "),
    (lambda: ovra_python.analyze_specific_method("a.py", None), "argument 'method_name': "),
    (lambda: ovra_python.count_test_methods(None), "argument 'file_path': "),
    (lambda: ovra_python.get_method_names(["a"]), "argument 'file_path': "),
    (lambda: ovra_python.send_async_job_request("u", "t", {"a": 1}, "f.py", "m", None, None, None, None),
     "argument 'headers': "),
    (lambda: ovra_python.send_async_job_request("u", "t", {1: "a"}, "f.py", "m", None, None, None, None),
     "argument 'headers': "),
    (lambda: ovra_python.send_async_job_request("u", "t", [], "f.py", "m", None, None, None, None),
     "argument 'headers': "),
    (lambda: ovra_python.send_async_job_request("u", 1, None, "f.py", "m", None, None, None, None),
     "argument '_status_url_template': "),
    (lambda: ovra_python.send_async_job_request("u", "t", None, "f.py", "m", None, 1, None, None),
     "argument 'dependency_content': "),
])
def test_conversion_errors_name_the_parameter(call, prefix):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith(prefix)


class FsPath:
    """An os.PathLike that is not a pathlib path."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("convert", [str, os.fsencode, lambda p: p, lambda p: FsPath(str(p)), lambda p: FsPath(os.fsencode(p))])
def test_every_file_path_takes_what_open_takes(tmp_path, convert):
    path = tmp_path / "m.py"
    path.write_text("class K:\n    def test_a(self):\n        pass\n")
    given = convert(path)
    assert ovra_python.analyze_python_file(given)["metadata"]["file_path"] == str(path)
    assert ovra_python.analyze_python_code("x = 1", given)["metadata"]["file_path"] == str(path)
    assert ovra_python.analyze_specific_method(given, "K.test_a")["metadata"]["file_path"] == str(path)
    assert ovra_python.get_method_names(given) == ["test_a"]
    assert ovra_python.count_test_methods(given) == 1


@pytest.mark.parametrize("name", [b"\xff.py", b"caf\xe9 \x80.py"])
def test_file_names_that_are_not_utf8(tmp_path, name):
    raw = os.path.join(os.fsencode(tmp_path), name)
    with open(raw, "w") as f:
        f.write("def test_a():\n    pass\n")
    for given in (raw, os.fsdecode(raw)):
        record = ovra_python.analyze_python_file(given)
        assert record["success"] is True
        assert record["metadata"]["file_path"] == os.fsdecode(raw)
        assert os.fsencode(record["metadata"]["file_path"]) == raw
        assert ovra_python.count_test_methods(given) == 1


@pytest.mark.parametrize("value", [None, 1.5, ["a.py"], FsPath(3)])
def test_file_paths_open_refuses_are_refused(value):
    with pytest.raises(TypeError, match="^argument 'file_path': "):
        ovra_python.analyze_python_file(value)


def test_lone_surrogates_that_name_no_file_raise_unicode_error():
    with pytest.raises(UnicodeEncodeError):
        ovra_python.analyze_python_code("x = 1", "bad\ud800.py")
    with pytest.raises(UnicodeEncodeError):
        ovra_python.analyze_python_file("bad\ud800.py")
    with pytest.raises(UnicodeEncodeError):
        ovra_python.analyze_python_code("x = '\ud800'", None)


def test_a_nul_in_a_path_is_a_read_failure():
    assert ovra_python.analyze_python_file(b"a\0.py") == {
        "error": "Failed to read file: file name contained an unexpected NUL byte", "success": False}


def test_keywords_are_accepted(tmp_path):
    path = tmp_path / "m.py"
    path.write_text("x = 1\n")
    assert ovra_python.analyze_python_file(file_path=str(path))["success"] is True
    assert ovra_python.analyze_python_code(file_path=None, code="x = 1")["success"] is True


@pytest.mark.parametrize("callback", [1, print, None])
@pytest.mark.parametrize("user_config", [None, {"a": 1}, object()])
def test_job_request_ignores_the_progress_callback(callback, user_config):
    # A scheme the client refuses fails at once, without the network.
    result = ovra_python.send_async_job_request("gopher://host/", "t", {"k": "v"}, "f.py", "m", user_config, "c",
                                                "n", callback)
    assert result["success"] is False
    assert result["error"].startswith("Request failed: ")


# Calls each function on a thread with a 64 KiB stack, in a child process so
# that a crash fails the test instead of ending pytest; prints the result.
SMALL_STACK_CALLER = """
import json, sys, threading, ovra_python
name, path, url = sys.argv[1:]
calls = {
    "send_async_job_request": lambda: ovra_python.send_async_job_request(
        url, "", None, path, "K.save", None, None, None, None),
    "get_method_names": lambda: ovra_python.get_method_names(path),
    "get_machine_info": lambda: ovra_python.get_machine_info(),
    "analyze_python_file": lambda: ovra_python.analyze_python_file(path),
    "analyze_python_code": lambda: ovra_python.analyze_python_code(open(path).read(), path),
    "analyze_specific_method": lambda: ovra_python.analyze_specific_method(path, "save"),
    "count_test_methods": lambda: ovra_python.count_test_methods(path),
}
threading.stack_size(64 * 1024)
result = []
thread = threading.Thread(target=lambda: result.append(calls[name]()))
thread.start()
thread.join()
print(json.dumps(result[0], default=sorted))
"""

# Blocks nested 90 levels deep, with a class, a method and a test.
DEEP_SOURCE = "import os\n\nclass K:\n    def save(self, a: int) -> int:\n" + "".join(
    "    " * (2 + i) + f"if a > {i}:\n" for i in range(90)) + "    " * 92 + "return a\n" + \
    "        return 0\n\ndef test_save():\n    assert K().save(1) == 1\n"


@pytest.mark.parametrize("name", [name for name, _, _ in FUNCTIONS])
def test_every_function_works_on_a_small_thread_stack(name, tmp_path, server):
    path = tmp_path / "deep.py"
    path.write_text(DEEP_SOURCE)
    env = dict(os.environ, NO_PROXY="*", no_proxy="*")
    child = subprocess.run([sys.executable, "-c", SMALL_STACK_CALLER, name, str(path), server.url],
                           capture_output=True, text=True, env=env, timeout=120)
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout)
    expected = {
        "send_async_job_request": {"success": True, "job_id": "abc"},
        "get_method_names": ["save", "test_save"],
        "count_test_methods": 1,
    }
    if name in expected:
        assert result == expected[name]
    elif name != "get_machine_info":
        assert result["success"] is True
