"""Crash reporting while the module initialises: an import without a fault
starts no thread and opens no connection, whatever the environment says."""
import ast
import os
import socket
import subprocess
import sys
import textwrap

import pytest

VARIABLES = ["SENTRY_ENVIRONMENT", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "SSL_VERIFY"]

# Counts this process's threads and open sockets around the import.
PROBE = textwrap.dedent("""
    import os

    def sockets():
        count = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
            except OSError:
                pass
        return count

    def state():
        return {"threads": len(os.listdir("/proc/self/task")), "sockets": sockets()}

    before = state()
    import ovra_python
    assert ovra_python.analyze_python_code("x = 1", None)["success"] is True
    print({"before": before, "after": state()})
""")


@pytest.fixture
def listener():
    """A TCP listener on 127.0.0.1 that would see any connection made to it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        s.setblocking(False)
        yield s


def run_import(extra_env):
    env = {k: v for k, v in os.environ.items() if k not in VARIABLES}
    env.update(extra_env)
    out = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True,
                         timeout=60, cwd=os.path.dirname(__file__))
    assert out.returncode == 0, out.stderr
    return ast.literal_eval(out.stdout.strip())


@pytest.mark.parametrize("settings", [
    {},
    {"SENTRY_ENVIRONMENT": "testing", "SSL_VERIFY": "false"},
    {"HTTP_PROXY": "PROXY", "HTTPS_PROXY": "PROXY", "http_proxy": "PROXY", "https_proxy": "PROXY"},
])
def test_import_without_fault_is_quiet(listener, settings):
    proxy = "http://127.0.0.1:%d" % listener.getsockname()[1]
    result = run_import({k: v.replace("PROXY", proxy) for k, v in settings.items()})
    assert result["after"] == result["before"]
    with pytest.raises(BlockingIOError):
        listener.accept()
