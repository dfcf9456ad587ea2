"""Drafted tests: the test contexts of a module's functions and methods made
into a pytest module that runs, without running the code analysed.

`draft_module(contexts)` is pure: it reads no files and runs no code; it
renders what the contexts say. `gather(path, names)` collects the contexts of
one source file (with each target's signature) for it."""
import ast
import builtins
import itertools
import keyword
import operator
import re

import ovra_python
from ovra_analyze import _native

# Side-effect categories a draft patches, in the order the header names them.
SIDE_EFFECTS = ("network", "filesystem_read", "filesystem_write", "subprocess", "database", "email", "sleep")
# What running at import time makes a draft skip its module: nothing can be
# patched before the import runs it.
IMPORT_SKIPS = ("network", "filesystem_write", "subprocess", "database", "email", "sleep")
# The value an environment variable the code requires is set to.
ENVIRONMENT_VALUE = "1"

# An argument's value by its annotation: (base name, value text). Optional
# and `X | None` give None first.
ANNOTATION_VALUES = (
    ("int", "0"), ("float", "0.0"), ("complex", "0j"), ("str", '""'), ("bool", "False"), ("bytes", 'b""'),
    ("bytearray", "bytearray()"), ("list", "[]"), ("List", "[]"), ("Sequence", "[]"), ("Iterable", "[]"),
    ("Collection", "[]"), ("MutableSequence", "[]"), ("dict", "{}"), ("Dict", "{}"), ("Mapping", "{}"),
    ("MutableMapping", "{}"), ("set", "set()"), ("Set", "set()"), ("frozenset", "frozenset()"),
    ("FrozenSet", "frozenset()"), ("AbstractSet", "set()"), ("tuple", "()"), ("Tuple", "()"), ("None", "None"),
    ("Any", "None"), ("object", "None"),
)
ANNOTATION_VALUE = dict(ANNOTATION_VALUES)

# The fixed value a clock or random source returns, by the last component of
# what is called: (name, value text, the import it needs).
FIXED_VALUES = (
    ("now", "datetime.datetime(2024, 1, 1, 12, 0)", "import datetime"),
    ("utcnow", "datetime.datetime(2024, 1, 1, 12, 0)", "import datetime"),
    ("today", "datetime.date(2024, 1, 1)", "import datetime"),
    ("time", "1704110400.0", None),
    ("time_ns", "1704110400000000000", None),
    ("monotonic", "1000.0", None),
    ("monotonic_ns", "1000000000000", None),
    ("perf_counter", "1000.0", None),
    ("perf_counter_ns", "1000000000000", None),
    ("random", "0.5", None),
    ("uniform", "0.5", None),
    ("randint", "1", None),
    ("randrange", "1", None),
    ("getrandbits", "1", None),
    ("uuid1", "uuid.UUID(int=1)", "import uuid"),
    ("uuid4", "uuid.UUID(int=1)", "import uuid"),
    ("token_hex", '"00"', None),
    ("token_urlsafe", '"AA"', None),
    ("urandom", 'b"\\x00"', None),
)
FIXED_VALUE = {name: (value, needs) for name, value, needs in FIXED_VALUES}

# A path parameter's value in a request, by its converter.
PATH_VALUES = (("int", "1"), ("float", "1.5"), ("path", "a/b"), ("uuid", "00000000-0000-0000-0000-000000000001"))
PATH_VALUE = dict(PATH_VALUES)
PATH_DEFAULT = "1"  # matches a plain segment, and an int annotation behind it
PATH_PARAMETER = re.compile(r"<(?:(\w+)(?:\([^)]*\))?:)?(\w+)>|\{(\w+)(?::(\w+))?\}")

# The request a client makes, by framework: (framework, call text with
# {method} and {path}).
REQUESTS = (
    ("flask", "client.open({path}, method={method})"),
    ("fastapi", "client.request({method}, {path})"),
)
REQUEST = dict(REQUESTS)

COMPARE = {
    ast.Eq: operator.eq, ast.NotEq: operator.ne, ast.Lt: operator.lt, ast.LtE: operator.le, ast.Gt: operator.gt,
    ast.GtE: operator.ge, ast.Is: operator.is_, ast.IsNot: operator.is_not,
    ast.In: lambda a, b: a in b, ast.NotIn: lambda a, b: a not in b,
}
SYMBOL = {ast.Eq: "==", ast.NotEq: "!=", ast.Lt: "<", ast.LtE: "<=", ast.Gt: ">", ast.GtE: ">="}
MAX_CASES = 4096  # assignments tried for one guard
MAX_SIZE = 1000
# The values tried for a name tested for its truth.
TRUTH = ("", "0", 0, 1, None)  # the longest value made for a probe of len()


# ---------------------------------------------------------------- gathering


def test_contexts(path, names):
    """The test context of each of `names` (qualified) in the file at `path`,
    the project around it read once for all of them (and, inside
    `contexts.one_index()`, once for the files of a project)."""
    from ovra_analyze import contexts

    if contexts.sharing():
        every = contexts.result(path)
        if not contexts.failed(every) and all(name in every for name in names):
            return {name: every[name] for name in names}
    return ovra_python.analyze_test_contexts(path, list(names))


def public(name):
    return not any(part.startswith("_") for part in name.split("."))


def chosen_names(path, wanted=None):
    """The qualified names of the file's public functions and methods, or of
    those `wanted` names ("name" or "Class.name") the file defines."""
    names = _native.qualified_method_names(path)
    if not wanted:
        return [name for name in names if public(name)]
    return [name for name in names if name in wanted or name.rpartition(".")[2] in wanted]


def signatures(record):
    """Each function's and method's signature, by qualified name, from a
    module record: how it is called, its parameters in order (each saying
    whether the body assigns it anew), and for a method the attributes its
    class sets (name to literal value, or None)."""
    found = {}
    classes = set(record.get("classes") or ())
    for name, function in (record.get("functions") or {}).items():
        found[name] = {"call": "function", **shape(function),
                       "parameters": parameters_of(function), "classes": sorted(classes)}
    for class_name, cls in (record.get("classes") or {}).items():
        methods = cls.get("methods") or {}
        # an abstract class cannot be made with __new__: a spec'd mock stands in for self
        abstract = any("abstractmethod" in (m.get("decorators") or ()) for m in methods.values()) \
            or bool((cls.get("inheritance_analysis") or {}).get("has_protocol_bases"))
        attributes = {}
        for kind in ("class_attributes", "instance_attributes"):
            for attribute, entry in (cls.get(kind) or {}).items():
                attributes[attribute] = entry.get("value") if isinstance(entry, dict) else None
        for name, method in methods.items():
            call = "property" if method.get("is_property") else method.get("method_type") or "instance"
            found[f"{class_name}.{name}"] = {
                "call": call, **shape(method), "abstract": abstract,
                "parameters": parameters_of(method), "attributes": attributes,
                "classes": sorted(classes)}
    return found


def shape(function):
    """What a function record tells about calling it and its body: a
    generator, a context manager made of one, and whether the body branches
    (`if`, loops, `try`, `match`), so that a call may not reach each of its
    calls."""
    decorators = [str(d.get("name") if isinstance(d, dict) else d) for d in function.get("decorators") or ()]
    return {"generator": bool(function.get("has_yield")),
            "context_manager": any(d.rpartition(".")[2] == "contextmanager" for d in decorators),
            "branches": any((function.get("control_flow") or {}).values())}


def parameters_of(function):
    """A function record's parameters in call order: name, kind, whether a
    default is given, the annotation text, and whether the body assigns the
    name anew (so that a guard on it may not read the value passed)."""
    order = {"positional_only": 0, "regular": 1, None: 1, "vararg": 2, "keyword_only": 3, "kwarg": 4}
    parameters = function.get("parameters") or {}
    assigned = function.get("local_variables") or {}
    listed = sorted(parameters.values(), key=lambda p: (order.get(p.get("kind"), 1), p.get("position") or 0))
    return [{"name": p.get("name"), "kind": p.get("kind") or "regular", "has_default": bool(p.get("has_default")),
             "annotation": p.get("type"), "reassigned": p.get("name") in assigned} for p in listed]


def gather(path, wanted=None):
    """The contexts `draft_module` takes for the file at `path`: by qualified
    name, each with its "signature". None when the file cannot be read or
    parsed (the record's error is then in the second item)."""
    record = _native.analyze_python_file(path)
    if not record.get("success"):
        return None, record.get("error")
    contexts = test_contexts(path, chosen_names(path, wanted))
    known = signatures(record)
    for name, context in contexts.items():
        if name in known and isinstance(context, dict):
            context["signature"] = known[name]
    return contexts, None


# ------------------------------------------------------------------ guards


class Unknown(Exception):
    """A guard the parameter values alone do not decide."""


def boundary_values(boundaries):
    """(expression, operator) to the value a boundary names."""
    return {(b.get("expression"), b.get("operator")): b.get("value") for b in boundaries if isinstance(b, dict)}


def evaluate(node, values, bounds):
    """The value of a guard expression for the parameter `values`."""
    if isinstance(node, ast.Expression):
        return evaluate(node.body, values, bounds)
    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, ast.Name):
        if node.id in values:
            return values[node.id]
        raise Unknown(node.id)
    if isinstance(node, ast.BoolOp):
        deciding = isinstance(node.op, ast.Or)  # the value that ends the operation
        unknown = None
        for value in node.values:
            try:
                if bool(evaluate(value, values, bounds)) == deciding:
                    return deciding
            except Unknown as error:
                unknown = error
        if unknown is not None:
            raise unknown
        return not deciding
    if isinstance(node, ast.UnaryOp):
        value = evaluate(node.operand, values, bounds)
        if isinstance(node.op, ast.Not):
            return not value
        if isinstance(node.op, ast.USub):
            return -value
        raise Unknown("operator")
    if isinstance(node, (ast.Tuple, ast.List, ast.Set)):
        return [evaluate(e, values, bounds) for e in node.elts]
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == "len" \
            and len(node.args) == 1 and not node.keywords:
        return len(evaluate(node.args[0], values, bounds))
    if isinstance(node, ast.Compare):
        left = evaluate(node.left, values, bounds)
        left_node = node.left
        for op, right_node in zip(node.ops, node.comparators):
            try:
                right = evaluate(right_node, values, bounds)
            except Unknown:
                key = (ast.unparse(left_node), SYMBOL.get(type(op)))
                if key not in bounds:
                    raise
                right = bounds[key]
            try:
                if not COMPARE[type(op)](left, right):
                    return False
            except TypeError:
                raise Unknown("types") from None
            left, left_node = right, right_node
        return True
    raise Unknown(type(node).__name__)


def parsed_test(text):
    """A guard test's text as an expression tree, None when it is empty or
    does not parse."""
    try:
        return ast.parse(text or "", mode="eval")
    except (SyntaxError, ValueError):
        return None


def guard_fires(guard, values, bounds):
    """Whether every test of `guard` comes out as it must for the raise."""
    for entry in guard:
        holds = entry.get("holds")
        if holds is None:
            raise Unknown("guard cut short")
        tree = parsed_test(entry.get("test"))
        if tree is None:
            raise Unknown("test")
        if bool(evaluate(tree, values, bounds)) != holds:
            return False
    return True


def names_in(guard):
    found = []
    for entry in guard:
        tree = parsed_test(entry.get("test"))
        if tree is None:
            continue
        for node in ast.walk(tree):
            if isinstance(node, ast.Name) and node.id not in found:
                found.append(node.id)
    return found


def guard_constants(guard):
    """For each name compared in the guard, the constants it is compared with."""
    found = {}
    for entry in guard:
        tree = parsed_test(entry.get("test"))
        if tree is None:
            continue
        for node in ast.walk(tree):
            tested = node.values if isinstance(node, ast.BoolOp) else [node.operand] \
                if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not) else [node] if node is tree.body else []
            for value in tested:
                if isinstance(value, ast.Name):  # tested for its truth: an empty and a full value
                    found.setdefault(value.id, []).extend(TRUTH)
            if not isinstance(node, ast.Compare) or len(node.ops) != 1:
                continue
            sides = (node.left, node.comparators[0])
            for side, other in (sides, sides[::-1]):
                if isinstance(side, ast.Name):
                    try:
                        value = ast.literal_eval(other)
                    except (ValueError, SyntaxError, TypeError):
                        continue
                    items = list(value) if isinstance(value, (tuple, list, set, frozenset)) \
                        and isinstance(node.ops[0], (ast.In, ast.NotIn)) else [value]
                    found.setdefault(side.id, []).extend(items)
    return found


# ------------------------------------------------------------------ values


def annotation_value(annotation, classes):
    """The text of a plain value for a parameter annotated `annotation`, and
    the class it needs a spec of (or None). For a union, the first member
    with a plain value."""
    if not annotation:
        return None, None
    text = annotation.strip().strip("'\"")
    if text.startswith(("Optional[", "typing.Optional[", "t.Optional[")) \
            or "None" in union_members(text):
        return "None", None
    members = union_members(text)
    if len(members) > 1:
        found = [annotation_value(member, classes) for member in members]
        return next((value for value in found if value[0] is not None and value[1] is None),
                    next((value for value in found if value[0] is not None), (None, None)))
    base = text.split("[", 1)[0].rpartition(".")[2].strip()
    if base in ANNOTATION_VALUE:
        return ANNOTATION_VALUE[base], None
    if base in classes:
        return f"mock.MagicMock(spec={base})", base
    return None, None


def union_members(text):
    """The members of a union annotation (`A | B` or `Union[A, B]`), split at
    the top level; the text alone when it is none."""
    found = re.fullmatch(r"(?:typing\.|t\.)?Union\[(.*)\]", text, re.S)
    inner, separator = (found.group(1), ",") if found else (text, "|")
    members, depth, start = [], 0, 0
    for index, char in enumerate(inner):
        depth += char == "["
        depth -= char == "]"
        if char == separator and depth == 0:
            members.append(inner[start:index].strip())
            start = index + 1
    members.append(inner[start:].strip())
    return members


class Argument:
    """One parameter of a call: its name, how it is passed, and its values:
    `text` the plain value (None: left to its default), `candidates` the
    Python values worth trying."""

    def __init__(self, parameter, classes):
        self.name = parameter["name"]
        self.kind = parameter["kind"]
        self.has_default = parameter["has_default"]
        self.text, self.spec = annotation_value(parameter.get("annotation"), classes)
        # annotated with a type no plain value or spec stands for: a bare mock would not pass for it
        self.unmet = bool(parameter.get("annotation")) and self.text is None
        # assigned anew in the body: what a guard reads is not what was passed
        self.reassigned = bool(parameter.get("reassigned"))
        self.candidates = []

    def plain(self):
        if self.has_default:
            return None
        return self.text if self.text is not None else "mock.MagicMock()"


def sized(plain, size):
    """A value of `size` items, of the kind the plain value text shows."""
    if plain == '""':
        return "0" * size  # digits read as a number too
    if plain == 'b""':
        return b"0" * size
    return [0] * size


def literal(value):
    return repr(value)


# ----------------------------------------------------------------- naming


def snake(text):
    text = re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", text.replace(".", "_"))
    text = re.sub(r"\W+", "_", text).strip("_").lower()
    return text or "target"


def identifier(text):
    name = snake(text)
    if name[0].isdigit() or keyword.iskeyword(name):
        name = "_" + name
    return name


class Names:
    """Unique names within one drafted module."""

    def __init__(self):
        self.used = set()

    def __call__(self, wanted):
        name = wanted
        for n in itertools.count(2):
            if name not in self.used:
                break
            name = f"{wanted}_{n}"
        self.used.add(name)
        return name


# --------------------------------------------------------------- drafting


class Module:
    """The drafted module being written: its imports, fixtures, tests and header."""

    def __init__(self):
        self.stdlib = set()
        self.third_party = set()
        self.project = []
        self.environment = {}
        self.skip = None
        self.blocks = []
        self.claims = []
        self.left_out = []
        self.untested = []  # targets with no guard or probe to test a call by
        self.names = Names()
        self.instances = {}
        self.instance_attributes = {}
        self.unbound = {}  # by class: self is a spec'd mock, the method called on the class
        self.isolation = {}
        self.clients = {}

    def project_import(self, line):
        if line not in self.project:
            self.project.append(line)


def draft_module(contexts):
    """The text of a pytest module testing the targets whose test contexts
    `contexts` holds (qualified name to context, of one source module, as
    `analyze_test_contexts` returns them; a context's optional "signature"
    tells how the target is called)."""
    module = Module()
    source = None
    for qualname, context in contexts.items():
        if not isinstance(context, dict) or not context.get("success"):
            error = context.get("error") if isinstance(context, dict) else None
            module.left_out.append(f"{qualname}: no test context ({error or 'none given'})")
            continue
        target = context.get("target") or {}
        source = source or target.get("module")
        draft_target(module, qualname, context)
    return render(module, source)


def draft_target(module, qualname, context):
    target = context.get("target") or {}
    imports = [line for line in target.get("imports") or () if isinstance(line, str)]
    import_time(module, context)
    if not imports:
        name = module.names(f"test_{identifier(qualname)}_imports")
        reason = f"{qualname} cannot be imported: no import line reaches it"
        module.blocks.append(f"@pytest.mark.skip(reason={reason!r})\ndef {name}():\n    pass\n")
        module.left_out.append(reason)
        return
    for line in imports:
        module.project_import(line)
    signature = context.get("signature")
    isolated = isolation(module, qualname, context)
    call = Caller(module, qualname, context, signature) if signature is not None else None
    routes = [r for r in context.get("routes") or () if isinstance(r, dict)]
    drafted_route = False
    for route in routes:
        drafted_route |= route_test(module, qualname, context, route, isolated, call)
    if call is None:
        module.left_out.append(f"{qualname}: no signature among its facts, so it is not called directly")
        return
    raise_tests(module, qualname, context, call, isolated)
    if routes:
        if not drafted_route:
            module.left_out.append(f"{qualname}: a route handler whose routes could not be requested; "
                                   "no plain call drafted (it may need the application's context)")
        return
    bounds_test(module, qualname, context, call, isolated)


def import_time(module, context):
    effects = context.get("import_time_effects") or {}
    for entry in effects.get("environment") or ():
        if isinstance(entry, dict) and entry.get("required") and entry.get("name"):
            module.environment.setdefault(entry["name"], ENVIRONMENT_VALUE)
    running = [f"{kind}: {', '.join(map(str, effects[kind]))}" for kind in IMPORT_SKIPS if effects.get(kind)]
    if running and module.skip is None:
        module.skip = ("importing the module runs what cannot be patched before the import ("
                       + "; ".join(running) + ")")


class Patch:
    def __init__(self, target, name):
        self.target = target
        self.name = name
        self.new = None
        self.create = False
        self.configure = []
        self.lines = []
        self.category = None


def isolation(module, qualname, context):
    """The fixture that patches the target's side effects and sources of
    nondeterminism and sets the environment it requires; its name, or None."""
    patches = {}
    names = Names()

    def add(target, entry):
        patch = patches.get(target)
        if patch is None:
            patch = patches[target] = Patch(target, names(identifier(target.rpartition(".")[2] or target) + "_mock"))
        if entry.get("new") is not None:
            patch.new = str(entry["new"])
        if entry.get("create"):
            patch.create = True
        return patch

    clocks = {}
    for entry in context.get("nondeterminism") or ():
        if isinstance(entry, dict) and entry.get("patch"):
            clocks.setdefault(entry["patch"], []).append(entry)
    for entry in context.get("mock_targets") or ():
        if not isinstance(entry, dict):
            continue
        target = entry.get("patch")
        category = entry.get("category")
        if not target:
            if entry.get("binding") == "self_attr" and entry.get("inject") == "unknown":
                module.left_out.append(f"{qualname}: {entry.get('expression')} (line {entry.get('line')}) is an "
                                       "attribute whose injection is unknown: a MagicMock on the instance stands in")
            elif entry.get("binding") in ("unknown", "conditional"):
                module.left_out.append(f"{qualname}: {entry.get('expression')} (line {entry.get('line')}) has no "
                                       "place to patch (its name's binding is unknown): not patched")
            continue
        if category not in SIDE_EFFECTS and target not in clocks:
            continue
        patch = add(target, entry)
        patch.category = patch.category or category
        patch.lines.append(entry.get("line"))
        last = str(entry.get("resolved") or entry.get("expression") or "").rpartition(".")[2]
        if target in clocks and last in FIXED_VALUE:
            value, needs = FIXED_VALUE[last]
            if needs:
                module.stdlib.add(needs)
            where = entry.get("configure") or "return_value"
            line = f"{{name}}.{where} = {value}"
            if line not in patch.configure:
                patch.configure.append(line)
        elif last == "open" and patch.new is None and category and category.startswith("filesystem"):
            patch.new = 'mock.mock_open(read_data="")'
    for target, entries in clocks.items():
        if target not in patches:
            patch = add(target, entries[0])
            patch.lines.append(entries[0].get("line"))
            patch.category = entries[0].get("kind")
    environment = [e["name"] for e in (context.get("side_effects") or {}).get("environment") or ()
                   if isinstance(e, dict) and e.get("required") and e.get("name")]
    if not patches and not environment:
        return None
    name = module.names(f"{identifier(qualname)}_isolated")
    what = ", ".join(p.target for p in patches.values())
    doc = []
    if what:
        doc.append(f"{what} patched")
    if environment:
        doc.append(f"{', '.join(environment)} set")
    lines = ["@pytest.fixture", f"def {name}({'monkeypatch' if environment else ''}):",
             f'    """{"; ".join(doc)}."""']
    for variable in environment:
        lines.append(f"    monkeypatch.setenv({variable!r}, {ENVIRONMENT_VALUE!r})")
    if patches:
        module.stdlib.add("from unittest import mock")
        module.stdlib.add("import types")
        managers = []
        for patch in patches.values():
            arguments = [repr(patch.target)]
            if patch.new is not None:
                arguments.append(f"new={mock_text(patch.new)}")
            if patch.create:
                arguments.append("create=True")
            managers.append(f"mock.patch({', '.join(arguments)}) as {patch.name}")
        if len(managers) == 1:
            lines.append(f"    with {managers[0]}:")
        else:
            lines += ["    with ("] + [f"        {m}," for m in managers] + ["    ):"]
        for patch in patches.values():
            for line in patch.configure:
                lines.append("        " + line.format(name=patch.name))
        fields = ", ".join(f"{p.name}={p.name}" for p in patches.values())
        lines.append(f"        yield types.SimpleNamespace({fields})")
    else:
        lines.append("    return types.SimpleNamespace()")
        module.stdlib.add("import types")
    module.blocks.append(("fixture", name, "\n".join(lines) + "\n"))
    module.isolation[name] = patches
    return name


def mock_text(text):
    """A replacement object's text, its mock names reached through `mock.`."""
    return re.sub(r"(?<![\w.])(MagicMock|AsyncMock|Mock|NonCallableMock|PropertyMock|mock_open|sentinel|DEFAULT)\b",
                  r"mock.\1", text)


class Caller:
    """How one target is called: the arguments it takes and the text of a call."""

    def __init__(self, module, qualname, context, signature):
        self.module = module
        self.qualname = qualname
        target = context.get("target") or {}
        self.is_async = bool(target.get("is_async"))
        self.generator = bool(signature.get("generator"))
        self.context_manager = self.generator and bool(signature.get("context_manager"))
        self.branches = signature.get("branches", True)
        self.line = target.get("line")
        self.kind = signature.get("call") or "function"
        classes = set(signature.get("classes") or ())
        parameters = list(signature.get("parameters") or ())
        self.owner, _, self.attribute = qualname.rpartition(".")
        self.unbound = bool(signature.get("abstract"))
        self.instance = None
        if self.kind in ("instance", "property"):
            if not self.owner:
                self.kind = "function"
            else:
                self.instance = instance_fixture(module, self.owner, context, signature)
        if self.kind == "class" and parameters and parameters[0]["name"] == "cls":
            parameters = parameters[1:]
        if self.kind == "instance" and parameters and parameters[0]["name"] == "self":
            parameters = parameters[1:]
        self.arguments = [Argument(p, classes) for p in parameters if p["kind"] not in ("vararg", "kwarg")]
        for argument in self.arguments:
            if argument.spec:
                module.stdlib.add("from unittest import mock")
                self.need_class(context, argument.spec)
            elif argument.plain() == "mock.MagicMock()":
                module.stdlib.add("from unittest import mock")
        bounds = (context.get("input_values") or {}).get("boundaries") or ()
        for argument in self.arguments:
            for b in bounds:
                if not isinstance(b, dict):
                    continue
                probes = b.get("probes") or ()
                if b.get("expression") == f"len({argument.name})":
                    probes = [sized(argument.text, p) for p in probes if isinstance(p, int) and 0 <= p <= MAX_SIZE]
                elif b.get("expression") != argument.name:
                    continue
                argument.candidates += [p for p in probes if p not in argument.candidates]
        order_at_boundary(self, bounds)

    def need_class(self, context, name):
        module_name = (context.get("target") or {}).get("module")
        if module_name:
            self.module.project_import(f"from {module_name} import {name}")

    def values(self):
        """The plain value text of each argument passed (None: its default)."""
        return {a.name: a.plain() for a in self.arguments}

    def text(self, values):
        """The call with `values` (name to text) for its arguments."""
        passed = []
        for argument in self.arguments:
            value = values.get(argument.name)
            if value is None:
                continue
            if argument.kind == "positional_only":
                passed.append(value)
            else:
                passed.append(f"{argument.name}={value}")
        arguments = ", ".join(passed)
        if self.kind == "property" and self.unbound:
            call = f"{self.qualname}.fget({self.instance})"
        elif self.kind == "property":
            call = f"{self.instance}.{self.attribute}"
        elif self.kind == "instance" and self.unbound:
            call = f"{self.qualname}({', '.join(filter(None, [self.instance, arguments]))})"
        elif self.kind == "instance":
            call = f"{self.instance}.{self.attribute}({arguments})"
        else:
            call = f"{self.qualname}({arguments})"
        if self.is_async:
            self.module.stdlib.add("import asyncio")
            call = f"asyncio.run({call})"
        elif self.context_manager:  # entered: it runs to its yield
            call = f"{call}.__enter__()"
        elif self.generator:
            call = f"list({call})"
        return call

    def unknown(self, values):
        """The arguments passed as a bare MagicMock among `values`."""
        return [name for name, text in values.items() if text == "mock.MagicMock()"]

    def fixtures(self, isolated):
        return [name for name in (isolated, self.instance) if name]


def instance_fixture(module, owner, context, signature):
    """The fixture giving an `owner` made without running its __init__, the
    attributes its methods reach set."""
    name = module.instances.get(owner)
    attributes = dict(signature.get("attributes") or {})
    for entry in context.get("mock_targets") or ():
        if isinstance(entry, dict) and entry.get("binding") == "self_attr":
            parts = str(entry.get("expression") or "").split(".")
            if len(parts) > 2 and parts[0] == "self":
                attributes[parts[1]] = None
    if name is not None:
        module.instance_attributes[owner].update({k: v for k, v in attributes.items()
                                                  if k not in module.instance_attributes[owner]})
        return name
    name = module.names(identifier(owner) + ("_self" if signature.get("abstract") else "_instance"))
    module.instances[owner] = name
    module.unbound[owner] = bool(signature.get("abstract"))
    module.instance_attributes[owner] = attributes
    module.stdlib.add("from unittest import mock")
    module.blocks.append(("instance", name, owner))
    return name


def render_instance(module, owner, name):
    attributes = module.instance_attributes[owner]
    lines = ["@pytest.fixture", f"def {name}():"]
    if module.unbound[owner]:
        lines += [f'    """A MagicMock(spec={owner}) as self for calls on the class ({owner} is abstract): the',
                  '    attributes its class sets hold their literal values, the others are MagicMocks."""',
                  f"    instance = mock.MagicMock(spec={owner})"]
    else:
        lines += [f'    """An instance of {owner} made without running its __init__: the attributes its',
                  '    class sets hold their literal values, the others are MagicMocks."""',
                  f"    instance = {owner}.__new__({owner})"]
    for attribute, value in attributes.items():
        if not attribute.isidentifier() or keyword.iskeyword(attribute) or attribute.startswith("__"):
            continue
        text = literal(value) if value is not None and simple_literal(value) else "mock.MagicMock()"
        lines.append(f"    instance.{attribute} = {text}")
    lines.append("    return instance")
    return "\n".join(lines) + "\n"


def simple_literal(value):
    try:
        return ast.literal_eval(repr(value)) == value
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        return False


def exception_name(module, context, exception):
    """The class pytest.raises names: a builtin, or a class of the target's
    own module; else Exception."""
    if not isinstance(exception, str):
        return "Exception"
    if "." not in exception and isinstance(getattr(builtins, exception, None), type) \
            and issubclass(getattr(builtins, exception), BaseException):
        return exception
    where, _, name = exception.rpartition(".")
    if where and where == (context.get("target") or {}).get("module") and name.isidentifier():
        module.project_import(f"from {where} import {name}")
        return name
    return "Exception"


def search(call, guard, bounds, wanted, others, plain_first=False):
    """Parameter values (name to Python value) under which `guard` comes out
    as `wanted` (True: it fires), while none of the `others` fires; values
    at a boundary first. None when there are none; Unknown when the guards
    are not decided by parameter values."""
    arguments = {a.name: a for a in call.arguments}
    variables = [n for n in names_in(guard or ()) if n in arguments]
    for other in others:
        variables += [n for n in names_in(other) if n in arguments and n not in variables]
    constants = {}
    for g in [guard or (), *others]:
        for name, values in guard_constants(g).items():
            constants.setdefault(name, []).extend(values)
    pools = []
    for name in variables:
        argument = arguments[name]
        if argument.reassigned and not any(filled_when_none(name, g) for g in [guard or (), *others]):
            raise Unknown(name)
        pool = []
        kind = plain_type(argument.plain())
        for value in argument.candidates + constants.get(name, []):
            if kind is not None and value is not None and not isinstance(value, kind):
                continue
            if all(value is not v and (type(value) is not type(v) or value != v) for v in pool):
                pool.append(value)
        plain = argument.plain()
        if plain is not None:
            try:
                value = ast.literal_eval(plain)
            except (ValueError, SyntaxError):
                value = None
            else:
                if plain_first:
                    pool = [value] + [v for v in pool if type(value) is not type(v) or value != v]
                elif all(type(value) is not type(v) or value != v for v in pool):
                    pool.append(value)
        if pool and all(isinstance(v, str) for v in pool if v is not None) and any(v is not None for v in pool):
            pool.append(next(f"x{n}" for n in itertools.count() if f"x{n}" not in pool))  # none of its constants
        if not pool:
            raise Unknown(name)
        pools.append(pool)
    for combination in itertools.islice(itertools.product(*pools), MAX_CASES):
        values = dict(zip(variables, combination))
        try:
            if guard is not None and guard_fires(guard, values, bounds) != wanted:
                continue
            if any(guard_fires(other, values, bounds) for other in others):
                continue
        except Unknown:
            continue
        return values
    return None


def plain_type(text):
    """The type of a plain value text, or None when it says none (a mock, a default)."""
    if text is None or text == "None":
        return None
    try:
        value = ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return None
    return (int, float) if type(value) in (int, float) else type(value)


def order_at_boundary(call, bounds_list):
    """Probes at a boundary's own value first, then by their distance to it."""
    for argument in call.arguments:
        at = [b.get("value") for b in bounds_list if isinstance(b, dict) and b.get("expression") == argument.name]

        def distance(value, at=at):
            try:
                return min(abs(value - a) for a in at) if at else 0
            except TypeError:
                return 0
        argument.candidates.sort(key=distance)


def escaping(raises):
    return [r for r in raises if isinstance(r, dict) and r.get("propagates") is not False]


def raise_tests(module, qualname, context, call, isolated):
    raises = escaping(context.get("raises") or ())
    bounds_list = (context.get("input_values") or {}).get("boundaries") or ()
    bounds = boundary_values(bounds_list)
    for entry in raises:
        line = entry.get("line")
        exception = entry.get("exception")
        why = None
        if exception is None:
            why = "what it raises is no class"
        elif isinstance(exception, list):
            why = "a re-raise of a caught exception"
        elif entry.get("in_handler_for"):
            why = "raised in an exception handler"
        guard = [g for g in entry.get("guard") or () if isinstance(g, dict)]
        values = None
        if why is None:
            if not guard:
                why = "no guard: it is raised on every path, or its path is not known"
            else:
                reassigned = [a.name for a in call.arguments if a.reassigned and a.name in names_in(guard)
                              and not filled_when_none(a.name, guard)]
                try:
                    values = search(call, guard, bounds, True, unlisted_tests(guard, bounds_list))
                except Unknown:
                    values = None
                unknown = call.unknown(dict(call.values(), **{k: literal(v) for k, v in (values or {}).items()}))
                before = sorted({m.get("line") for m in context.get("mock_targets") or () if isinstance(m, dict)
                                 and isinstance(m.get("line"), int) and (call.line or 0) <= m["line"] < (line or 0)})
                if reassigned:
                    why = f"its guard reads {', '.join(reassigned)}, which the body assigns anew"
                elif values is None:
                    why = "its guard is not satisfied by parameter values alone"
                elif unknown and before:
                    why = (f"no value is known for {', '.join(unknown)}, and the body calls what may use "
                           f"{'it' if len(unknown) == 1 else 'them'} before the raise (line {before[0]})")
        if why is not None:
            module.left_out.append(f"{qualname}: the raise at line {line} is not drafted: {why}")
            continue
        name_class = exception_name(module, context, exception)
        short = exception.rpartition(".")[2]
        name = module.names(f"test_{identifier(qualname)}_raises_{identifier(short)}")
        texts = call.values()
        texts.update({k: literal(v) for k, v in values.items()})
        match = entry.get("match")
        matching = f", match={raw(match)}" if isinstance(match, str) and match else ""
        lines = [f"def {name}({', '.join(call.fixtures(isolated))}):",
                 f"    with pytest.raises({name_class}{matching}):",
                 f"        {call.text(texts)}"]
        module.blocks.append("\n".join(lines) + "\n")
        module.claims.append(f"{name}: with {describe(values)}, it reaches the raise of {short} at line {line}")


def filled_when_none(name, guard):
    """Whether the guard says `name` is not None: the path that passes a
    default in for a None (`if name is None: name = ...`) is not taken."""
    return any((g.get("test"), g.get("holds")) in ((f"{name} is None", False), (f"{name} is not None", True))
               for g in guard)


def unlisted_tests(guard, bounds_list):
    """The equality tests at the boundaries that the guard does not list, each
    as a guard that must not fire: a raise after a chain of `if`/`elif`
    branches that return is reached only when none of them holds."""
    listed = {ast.unparse(tree) if (tree := parsed_test(g.get("test"))) is not None else None for g in guard}
    tests = []
    for b in bounds_list:
        if not isinstance(b, dict) or b.get("operator") != "==" or not simple_literal(b.get("value")):
            continue
        test = f"{b.get('expression')} == {literal(b.get('value'))}"
        if safe_parse(test) and test not in listed and f"{b.get('expression')} != {literal(b.get('value'))}" \
                not in listed:
            tests.append([{"test": test, "holds": True}])
    return tests


def safe_parse(text):
    return parsed_test(text) is not None


def raw(text):
    """A string literal for a regular expression, raw where that reads the same."""
    if "'" not in text and "\n" not in text and not text.endswith("\\") and "\r" not in text:
        return f"r'{text}'" if "\\" in text else repr(text)
    return repr(text)


def describe(values):
    return ", ".join(f"{k}={literal(v)}" for k, v in values.items()) or "its plain arguments"


def safe_cases(call, context):
    """The argument values that fire none of the target's raises: (the names
    varied, a list of value tuples), or (None, why not)."""
    raises = escaping(context.get("raises") or ())
    guards = [[g for g in r.get("guard") or () if isinstance(g, dict)] for r in raises]
    bounds_list = (context.get("input_values") or {}).get("boundaries") or ()
    bounds = boundary_values(bounds_list)
    if any(not g for g in guards):
        return None, "a raise has no guard, so no arguments are known to avoid it"
    try:
        safe = search(call, None, bounds, True, guards, plain_first=True)
    except Unknown:
        safe = None
    if safe is None:
        return None, "no parameter values are known to avoid its raises"
    variables = list(safe)
    cases = []
    for argument in call.arguments:
        if argument.name not in safe:
            continue
        for probe in argument.candidates:
            values = dict(safe, **{argument.name: probe})
            try:
                if any(guard_fires(g, values, bounds) for g in guards):
                    continue
            except Unknown:
                continue
            case = tuple(values[v] for v in variables)
            if case not in cases:
                cases.append(case)
    if variables and not cases:
        cases.append(tuple(safe[v] for v in variables))
    return variables, cases


def bounds_test(module, qualname, context, call, isolated):
    raises = escaping(context.get("raises") or ())
    unmet = [a.name for a in call.arguments if a.unmet and not a.has_default]
    if unmet:
        module.left_out.append(f"{qualname}: no call drafted: no value known for the type of {', '.join(unmet)}")
        return
    if call.context_manager:
        module.left_out.append(f"{qualname}: no call drafted: a context manager, entered and never left by a "
                               "plain call (only its raises are drafted)")
        return
    variables, cases = safe_cases(call, context)
    if variables is None:
        module.left_out.append(f"{qualname}: no call drafted: {cases}")
        return
    if not variables:
        isolated_call(module, qualname, call, isolated, raises)
        return
    texts = call.values()
    texts.update({v: v for v in variables})
    unknown = call.unknown(texts)
    if unknown:
        module.left_out.append(f"{qualname}: no call drafted: no value is known for {', '.join(unknown)} "
                               "(a bare MagicMock would stand in for it through the whole body)")
        return
    reached = reached_effects(module, context, isolated, raises)
    name = module.names(f"test_{identifier(qualname)}_returns")
    lines = [f"@pytest.mark.parametrize({', '.join(variables)!r}, [{table(cases)}])"]
    lines.append(f"def {name}({', '.join(call.fixtures(isolated) + variables)}):")
    lines.append(f"    {call.text(texts)}")
    for patch in reached:
        lines.append(f"    {isolated}.{patch.name}.assert_called()")
    module.blocks.append("\n".join(lines) + "\n")
    claim = f"with {', '.join(variables)} on the safe side of every guard, it returns without raising"
    if reached:
        claim += " and calls " + ", ".join(patch.target for patch in reached)
    module.claims.append(f"{name}: {claim}")


def isolated_call(module, qualname, call, isolated, raises):
    """For a target without guards on its parameters: a call with plain
    arguments that reaches its patched side effects, when it has some and
    every argument has a plain value."""
    effects = [p for p in module.isolation.get(isolated, {}).values() if p.category in SIDE_EFFECTS]
    texts = call.values()
    if raises or not effects or call.unknown(texts):
        module.untested.append(qualname)
        return
    if call.branches:
        module.left_out.append(f"{qualname}: no call drafted: its body branches, so a call with plain arguments "
                               "is not known to reach its patched calls")
        return
    name = module.names(f"test_{identifier(qualname)}_calls_patched")
    lines = [f"def {name}({', '.join(call.fixtures(isolated))}):", f"    {call.text(texts)}"]
    lines += [f"    {isolated}.{effect.name}.assert_called()" for effect in effects]
    module.blocks.append("\n".join(lines) + "\n")
    module.claims.append(f"{name}: with plain arguments it returns, having called "
                         + ", ".join(effect.target for effect in effects))


def reached_effects(module, context, isolated, raises):
    """The patched side effects a call that passes every guard reaches: those
    called after the last raise (only when there is one, so that passing the
    guards is what the assertion checks)."""
    if not isolated or not raises:
        return []
    last = max((r.get("line") or 0) for r in raises)
    reached = []
    for patch in module.isolation.get(isolated, {}).values():
        if patch.category in SIDE_EFFECTS and all(isinstance(line, int) and line > last for line in patch.lines):
            reached.append(patch)
    return reached


def fill_path(path, route, given=None):
    """The path with each parameter filled: from `given` (name to text), else
    by its converter."""
    converters = {p.get("name"): p.get("converter") for p in route.get("path_params") or () if isinstance(p, dict)}

    def value(match):
        converter, name = (match.group(1), match.group(2)) if match.group(2) else (match.group(4), match.group(3))
        if given and name in given:
            return given[name]
        converter = converter or converters.get(name)
        return PATH_VALUE.get(converter, PATH_DEFAULT)
    return PATH_PARAMETER.sub(value, path)


def project_fixture(context, name):
    for fixture in context.get("fixtures") or ():
        if isinstance(fixture, dict) and fixture.get("name") == name and ":" in str(fixture.get("source")):
            return True
    return False


def client_fixture(module, context, route):
    """The name of the fixture giving the route's client, or None."""
    framework = route.get("framework")
    if framework == "flask" and project_fixture(context, "client"):  # the project's own, configured for tests
        return "client"
    client = route.get("client")
    app = route.get("app")
    if not isinstance(client, str) or "app" not in client:
        return None
    if framework == "fastapi" and client.endswith("TestClient(app)"):
        client = client[:-1] + ", raise_server_exceptions=False)"
    callee = client.split("(", 1)[0]
    head = callee.rpartition(".")[0]
    if head and not head.startswith("app"):
        module.third_party.add(f"import {head}")
    if framework == "flask" and project_fixture(context, "app"):
        key = ("app", client)
        made = "    return " + client
        needs = "app"
    else:
        if not isinstance(app, str) or ":" not in app:
            return None
        where, _, variable = app.partition(":")
        key = (app, client)
        module.project_import(f"import {where}")
        made = f"    app = {where}.{variable}\n    return {client}"
        needs = ""
    if key in module.clients:
        return module.clients[key]
    name = module.names(f"{identifier(key[0])}_client")
    module.clients[key] = name
    module.blocks.append(("fixture", name, f"@pytest.fixture\ndef {name}({needs}):\n{made}\n"))
    return name


def route_test(module, qualname, context, route, isolated, call=None):
    path = route.get("full_path")
    framework = route.get("framework")
    methods = [m for m in route.get("methods") or () if isinstance(m, str) and m not in ("HEAD", "OPTIONS")]
    if not isinstance(path, str):
        module.left_out.append(f"{qualname}: a {framework} route whose full path cannot be read statically")
        return False
    if framework not in REQUEST or not methods:
        module.left_out.append(f"{qualname}: the {framework} route {path} is not requested "
                               "(no client call known for it, or no methods declared)")
        return False
    client = client_fixture(module, context, route)
    if client is None:
        module.left_out.append(f"{qualname}: the route {path} has no client to request it with")
        return False
    url = fill_path(path, route)
    name = module.names(f"test_{identifier(qualname)}_route")
    fixtures = [f for f in (isolated, client) if f] + ["method"]
    if len(methods) == 1:
        fixtures.remove("method")
    method = "method" if len(methods) > 1 else repr(methods[0])
    body = REQUEST[framework].format(method=method, path=repr(url)).replace("client.", f"{client}.", 1)
    lines = [f"@pytest.mark.parametrize('method', {methods!r})"] if len(methods) > 1 else []
    lines += [f"def {name}({', '.join(fixtures)}):",
             f"    response = {body}",
             "    assert response.status_code not in (404, 405)"]
    module.blocks.append("\n".join(lines) + "\n")
    module.claims.append(f"{name}: {'/'.join(methods)} {url} reaches the handler (neither 404 nor 405)")
    if call is not None:
        route_safe_test(module, qualname, context, route, call, [f for f in (isolated, client) if f], methods[0])
    return True


def route_safe_test(module, qualname, context, route, call, fixtures, method):
    """For a handler whose raises are guarded by its path parameters: requests
    with those parameters on the safe side of every guard, at its boundaries,
    answered without a server error (so a guard moved by one fails)."""
    if not escaping(context.get("raises") or ()):
        return
    variables, cases = safe_cases(call, context)
    converters = {p.get("name"): p.get("converter") for p in route.get("path_params") or () if isinstance(p, dict)}
    if not variables or not set(variables) <= set(converters):
        return
    annotations = {a.name: a.text for a in call.arguments}
    # a value the route's converter turns back into the same int
    cases = [case for case in cases if all(
        type(value) is int and (value >= 0 if converters[variable] == "int" else
                                converters[variable] is None and annotations.get(variable) == "0"
                                and route.get("framework") == "fastapi")
        for variable, value in zip(variables, case))]
    if not cases:
        return
    marks = {variable: f"\0{variable}\0" for variable in variables}
    url = fill_path(route["full_path"], route, marks).replace("{", "{{").replace("}", "}}")
    for variable in variables:
        url = url.replace(marks[variable], "{" + variable + "}")
    name = module.names(f"test_{identifier(qualname)}_route_safe")
    body = REQUEST[route["framework"]].format(method=repr(method), path="f" + repr(url))
    body = body.replace("client.", f"{fixtures[-1]}.", 1)
    lines = [f"@pytest.mark.parametrize({', '.join(variables)!r}, [{table(cases)}])",
             f"def {name}({', '.join(fixtures + variables)}):",
             f"    response = {body}",
             "    assert response.status_code < 500"]
    module.blocks.append("\n".join(lines) + "\n")
    module.claims.append(f"{name}: {method} with {', '.join(variables)} on the safe side of every guard "
                         "answers without a server error")


def table(cases):
    """A parametrize table's text: one value, or a tuple of values, a case."""
    return ", ".join(literal(case[0]) if len(case) == 1 else "(" + ", ".join(map(literal, case)) + ")"
                     for case in cases)


def merged(lines):
    """Import lines, those importing names from the same module joined."""
    names = {}
    out = []
    for line in lines:
        found = re.fullmatch(r"from (\S+) import ([\w, ]+)", line)
        if found is None:
            out.append(line)
            continue
        if found.group(1) not in names:
            names[found.group(1)] = []
            out.append(found.group(1))
        names[found.group(1)] += [n.strip() for n in found.group(2).split(",") if n.strip() not in names[found.group(1)]]
    out = [f"from {line} import {', '.join(sorted(names[line]))}" if line in names else line for line in out]
    return sorted(out, key=lambda line: line.startswith("from "))


def render(module, source):
    header = [f"# Tests of {source or 'the module'}, drafted from static facts: nothing was run to write them.",
              "# What each test claims:"]
    header += [f"#   {claim}" for claim in module.claims] or ["#   (no test could be drafted)"]
    left_out = list(module.left_out)
    if module.untested:
        left_out.append("no call drafted, as no guard or boundary tells what to pass: " + ", ".join(module.untested))
    if left_out:
        header.append("# Not drafted, or left as it is:")
        header += [f"#   {line}" for line in left_out]
    tests = [b for b in module.blocks if isinstance(b, str)]
    blocks = []
    for block in module.blocks:
        if isinstance(block, tuple):  # a fixture, kept when a test asks for it
            kind, name, text = block
            if not any(re.search(rf"^def test_\w*\(.*\b{name}\b", test, re.M) for test in tests):
                continue
            block = render_instance(module, text, name) if kind == "instance" else text
        blocks.append(block)
    used = "\n".join(blocks)
    for line in list(module.stdlib):  # what the fixtures left out needed
        bound = line.split()[-1]
        if not re.search(rf"\b{bound}\.", used):
            module.stdlib.discard(line)
    parts = ["\n".join(header) + "\n"]
    if module.environment:
        module.stdlib.add("import os")
    stdlib = sorted(module.stdlib, key=lambda line: (line.startswith("from "), line))
    groups = [stdlib, ["import pytest"] + sorted(module.third_party)]
    if module.skip:
        groups.append([f"pytest.skip({module.skip!r}, allow_module_level=True)"])
    if module.environment:
        groups.append(["# The module reads these when it is imported."]
                      + [f"os.environ.setdefault({k!r}, {v!r})" for k, v in module.environment.items()])
    groups.append(merged(module.project))
    parts.append("\n\n".join("\n".join(group) for group in groups if group) + "\n")
    parts += blocks
    return "\n\n".join(parts)
