/*
 * Classifies one import name into keys of its entry: is_typing and is_stdlib always, framework
 * only when a prefix row matches, and typing_category only for typing imports. Typing and
 * framework rows match by prefix, so "typing_extensions" also counts as typing. The
 * standard-library test instead compares the first dotted component exactly, so "os.path" is
 * stdlib through "os".
 */
#include "analysis/imports.hpp"

#include "common/rules.hpp"

namespace ovra::analysis {

namespace {

using namespace rules;

constexpr auto kTyping = words<CallWord>(starts("typing"));

// The first row whose prefix starts the name gives its framework.
constexpr auto kFrameworks = table<CallWord, std::string_view>({
    {starts("django"), "Django"},
    {starts("flask"), "Flask"},
    {starts("fastapi"), "FastAPI"},
    {starts("tornado"), "Tornado"},
    {starts("sanic"), "Sanic"},
    {starts("pyramid"), "Pyramid"},
    {starts("numpy"), "NumPy"},
    {starts("pandas"), "Pandas"},
    {starts("torch", "pytorch"), "PyTorch"},
    {starts("tensorflow", "tf"), "TensorFlow"},
    {starts("sklearn", "scikit"), "Scikit-learn"},
    {starts("transformers"), "Transformers"},
    {starts("mlflow"), "MLflow"},
    {starts("wandb"), "Wandb"},
    {starts("requests"), "Requests"},
    {starts("aiohttp"), "aiohttp"},
    {starts("pydantic"), "Pydantic"},
    {starts("sqlalchemy"), "SQLAlchemy"},
});

// The first dotted component equals one of these.
constexpr auto kStdlib = words<NameWord>(
    is("os", "sys", "json", "re", "datetime", "collections", "itertools", "functools", "pathlib", "urllib", "http",
       "logging", "unittest", "asyncio", "concurrent", "multiprocessing", "threading", "queue", "socket", "ssl",
       "hashlib", "base64", "pickle", "csv", "xml", "html", "email", "mimetypes", "tempfile", "shutil", "glob",
       "fnmatch", "linecache", "textwrap", "string", "math", "random", "statistics", "decimal", "fractions", "copy",
       "pprint", "enum", "dataclasses", "contextlib", "abc", "typing", "typing_extensions"));

// The first row with a fragment anywhere in the name gives its typing category.
constexpr auto kTypingCategories = table<CallWord, std::string_view>({
    {has("List", "Dict", "Set", "Tuple"), "containers"},
    {has("Optional", "Union"), "unions"},
    {has("Callable", "Protocol"), "protocols"},
    {has("Generic", "TypeVar"), "generics"},
    {has("Literal"), "literals"},
    {has("Any", "NoReturn"), "special"},
});

}  // namespace

// The typing category comes from the first row with a fragment anywhere in the full name.
// "typing.Dict" gives containers, "typing.Optional" gives unions and "typing.cast" gives other.
void classify_import(std::string_view name, py::Dict& entry) {
  const bool typing = kTyping.any(name);
  entry.set_bool<"is_typing">(typing);
  if (const std::string_view* framework = kFrameworks.first(name)) entry.set_str<"framework">(*framework);
  // find returns npos for an undotted name, and substr then keeps the whole name.
  entry.set_bool<"is_stdlib">(kStdlib.any(name.substr(0, name.find('.'))));
  if (typing) entry.set_str<"typing_category">(kTypingCategories.first_or(name, "other"));
}

}  // namespace ovra::analysis
