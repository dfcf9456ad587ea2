"""How many patch strings of `analyze_test_context` intercept the call on real
code: the standard library's and the installed web frameworks' functions and
methods.

    python3 bench/patch_strings_bench.py [--group stdlib|frameworks|all] [--every N] [--failures N]

Each group runs in a process of its own. Every module of a group that imports
is imported; for each top-level function and each method of a top-level
class, every mock target that carries a patch string is applied with
`unittest.mock.patch` (with its `new` and `create`), its `configure` path is
set on the mock, and the callee is looked up as the body would look it up
(the module's globals and builtins, the method's own imports, `self` through
the class, private names mangled), without calling anything. A patch string
intercepts the call when that lookup ends on a mock. Prints, per group, the
patch strings tried, how many intercept, the share, and the failures by
binding, with a few examples.
"""
import argparse
import ast
import builtins
import collections
import contextlib
import importlib
import io
import json
import os
import re
import subprocess
import sys
import sysconfig
import warnings

DJANGO_APPS = ("contenttypes", "auth", "admin", "sessions", "messages", "staticfiles", "sites", "flatpages",
               "redirects", "sitemaps", "humanize", "admindocs", "syndication")

FRAMEWORKS = ("flask", "werkzeug", "django", "celery", "kombu", "fastapi", "starlette", "sanic", "pyramid")

# Modules that act when imported, or need a display or a console.
SKIPPED = ("antigravity", "this", "idlelib", "tkinter", "turtle", "turtledemo", "pydoc_data", "ensurepip",
           "lib2to3", "test", "tests", "__main__", "__phello__", "_pyrepl", "sanic.__main__", "django.conf.app_template",
           "django.conf.project_template")


def group_roots(group):
    if group == "stdlib":
        root = sysconfig.get_paths()["stdlib"]
        return [(root, "")]
    roots = []
    for name in FRAMEWORKS:
        try:
            spec = importlib.util.find_spec(name)
        except (ImportError, ValueError):
            spec = None
        if spec and spec.submodule_search_locations:
            package_dir = list(spec.submodule_search_locations)[0]
            roots.append((os.path.dirname(package_dir), name))
    return roots


def modules_of(root, package, every):
    """(module name, path) of the .py files under root (under root/package when given)."""
    found = []
    top = os.path.join(root, package) if package else root
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__", "dist-packages")
                             and "-" not in d and "." not in d)
        for name in sorted(filenames):
            if not name.endswith(".py"):
                continue
            rel = os.path.relpath(os.path.join(dirpath, name), root)[:-3].split(os.sep)
            if rel[-1] == "__init__":
                rel = rel[:-1]
            module = ".".join(rel)
            if (not rel or any(part in SKIPPED for part in rel) or module in SKIPPED
                    or not all(part.isidentifier() for part in rel)):
                continue
            found.append((module, os.path.join(dirpath, name)))
    return found[::every]


def functions_of(tree):
    """(name as analyze_test_context takes it, node, class name or None)."""
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            yield node.name, node, None
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    yield f"{node.name}.{item.name}", item, node.name


def mangled(name, class_name):
    stripped = (class_name or "").lstrip("_")
    if stripped and name.startswith("__") and not name.endswith("__"):
        return f"_{stripped}{name}"
    return name


def local_namespace(function, module):
    """The names the method's own import statements bind, each by the first
    statement that imports here (the branch the body takes)."""
    namespace = {}
    for node in ast.walk(function):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            code = compile(ast.Module(body=[node], type_ignores=[]), "<local import>", "exec")
            scope = {"__name__": module.__name__, "__package__": module.__package__, "__builtins__": builtins}
            try:
                exec(code, scope)
            except ImportError:
                continue
            for name, value in scope.items():
                if name not in ("__name__", "__package__", "__builtins__"):
                    namespace.setdefault(name, value)
    return namespace


def looked_up(target, module, function, class_name):
    """The object the body calls for this target."""
    root, *rest = target["expression"].split(".")
    if target["binding"] in ("self_method", "self_attr"):
        value = getattr(module, class_name)
    elif target["binding"] == "local_import":
        value = local_namespace(function, module)[root]
    elif root in vars(module):
        value = vars(module)[root]
    else:
        value = getattr(builtins, root)
    for part in rest:
        value = getattr(value, mangled(part, class_name))
    return value


def configure(patched, path):
    *parts, last = path.split(".")
    owner = patched
    for part in parts:
        owner = getattr(owner, part)
    setattr(owner, last, object())


class NotHere(Exception):
    """The target needs what this machine lacks: a module, a platform's attribute, a configured app."""


def missing_here(error, target):
    if isinstance(error, ImportError) or type(error).__name__ in ("ImproperlyConfigured", "AppRegistryNotReady"):
        return True
    message = str(error)
    # A submodule that does not import here, so its package lacks it.
    missing = re.match(r"module '([\w.]+)' has no attribute '(\w+)'$", message)
    if isinstance(error, AttributeError) and missing:
        try:
            importlib.import_module(f"{missing[1]}.{missing[2]}")
        except ImportError:
            return True
        except BaseException:  # noqa: BLE001 - any other failure is the finding
            return False
    # A module without the attribute (another platform's, another version's), unless a builtin.
    name = target["patch"].rsplit(".", 1)[-1]
    return (isinstance(error, AttributeError) and message.startswith("<module ")
            and "does not have the attribute" in message and not hasattr(builtins, name))


def try_target(target, module, function, class_name):
    """None when the patch intercepts the call, else why not; raises NotHere
    when this machine cannot tell."""
    from unittest import mock

    keywords = {}
    if target.get("new"):
        keywords["new"] = eval(target["new"], {"MagicMock": mock.MagicMock})
    if target.get("create"):
        keywords["create"] = True
    try:
        patcher = mock.patch(target["patch"], **keywords)
        patched = patcher.start()
    except BaseException as e:  # noqa: BLE001 - a failed patch is the finding
        if missing_here(e, target):
            raise NotHere from e
        return f"patch: {type(e).__name__}: {str(e)[:100]}"
    try:
        if target["configure"]:
            try:
                configure(patched, target["configure"])
            except BaseException as e:  # noqa: BLE001
                return f"configure: {type(e).__name__}: {str(e)[:100]}"
        try:
            callee = looked_up(target, module, function, class_name)
        except BaseException as e:  # noqa: BLE001
            if isinstance(e, ImportError):
                raise NotHere from e
            return f"lookup: {type(e).__name__}: {str(e)[:100]}"
        if not isinstance(callee, mock.NonCallableMock):
            return f"lookup: reaches {type(callee).__name__}, not the mock"
        return None
    finally:
        with contextlib.suppress(BaseException):
            patcher.stop()


def run_group(group, every, failures_shown):
    import ovra_python

    warnings.simplefilter("ignore")
    if group == "frameworks":
        with contextlib.suppress(Exception):
            import django
            from django.conf import settings
            settings.configure(INSTALLED_APPS=[f"django.contrib.{app}" for app in DJANGO_APPS])
            django.setup()
    tried = interceptions = 0
    failed = collections.defaultdict(list)
    imported = skipped = elsewhere = not_here = 0
    for root, package in group_roots(group):
        for name, path in modules_of(root, package, every):
            try:
                with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                    module = importlib.import_module(name)
                with open(path, encoding="utf-8") as f:
                    tree = ast.parse(f.read())
            except BaseException:  # noqa: BLE001 - modules that do not import here are left out
                skipped += 1
                continue
            if getattr(module, "__file__", None) != path:
                skipped += 1
                continue
            imported += 1
            for qualname, function, class_name in functions_of(tree):
                if class_name and not isinstance(vars(module).get(class_name), type):
                    continue
                record = ovra_python.analyze_test_context(path, qualname)
                if not record.get("success"):
                    continue
                if record["target"]["module"] != name:
                    # Placed in another module than the one it is (a directory without __init__.py).
                    elsewhere += sum(1 for t in record["mock_targets"] if t["patch"])
                    continue
                for target in record["mock_targets"]:
                    if not target["patch"]:
                        continue
                    try:
                        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                            why = try_target(target, module, function, class_name)
                    except NotHere:
                        not_here += 1
                        continue
                    tried += 1
                    if why is None:
                        interceptions += 1
                    else:
                        failed[target["binding"]].append((f"{name}:{qualname}", target["expression"],
                                                          target["patch"], target["configure"], why))
    print(json.dumps({"group": group, "modules": imported, "skipped": skipped, "tried": tried,
                      "elsewhere": elsewhere, "not_here": not_here,
                      "intercepted": interceptions,
                      "failures": {b: [len(f)] + f[:failures_shown] for b, f in sorted(failed.items())}}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--group", choices=("stdlib", "frameworks", "all"), default="all")
    parser.add_argument("--every", type=int, default=1)
    parser.add_argument("--failures", type=int, default=5, help="examples shown per binding")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_group(args.group, args.every, args.failures)
        return
    groups = ("stdlib", "frameworks") if args.group == "all" else (args.group,)
    for group in groups:
        out = subprocess.run([sys.executable, __file__, "--child", "--group", group, "--every", str(args.every),
                              "--failures", str(args.failures)],
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, check=False,
                             cwd=os.path.dirname(os.path.abspath(__file__)))
        lines = [line for line in out.stdout.splitlines() if line.startswith('{"group"')]
        if not lines:
            print(f"{group}: the run failed (exit {out.returncode})")
            continue
        result = json.loads(lines[-1])
        share = 100.0 * result["intercepted"] / max(result["tried"], 1)
        print(f"{group}: {result['modules']} modules ({result['skipped']} do not import here), "
              f"{result['tried']} patch strings, {result['intercepted']} intercept the call: {share:.2f}%")
        print(f"  not counted: {result['not_here']} need a module or attribute this machine lacks, "
              f"{result['elsewhere']} are of files placed in another module (a directory without __init__.py)")
        for binding, (count, *examples) in result["failures"].items():
            print(f"  {binding}: {count} fail")
            for where, expression, patch, configure_path, why in examples:
                print(f"    {where}  {expression}  patch={patch} configure={configure_path}  {why}")


if __name__ == "__main__":
    main()
