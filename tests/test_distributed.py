"""The cluster engine of ovra-analyze, against a real Dask LocalCluster with
two worker processes."""
import logging
import os
import signal
import subprocess
import sys
import time

import pytest

import ovra_python
from conftest import MIXED_TREE
from test_cli import GOOD, HOOKS, TREE, lines
from ovra_analyze.work import WORKER_DIED

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")

@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A LocalCluster of two single-threaded worker processes, with HOOKS in each."""
    hooks = tmp_path_factory.mktemp("hooks")
    state = tmp_path_factory.mktemp("state")
    (hooks / "sitecustomize.py").write_text(HOOKS)
    saved = {name: os.environ.get(name) for name in ("PYTHONPATH", "OVRA_TEST_STATE")}
    os.environ.update(PYTHONPATH=str(hooks), OVRA_TEST_STATE=str(state))
    try:
        with dask.config.set({"distributed.scheduler.worker-saturation": 1.0}):
            with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                          dashboard_address=None, silence_logs=logging.CRITICAL) as c:
                with distributed.Client(c) as client:
                    client.wait_for_workers(2, timeout=300)  # a loaded machine starts them slowly
                c.state = state
                yield c
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def cli(*args, cwd=None):
    env = dict(os.environ, PYTHONHASHSEED="0")
    for name in ("OVRA_CACHE_DIR", "PYTHONPATH", "OVRA_TEST_STATE"):  # the hooks are the workers' alone
        env.pop(name, None)
    return subprocess.run([sys.executable, "-m", "ovra_analyze", *args], capture_output=True, text=True, cwd=cwd,
                          env=env, timeout=600)


@pytest.fixture
def project(make_tree, tmp_path):
    root = make_tree(TREE, tmp_path / "project")
    os.symlink("missing.py", root / "gone.py")
    return root


@pytest.mark.parametrize("options", [
    ["--no-cache"],
    ["--no-cache", "--ship-sources"],
    ["--no-cache", "--summary"],
    ["--no-cache", "--count-tests", "--ship-sources"],
])
def test_the_cluster_writes_the_same_bytes_as_the_local_run(cluster, project, options):
    # Relative paths: the workers run elsewhere, and still find (or get) the files.
    local = cli(*[option for option in options if option != "--ship-sources"], "project", cwd=project.parent)
    remote = cli("--scheduler", cluster.scheduler_address, *options, "project", cwd=project.parent)
    assert remote.stdout == local.stdout
    assert remote.returncode == local.returncode == 1  # bad.py and gone.py
    assert "Traceback" not in remote.stderr


def test_the_cluster_and_the_cache_together(cluster, project, tmp_path):
    local = cli("--no-cache", str(project)).stdout
    for run in ("cold", "warm"):
        result = cli("--scheduler", cluster.scheduler_address, "--ship-sources", "--cache-dir", str(tmp_path / "c"),
                     str(project))
        assert result.stdout == local
        assert f"({0 if run == 'cold' else 4} from the cache)" in result.stderr


@pytest.mark.parametrize("deaths", [1, 9])
def test_a_killed_worker_still_gives_the_complete_output(cluster, make_tree, tmp_path, deaths):
    files = {f"f{i:02d}.py": f"def f{i}(x):\n    return x + {i}\n" for i in range(30)}
    files[f"die_{deaths}.py"] = "def g():\n    pass\n"
    root = make_tree(files, tmp_path / "tree")
    local = cli("--no-cache", str(root))
    assert local.returncode == 0, local.stderr
    expected = lines(local.stdout)
    result = cli("--no-cache", "--scheduler", cluster.scheduler_address, str(root))
    gives_up = deaths > 3  # the scheduler retries a task three times
    if gives_up:
        victim = os.path.join(str(root), f"die_{deaths}.py")
        expected = [{"path": victim, "record": WORKER_DIED} if r["path"] == victim else r for r in expected]
    assert lines(result.stdout) == expected
    assert result.returncode == (1 if gives_up else 0), result.stderr


def test_ctrl_c_cancels_the_work_and_exits_130(cluster, make_tree, tmp_path):
    root = make_tree({"hang_a.py": "", "hang_b.py": "", "c.py": ""}, tmp_path / "tree")
    state = cluster.state
    process = subprocess.Popen([sys.executable, "-m", "ovra_analyze", "--no-cache", "--scheduler",
                                cluster.scheduler_address, str(root)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while not (state / "hang_a.py.pid").exists():
            assert time.monotonic() < deadline and process.poll() is None, "the work never started"
            time.sleep(0.05)
        os.killpg(process.pid, signal.SIGINT)
        _, stderr = process.communicate(timeout=120)  # the busy workers are not waited for
    finally:
        (state / "release").write_text("")
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert process.returncode == 130
    assert stderr.endswith(b"ovra-analyze: interrupted\n")


def timed_out():
    raise TimeoutError("the task's own")


def test_a_result_is_awaited_in_steps_that_notice_a_swallowed_interrupt(cluster):
    """A Ctrl-C raised while the interpreter runs a finalizer is lost there:
    the wait raises it again from the note the handler keeps."""
    from ovra_analyze import distributed as engine

    with distributed.Client(cluster) as client:
        assert engine.result(client.submit(sum, [1, 2]), []) == 3
        with pytest.raises(TimeoutError, match="the task's own"):
            engine.result(client.submit(timed_out, pure=False), [])
        busy = client.submit(time.sleep, 3, pure=False)
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            engine.result(busy, [signal.SIGINT])
        assert time.monotonic() - started < 2
        busy.cancel()


def test_workers_of_another_build_are_refused(cluster, project):
    def other_build():
        from ovra_analyze import cache

        cache.original_build_identifier = cache.build_identifier
        cache.build_identifier = lambda: "another"

    def same_build():
        from ovra_analyze import cache

        cache.build_identifier = cache.original_build_identifier

    with distributed.Client(cluster) as client:
        client.run(other_build)
        try:
            result = cli("--no-cache", "--scheduler", cluster.scheduler_address, str(project))
        finally:
            client.run(same_build)
    assert (result.returncode, result.stdout) == (1, "")
    assert "runs another build of ovra-python ('another')" in result.stderr


@pytest.mark.parametrize("address", ["tcp://127.0.0.1:9", "127.0.0.1:9"])
def test_an_unreachable_scheduler_is_a_clear_error(project, address):
    started = time.monotonic()
    result = cli("--no-cache", "--scheduler", address, str(project))
    assert (result.returncode, result.stdout) == (1, "")
    assert f"cannot reach the scheduler {address}: " in result.stderr
    assert "Connection refused" in result.stderr, result.stderr
    assert time.monotonic() - started < 30  # not the minute Dask's client waits


def test_the_library_maps_paths_and_sources_to_records(cluster, project):
    from ovra_analyze.distributed import analyse

    path = str(project / "a.py")
    with distributed.Client(cluster) as client:
        records = analyse(client, [path, ("text.py", "def f():\n    pass\n"), ("raw.py", GOOD.encode()),
                                   project / "pkg" / "bad.py"])
    assert records[0] == ovra_python.analyze_python_file(path)
    assert records[1] == ovra_python.analyze_python_code("def f():\n    pass\n", "text.py")
    expected = ovra_python.analyze_python_file(path)
    expected["metadata"]["file_path"] = "raw.py"
    assert records[2] == expected
    assert records[3]["error"].startswith("Parse error: ")


def test_the_cluster_gives_the_test_contexts_of_the_local_run(cluster, make_tree, tmp_path):
    make_tree(MIXED_TREE, tmp_path / "mixed")
    local = cli("--no-cache", "--jobs", "1", "--test-context-all", "mixed", cwd=tmp_path)
    assert local.returncode == 0 and local.stdout, local.stderr
    for options in (["--no-cache"], ["--cache-dir", str(tmp_path / "c")], ["--cache-dir", str(tmp_path / "c")]):
        remote = cli("--scheduler", cluster.scheduler_address, *options, "--test-context-all", "mixed", cwd=tmp_path)
        assert remote.stdout == local.stdout, remote.stderr
