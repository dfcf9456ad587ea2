"""Time to build one job payload against one `analyze_python_file` of the same file.

Generates a project of about 2,000 files in a temporary directory and takes a
method of one of its modules. Prints the best time of `analyze_python_file`,
of building the payload (everything before the upload, serialisation
included), their ratio, the time of the project walk on its own (finding the
root and describing the project, part of the payload), and the payload size
before and after zlib compression at level 6.

    python3 bench/payload_bench.py [--files N] [--repeat N]
"""
import argparse
import os
import tempfile
import zlib

import ovra_python
from timing import best_of
from ovra_analyze import _hooks, _native

MODULE = '''\
"""Orders and their repository."""
import datetime
import json
import logging
from dataclasses import dataclass, field
from typing import Dict, List, Optional

from .models import Order, Customer

log = logging.getLogger(__name__)
LIMIT: int = 100
RETRIES = 3


@dataclass
class Line:
    sku: str
    quantity: int = 1
    tags: List[str] = field(default_factory=list)


class Repository:
    """Stores orders."""

    def __init__(self, path: str, cache: Optional[Dict[str, Order]] = None) -> None:
        self.path = path
        self.cache = cache or {{}}

    def save(self, order: Order, lines: List[Line], when: Optional[datetime.datetime] = None) -> bool:
        """Saves an order.

        Args:
            order: the order.
            lines: its lines.
            when: the time.
        """
        if not lines:
            raise ValueError("no lines")
        total = 0
        for line in lines:
            if line.quantity <= 0:
                continue
            total += line.quantity
        try:
            with open(self.path, "a") as f:
                f.write(json.dumps({{"id": order.id, "total": total}}))
        except OSError as error:
            log.error("save failed: %s", error)
            return False
        self.cache[order.id] = order
        return True

    def load(self, order_id: str) -> Optional[Order]:
        return self.cache.get(order_id)

{functions}
'''

FUNCTION = '''\
def helper_{i}(customer: Customer, values: List[int]) -> Dict[str, int]:
    result = {{}}
    for index, value in enumerate(values):
        if value % 2 == 0 and index > {i}:
            result[str(index)] = value * {i}
        elif value < 0:
            result["negative"] = result.get("negative", 0) + 1
    return result

'''


def make_project(root, files):
    with open(os.path.join(root, "pyproject.toml"), "w") as f:
        f.write('[project]\nname = "shop"\n')
    made = 0
    package = 0
    while made < files:
        folder = os.path.join(root, "src", "shop", f"area{package // 20}", f"part{package}")
        os.makedirs(folder, exist_ok=True)
        for name in ("__init__.py", "models.py", "views.py", "tasks.py", "tests.py"):
            with open(os.path.join(folder, name), "w") as f:
                f.write("import os\n\n\ndef run():\n    return os.getcwd()\n")
            made += 1
        package += 1
    target = os.path.join(root, "src", "shop", "area0", "part0", "orders.py")
    with open(target, "w") as f:
        f.write(MODULE.format(functions="".join(FUNCTION.format(i=i) for i in range(40))))
    return target, made + 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as root:
        target, count = make_project(root, args.files)
        with open(target, encoding="utf-8") as f:
            lines = f.read().count("\n")
        analyse = best_of(args.repeat, lambda: ovra_python.analyze_python_file(target))
        payload = best_of(args.repeat, lambda: _hooks.job_payload(target, "save", {"model": "x"}, None, None))
        walk = best_of(args.repeat, lambda: _native.project_directory(target))
        machine = best_of(args.repeat, ovra_python.get_machine_info)
        text = _hooks.job_payload(target, "save", {"model": "x"}, None, None).encode()
        compressed = zlib.compress(text, 6)

    print(f"project: {count} files; target {lines} lines, method 'save'")
    print(f"analyze_python_file: {analyse * 1e3:8.2f} ms")
    print(f"payload build:       {payload * 1e3:8.2f} ms  ({payload / analyse:.2f}x one analysis)")
    print(f"  of which project walk: {walk * 1e3:8.2f} ms")
    print(f"  of which machine info: {machine * 1e3:8.2f} ms")
    print(f"payload without the walk: {(payload - walk) / analyse:.2f}x one analysis")
    print(f"payload size: {len(text):,} bytes, compressed {len(compressed):,} bytes "
          f"({len(compressed) / len(text):.1%})")


if __name__ == "__main__":
    main()
