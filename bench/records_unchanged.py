"""Whether the records of a tree of sources stay the same between two builds,
apart from the framework keys that decorator arguments and body calls fill
(routes, task options, raw SQL, training facts): those keys keep their
place but their values are masked.

    python3 bench/records_unchanged.py write HASHES [--root DIR ...]
    python3 bench/records_unchanged.py check HASHES [--root DIR ...]

`write` stores one digest per file; `check` compares against them and lists
the files whose masked record differs. The hash seed is fixed (the script
re-runs itself with PYTHONHASHSEED=0) so that sets in records repeat.
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import sysconfig

# The keys filled from decorator arguments and body calls, per info record.
FILLED = {
    "flask_info": ("http_methods", "route_path", "blueprint_name", "cache_timeout", "error_codes", "api_models",
                   "api_doc"),
    "fastapi_info": ("route_path", "router_name", "event_type", "exception_types", "middleware_type"),
    "sanic_info": ("route_path", "blueprint_name", "path_params", "listener_event", "exception_types",
                   "middleware_type", "http_methods", "uses_blueprint", "has_middleware"),
    "pyramid_info": ("route_name", "http_methods", "renderer", "permission", "context"),
    "django_info": ("http_methods", "template_name", "permission_classes", "authentication_classes",
                    "throttle_classes", "is_admin_view"),
    "job_info": ("task_options",),
    "database_info": ("sql_queries", "uses_raw_sql"),
    "tensorflow_info": ("uses_graph_mode", "training_operations"),
    "pytorch_info": ("uses_autograd", "training_operations"),
    "sklearn_info": ("uses_pipeline",),
    "transformers_info": ("uses_pipeline", "uses_trainer"),
}
MASK = "<filled>"


def mask(record):
    """The record with the filled keys' values masked, in place."""
    for fn in record.get("functions", {}).values():
        mask_info(fn)
    for cls in record.get("classes", {}).values():
        mask_info(cls)
    return record


def mask_info(record):
    for info_key, keys in FILLED.items():
        info = record.get(info_key)
        if isinstance(info, dict):
            for key in keys:
                if key in info:
                    info[key] = MASK


def sources(roots):
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__"))
            for name in sorted(filenames):
                if name.endswith(".py"):
                    yield os.path.join(dirpath, name)


def digests(roots):
    import ovra_python

    out = {}
    for path in sources(roots):
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except (UnicodeDecodeError, OSError):
            continue
        try:
            record = ovra_python.analyze_python_code(text, path)
        except Exception as e:  # a raised error is part of what must not change
            record = {"raised": type(e).__name__, "message": str(e)}
        out[path] = hashlib.sha256(repr(mask(record)).encode("utf-8", "surrogatepass")).hexdigest()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("write", "check"))
    parser.add_argument("hashes")
    parser.add_argument("--root", action="append", help="a tree of sources (default: the standard library)")
    args = parser.parse_args()
    if os.environ.get("PYTHONHASHSEED") != "0":
        env = dict(os.environ, PYTHONHASHSEED="0")
        sys.exit(subprocess.run([sys.executable, *sys.argv], env=env).returncode)
    roots = args.root or [sysconfig.get_paths()["stdlib"]]
    now = digests(roots)
    if args.mode == "write":
        with open(args.hashes, "w") as f:
            json.dump(now, f, indent=0, sort_keys=True)
        print(f"{len(now)} files hashed")
        return
    with open(args.hashes) as f:
        before = json.load(f)
    changed = sorted(p for p in before.keys() & now.keys() if before[p] != now[p])
    missing = sorted(before.keys() ^ now.keys())
    for p in changed:
        print(f"changed: {p}")
    for p in missing:
        print(f"only in one run: {p}")
    print(f"{len(before.keys() & now.keys())} files compared, {len(changed)} changed, {len(missing)} in one run only")
    sys.exit(1 if changed or missing else 0)


if __name__ == "__main__":
    main()
