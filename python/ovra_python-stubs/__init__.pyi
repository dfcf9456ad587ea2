"""Type stubs for the ovra_python extension module."""

from collections.abc import Iterable, Mapping
from os import PathLike
from typing import Any, Literal, TypeAlias, TypedDict

from . import cli as cli

__version__: str
__author__: str
__all__ = [
    "send_async_job_request",
    "get_method_names",
    "get_machine_info",
    "analyze_python_file",
    "analyze_python_code",
    "analyze_specific_method",
    "count_test_methods",
    "__version__",
    "__author__",
    "__doc__",
    "analyze_test_context",
    "analyze_test_contexts",
]

class Metadata(TypedDict):
    file_path: str
    code_length: int
    line_count: int
    original_code: str

# "as" is a keyword, hence the functional form.
ImportEntry = TypedDict(
    "ImportEntry",
    {
        "type": Literal["import", "from_import"],
        "module": str,
        "name": str,
        "line_number": int,
        "as": str,
        "is_typing": bool,
        "typing_category": str,
        "framework": str,
        "is_stdlib": bool,
    },
    total=False,
)

class DecoratorRecord(TypedDict, total=False):
    name: str
    is_builtin: bool
    has_args: bool
    num_args: int
    num_kwargs: int

class FunctionRecord(TypedDict, total=False):
    name: str
    line_number: int
    docstring: Any
    is_async: bool
    decorators: list[DecoratorRecord]
    parameters: dict[str, dict[str, Any]]
    return_type: str
    return_type_analysis: dict[str, Any]
    exceptions: dict[str, Any]
    control_flow: dict[str, Any]
    returns: dict[str, Any]
    complexity: dict[str, Any]
    function_calls: list[str]
    docstring_parity: dict[str, Any]
    type_summary: dict[str, Any]
    is_flask: bool
    is_fastapi: bool
    is_sanic: bool
    is_django: bool
    is_database: bool
    is_job: bool
    is_email: bool
    is_tornado: bool
    is_pyramid: bool
    is_tensorflow: bool
    is_pytorch: bool
    is_sklearn: bool
    is_transformers: bool
    is_mltracking: bool

class ClassRecord(TypedDict, total=False):
    name: str
    line_number: int
    docstring: Any
    base_classes: list[str]
    inheritance_analysis: dict[str, Any]
    decorators: list[str]
    is_django: bool
    django_info: dict[str, Any]
    methods: dict[str, dict[str, Any]]
    constructor_params: dict[str, dict[str, Any]]
    instance_attributes: dict[str, dict[str, Any]]
    class_attributes: dict[str, dict[str, Any]]
    type_summary: dict[str, Any]
    design_patterns: dict[str, Any]
    quality_metrics: dict[str, Any]
    anti_patterns: dict[str, Any]

class ModuleRecord(TypedDict, total=False):
    metadata: Metadata
    classes: dict[str, ClassRecord]
    functions: dict[str, FunctionRecord]
    imports: dict[str, ImportEntry]
    constants: dict[str, dict[str, Any]]
    module_summary: dict[str, Any]
    success: bool
    error: str

class MethodMetadata(TypedDict, total=False):
    type: Literal["function", "method"]
    class_name: str
    data: dict[str, Any]

class MethodResult(TypedDict, total=False):
    metadata: Metadata
    method_metadata: MethodMetadata
    success: bool
    error: str

class MachineInfo(TypedDict):
    machine_name: str
    machine_os: str
    machine_os_version: str
    machine_os_arch: str
    machine_ip: str
    machine_mac: str
    cpu_count: int
    cpu_brand: str
    total_memory: int
    machine_fingerprint: int

class JobResult(TypedDict, total=False):
    success: bool
    job_id: str
    error: str

class TestTarget(TypedDict):
    module: str
    qualname: str
    line: int
    is_async: bool
    is_method: bool
    imports: list[str]

class MockTarget(TypedDict, total=False):
    expression: str
    line: int
    binding: Literal["module_import", "name_import", "local_import", "module_def", "builtin", "self_method",
                     "self_attr", "conditional", "unknown"]
    resolved: str | None
    patch: str | None
    configure: str | None
    new: str | None  # the mock to pass as `new=` (a MagicMock expression), so the original is not inspected
    create: bool  # the patch needs `create=True`
    category: str | None
    inject: str  # "self_attr" only

class EnvironmentRead(TypedDict, total=False):
    name: str | None  # None when the name is computed
    expression: str  # the expression that computes the name, when `name` is None
    required: bool
    default: Any

class SideEffects(TypedDict):
    network: list[str]
    filesystem_read: list[str]
    filesystem_write: list[str]
    subprocess: list[str]
    database: list[str]
    email: list[str]
    sleep: list[str]
    environment: list[EnvironmentRead]

class Nondeterminism(TypedDict):
    kind: Literal["clock", "random", "uuid", "order", "identity"]
    expression: str
    line: int
    patch: str | None

class Guard(TypedDict):
    test: str
    holds: bool | None  # None on the entry "…" that ends a cut guard

class RaiseEntry(TypedDict):
    exception: str | list[str] | None  # a list for a re-raise in a handler of several types
    line: int
    guard: list[Guard]
    message: str | None
    match: str | None
    propagates: bool
    in_handler_for: list[str]

class Boundary(TypedDict):
    expression: str
    operator: str
    value: Any
    probes: list[Any]

class InputValues(TypedDict):
    constants: list[Any]
    boundaries: list[Boundary]

class PathParam(TypedDict):
    name: str
    converter: str | None

class Route(TypedDict):
    framework: Literal["flask", "fastapi", "sanic", "django", "pyramid"]
    kind: Literal["http", "websocket"]
    methods: list[str]  # [] for a WebSocket route
    path: str | None
    full_path: str | None
    path_params: list[PathParam]
    endpoint: str | None
    status_code: int | None
    response_model: str | None
    app: str | None
    client: str

class Fixture(TypedDict):
    name: str
    scope: str | None  # None when `scope=` is no constant
    autouse: bool
    params: bool
    yields: bool
    requests: list[str]
    source: str  # "path:line" from the project root, a distribution's name, or "builtin"
    overrides: str | None

class ExistingTest(TypedDict):
    path: str
    style: Literal["pytest", "unittest"]
    test_count: int
    imports: list[str]
    patches: list[str]
    fixtures_used: list[str]
    calls_target: list[str]
    insert_after_line: int | None

class TestContext(TypedDict, total=False):
    success: bool
    error: str
    target: TestTarget
    mock_targets: list[MockTarget]
    side_effects: SideEffects
    nondeterminism: list[Nondeterminism]
    raises: list[RaiseEntry]
    input_values: InputValues
    import_time_effects: SideEffects
    routes: list[Route]
    routes_truncated: bool
    fixtures: list[Fixture]
    existing_tests: list[ExistingTest]
    suggested_test_path: str

# What open() takes; records hold the path as os.fsdecode gives it.
_FilePath: TypeAlias = str | bytes | PathLike[str] | PathLike[bytes]

def analyze_python_code(code: str, file_path: _FilePath | None) -> ModuleRecord: ...
def analyze_python_file(file_path: _FilePath) -> ModuleRecord: ...
def analyze_specific_method(file_path: _FilePath, method_name: str) -> MethodResult: ...
def get_method_names(file_path: _FilePath) -> list[str]: ...
def count_test_methods(file_path: _FilePath) -> int: ...
def get_machine_info() -> MachineInfo: ...
def send_async_job_request(
    submit_url: str,
    _status_url_template: str,
    headers: Mapping[str, str] | None,
    file_path: _FilePath,
    method: str,
    user_config: Any,
    dependency_content: str | None,
    dependency_filename: str | None,
    _progress_callback: Any,
    *,
    timeout: float | None = None,
    include_test_context: bool = False,
) -> JobResult: ...
def analyze_test_context(file_path: _FilePath, method_name: str) -> TestContext: ...
# Keyed by method name; a file that cannot be read or parsed, asked for all its
# methods (None), gives its failure record {'success': False, 'error': ...} instead.
def analyze_test_contexts(
    file_path: _FilePath, method_names: Iterable[str] | None = None
) -> dict[str, TestContext] | TestContext: ...
