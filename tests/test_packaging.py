import os
import subprocess
import sys
import textwrap

import pytest

GOOD_CLIENT = """
    import pathlib

    import ovra_python

    record = ovra_python.analyze_python_code("x = 1", None)
    by_path = ovra_python.analyze_python_file(pathlib.Path("m.py"))
    by_bytes: list[str] = ovra_python.get_method_names(b"m.py")
    functions: dict[str, ovra_python.FunctionRecord] = record["functions"]
    ok: bool = record["success"]
    names: list[str] = ovra_python.get_method_names("m.py")
    count: int = ovra_python.count_test_methods("test_m.py")
    machine = ovra_python.get_machine_info()
    fingerprint: int = machine["machine_fingerprint"]
    result = ovra_python.send_async_job_request(
        "https://jobs.example/submit", "", {"Authorization": "t"}, "m.py", "K.f", None, None, None, None,
        timeout=30,
    )
    job: str = result.get("job_id", "")
    with_context = ovra_python.send_async_job_request(
        "https://jobs.example/submit", "", None, "m.py", "f", None, None, None, None, include_test_context=True,
    )
    doc: str | None = ovra_python.__doc__
"""

# The command's library API, for programs that run Dask already.
DASK_CLIENT = """
    import pathlib

    from distributed import Client

    from ovra_analyze.distributed import analyse


    def records(client: Client) -> list[str]:
        found = analyse(client, ["m.py", pathlib.Path("n.py"), ("o.py", "x = 1"), ("p.py", b"y = 2")])
        return [record["metadata"]["file_path"] for record in found]
"""


def run_mypy(tmp_path, source):
    path = tmp_path / "client.py"
    path.write_text(textwrap.dedent(source))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, str(path)],
        capture_output=True, text=True, cwd=tmp_path,
    )


@pytest.fixture
def mypy_available():
    pytest.importorskip("mypy")


@pytest.mark.parametrize("source,expected", [
    (GOOD_CLIENT, None),
    ("import ovra_python\novra_python.analyze_python_file(42)\n", 'incompatible type "int"'),
    ("import ovra_python\nx: str = ovra_python.count_test_methods('t.py')\n", "Incompatible types in assignment"),
    ("import ovra_python\novra_python.analyze_python_code('x')\n", "Missing positional argument"),
    ("import ovra_python\novra_python.send_async_job_request('u', '', None, 'm.py', 'f', None, None, None, None, 5)\n",
     "Too many positional arguments"),
    (DASK_CLIENT, None),
    ("from distributed import Client\nfrom ovra_analyze.distributed import analyse\n\n\n"
     "def f(client: Client) -> None:\n    analyse(client, [42])\n", 'List item 0 has incompatible type "int"'),
])
def test_type_checker_reads_the_stubs(mypy_available, tmp_path, source, expected):
    result = run_mypy(tmp_path, source)
    output = result.stdout + result.stderr
    assert "Cannot find implementation or library stub" not in output
    if expected is None:
        assert result.returncode == 0, output
    else:
        assert result.returncode == 1 and expected in output, output


def record_types(stub):
    """The TypedDicts a stub declares: names for the checker alone, absent at run time."""
    import ast

    def typed_dict(node):
        return isinstance(node, ast.Name) and node.id == "TypedDict"

    names = []
    for node in ast.parse(stub).body:
        if isinstance(node, ast.ClassDef) and any(typed_dict(base) for base in node.bases):
            names.append(node.name)
        elif isinstance(node, ast.Assign) and isinstance(node.value, ast.Call) and typed_dict(node.value.func):
            names += [target.id for target in node.targets]
    return names


def test_the_stubs_match_the_built_module(mypy_available, tmp_path):
    import ovra_python

    stub = os.path.join(os.path.dirname(ovra_python.__file__), "ovra_python-stubs", "__init__.pyi")  # beside it
    with open(stub, encoding="utf-8") as f:
        absent = record_types(f.read())
    assert "ModuleRecord" in absent and "ImportEntry" in absent
    (tmp_path / "allowlist").write_text("".join(f"ovra_python.{name}\n" for name in absent))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "ovra_python", "--mypy-config-file", os.devnull,
         "--allowlist", str(tmp_path / "allowlist")],
        capture_output=True, text=True, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found" in result.stdout


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_repaired_wheel_installs_and_imports_in_a_fresh_environment(tmp_path):
    built = subprocess.run(["bash", os.path.join(ROOT, "scripts", "wheel.sh"), str(tmp_path / "wheels")],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    wheel = built.stdout.strip().splitlines()[-1]
    assert "manylinux" in os.path.basename(wheel)

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel], check=True,
                   capture_output=True)
    probe = subprocess.run([python, "-c", textwrap.dedent("""
        import importlib.metadata, json, ovra_python, ovra_analyze._native
        meta = importlib.metadata.metadata("ovra-python")
        record = ovra_python.analyze_python_code("def f(a: int) -> int:\\n    return a\\n", None)
        print(json.dumps([record["success"], meta["License-Expression"], bool(meta["Description"]),
                          ovra_python.__file__]))
    """)], capture_output=True, text=True, cwd=tmp_path)
    assert probe.returncode == 0, probe.stderr
    success, licence, has_readme, location = __import__("json").loads(probe.stdout)
    assert success is True and licence == "MIT" and has_readme
    assert location.startswith(str(venv))


TYPED_CLIENT = """
    from __future__ import annotations

    from typing import TYPE_CHECKING

    import ovra_python

    if TYPE_CHECKING:
        from ovra_python import ModuleRecord


    def record_of(path: str) -> ModuleRecord:
        return ovra_python.analyze_python_file(path)


    print(record_of(__file__)["success"])
"""


def test_record_types_imported_under_type_checking_check_and_run(mypy_available, tmp_path):
    result = run_mypy(tmp_path, TYPED_CLIENT)
    assert result.returncode == 0, result.stdout + result.stderr
    ran = subprocess.run([sys.executable, str(tmp_path / "client.py")], capture_output=True, text=True)
    assert (ran.returncode, ran.stdout) == (0, "True\n"), ran.stderr
    # Imported plainly, the same names pass the checker but fail at run time.
    plain = TYPED_CLIENT.replace("if TYPE_CHECKING:\n        from", "from")
    assert run_mypy(tmp_path, plain).returncode == 0
    assert "ImportError" in subprocess.run([sys.executable, str(tmp_path / "client.py")], capture_output=True,
                                           text=True).stderr
