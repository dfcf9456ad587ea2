"""Time and size of the test context of a method made of a long run of guard
clauses, alone and through the upload.

    python3 bench/guard_bench.py [--lines N]

Writes a package module whose function holds N (default 4,000)
`if x == i: raise ValueError(i)` clauses, then, each in a process of its own:
`analyze_test_context` on it (time, the record as JSON, the largest guard
list), and `send_async_job_request(..., include_test_context=True)` to a job
server on 127.0.0.1 started by this script (time, the payload's JSON before
compression). The record is also measured as the memory its Python objects
hold (traced by tracemalloc in a second call). Each line ends with the
process's peak resident memory.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap

CONTEXT = """
import json, resource, sys, time
import ovra_python
from ovra_analyze import _native
start = time.perf_counter()
record = ovra_python.analyze_test_context(sys.argv[1], "f")
seconds = time.perf_counter() - start
text = _native.to_json(record)
longest = max(len(e["guard"]) for e in record["raises"])
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
del record
import tracemalloc
tracemalloc.start()
record = ovra_python.analyze_test_context(sys.argv[1], "f")
held = tracemalloc.get_traced_memory()[0]
tracemalloc.stop()
print(f"context: {seconds:.2f} s, record {len(text) / 1e6:.2f} MB as JSON ({held / 1e6:.2f} MB of Python objects), "
      f"{len(record['raises'])} raises, longest guard {longest} entries, peak {peak:.0f} MB")
"""

UPLOAD = """
import http.server, resource, sys, threading, time, zlib
import ovra_python
sizes = []

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        sizes.append((len(body), len(zlib.decompress(body))))
        reply = b'{"job_id": "bench"}'
        self.send_response(201)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{server.server_address[1]}/submit"
start = time.perf_counter()
answer = ovra_python.send_async_job_request(url, "", None, sys.argv[1], "f", None, None, None, None,
                                            timeout=600, include_test_context=True)
seconds = time.perf_counter() - start
server.shutdown()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
sent, payload = sizes[-1] if sizes else (0, 0)
print(f"upload:  {seconds:.2f} s, {answer}, payload {payload / 1e6:.2f} MB as JSON "
      f"({sent / 1e6:.2f} MB compressed), peak {peak:.0f} MB")
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lines", type=int, default=4000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        package = os.path.join(root, "guards")
        os.mkdir(package)
        open(os.path.join(package, "__init__.py"), "w").close()
        path = os.path.join(package, "clauses.py")
        with open(path, "w") as f:
            f.write("def f(x):\n")
            f.writelines(f"    if x == {i}:\n        raise ValueError({i})\n" for i in range(args.lines))
        print(f"{args.lines} clauses, {os.path.getsize(path) / 1e3:.0f} KB of source")
        for script in (CONTEXT, UPLOAD):
            subprocess.run([sys.executable, "-c", textwrap.dedent(script), path], check=True, cwd=root)


if __name__ == "__main__":
    main()
