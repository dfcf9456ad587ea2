#include "project/dependencies.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "machine/text.hpp"
#include "project/file_system.hpp"
#include "project/paths.hpp"

namespace ovra::project {

namespace {

// Dependency files larger than this are read only up to it.
constexpr std::size_t kFileLimit = 8 * 1024 * 1024;

struct DatabaseRule {
  // Compared with package_name output: lower case, with each run of '-', '_' and '.' as one '-'.
  std::string_view package;  // normalised name
  std::string_view database;
};

constexpr auto kDatabases = std::to_array<DatabaseRule>({
    {"psycopg", "postgresql"},
    {"psycopg2", "postgresql"},
    {"psycopg2-binary", "postgresql"},
    {"asyncpg", "postgresql"},
    {"pg8000", "postgresql"},
    {"pymysql", "mysql"},
    {"mysqlclient", "mysql"},
    {"mysql-connector-python", "mysql"},
    {"aiomysql", "mysql"},
    {"aiosqlite", "sqlite"},
    {"pymongo", "mongodb"},
    {"motor", "mongodb"},
    {"mongoengine", "mongodb"},
    {"redis", "redis"},
    {"aioredis", "redis"},
    {"cassandra-driver", "cassandra"},
    {"elasticsearch", "elasticsearch"},
});

// Matched in the order of the requirement lines, not of this table.
constexpr std::array<std::string_view, 6> kFrameworks{"django", "flask", "fastapi", "sanic", "pyramid", "tornado"};

// ---------------------------------------------------------------- reading

// The file's text as UTF-8 (invalid sequences replaced, a byte order mark
// dropped); nothing when it cannot be read.
std::optional<std::string> read_text(const fs::path& path) {
  // Bytes past kFileLimit are dropped, so the last line of a larger file may be cut.
  std::optional<std::string> bytes = machine::read_file_prefix(path.c_str(), kFileLimit);
  if (!bytes) return std::nullopt;
  std::string_view text = *bytes;
  // The byte order mark is removed before conversion, so it never begins the first requirement.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return path_text(text);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\r\nb\n" gives "a" and "b". A final newline adds no empty line, while empty lines
  // in between are kept.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A requirement line without its comment ("#" at the start or after a
// blank), trimmed.
std::string_view without_comment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    // "foo==1 # pinned" becomes "foo==1", while "pkg#egg" keeps its '#' because no blank comes
    // before it.
    if (line[i] == '#' && (i == 0 || is_blank(line[i - 1]))) {
      line = line.substr(0, i);
      break;
    }
  }
  return machine::trim(line);
}

void add_requirement(std::vector<std::string>& out, std::string_view line) {
  line = machine::trim(line);
  if (!line.empty()) out.emplace_back(line);
}

// A requirements file: lines ending in "\" continue on the next; option
// lines (-r, -e, -c, --index-url ...) are dropped, and so are the options
// after a requirement (" --hash=...").
void requirements_file(const fs::path& path, std::vector<std::string>& out) {
  const std::optional<std::string> text = read_text(path);
  if (!text) return;
  std::string logical;
  // One logical line: a requirement unless it is an option line.
  auto flush = [&] {
    std::string_view requirement = without_comment(logical);
    // A logical line beginning with '-' is an option and adds nothing.
    if (requirement.starts_with('-')) requirement = {};
    // Cuts at the first " --" found from the second character on. Example: "foo==1
    // --hash=sha256:x" becomes "foo==1 ", which add_requirement trims. The bounds keep i - 1 and i
    // + 1 inside the string.
    for (std::size_t i = 1; i + 1 < requirement.size(); ++i) {
      if (is_blank(requirement[i - 1]) && requirement[i] == '-' && requirement[i + 1] == '-') {
        requirement = requirement.substr(0, i);
        break;
      }
    }
    add_requirement(out, requirement);
    logical.clear();
  };
  for (std::string_view line : split_lines(*text)) {
    // The backslash is removed and the next line is appended with no space between.
    if (line.ends_with('\\')) {
      line.remove_suffix(1);
      logical += line;
      continue;
    }
    logical += line;
    flush();
  }
  // Flushes a file that ends on a continuation line; otherwise `logical` is empty and nothing is
  // added.
  flush();
}

// requirements-*.txt at the root and *.txt under requirements/, in name
// order (every "requirements-" name sorts before "requirements/").
std::vector<fs::path> extra_requirement_files(const fs::path& root) {
  std::vector<std::pair<std::string, fs::path>> found;
  auto collect = [&](const fs::path& dir, std::string_view prefix, std::string_view shown) {
    for (const fs::directory_entry& entry : list_directory(dir).entries) {
      const std::string name = entry_name(entry);
      std::error_code ec;
      // The size test requires the prefix and ".txt" to fit together. Under requirements/ the
      // prefix is empty, so any regular *.txt file qualifies.
      if (name.size() >= prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".txt") &&
          entry.is_regular_file(ec)) {
        found.emplace_back(std::string(shown) + name, entry.path());
      }
    }
  };
  collect(root, "requirements-", "");
  collect(root / "requirements", "", "requirements/");
  // Sorting is by the shown name, and '-' sorts before '/', so "requirements-dev.txt" comes before
  // "requirements/base.txt".
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> paths;
  for (auto& item : found) paths.push_back(std::move(item.second));
  return paths;
}

// ---------------------------------------------------------------- TOML

// The parsed document; empty when the file cannot be read or is not TOML.
py::Ref toml_document(const fs::path& path) {
  const std::optional<std::string> text = read_text(path);
  if (!text) return {};
  // tomllib takes a str, which read_text has already made valid UTF-8. A document whose top level
  // is not a table gives an empty result.
  return py::optional_step([&] {
    py::Ref tomllib = py::Ref::checked(PyImport_ImportModule("tomllib"));
    py::Ref loads = py::attr<"loads">(tomllib);
    py::Ref document = py::Ref::checked(PyObject_CallOneArg(loads.get(), py::str(*text).get()));
    return py::is_dict(document) ? document : py::Ref();
  });
}

// The value under `Key` of a table, when `is_kind` holds for it.
template <py::Name Key>
py::Ref member(py::Handle table, bool (*is_kind)(py::Handle)) {
  if (!py::is_dict(table)) return {};
  py::Handle value = py::Dict::borrow_dict(table).find<Key>();
  // find returns null both for a missing key and for an error; only the error is raised.
  if (!value && PyErr_Occurred()) py::raise();
  return is_kind(value) ? py::Ref::borrow(value) : py::Ref();
}

template <py::Name Key>
py::Ref table(py::Handle parent) {
  return member<Key>(parent, py::is_dict);
}

void add_strings(py::Handle values, std::vector<std::string>& out) {
  if (!py::is_list(values)) return;
  for (py::Handle value : py::items(values)) {
    // List items that are not strings are passed over.
    if (py::is_str(value)) add_requirement(out, py::source_text(value));
  }
}

// The str keys of a table, `skipped` left out.
void add_keys(py::Handle values, std::vector<std::string>& out, std::string_view skipped = {}) {
  if (!py::is_dict(values)) return;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  // Keys come in dict order, which for a tomllib table is document order.
  while (PyDict_Next(values.get(), &pos, &key, &value)) {
    if (!py::is_str(key)) continue;
    std::string name = py::source_text(key);
    // An empty `skipped` drops only an empty name, which add_requirement would drop anyway.
    if (name != skipped) add_requirement(out, name);
  }
}

void pyproject(const fs::path& path, std::vector<std::string>& out) {
  py::Ref document = toml_document(path);
  if (!document) return;
  py::Ref project = table<"project">(document);
  // table<> gives an empty reference for a missing or non-table level, so each chained lookup just
  // adds nothing.
  add_strings(member<"dependencies">(project, py::is_list), out);
  if (py::Ref optional = table<"optional-dependencies">(project)) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(optional.get(), &pos, &key, &value)) add_strings(value, out);
  }
  // "python" is left out because in Poetry's table it constrains the interpreter and names no
  // package.
  add_keys(table<"dependencies">(table<"poetry">(table<"tool">(document))), out, "python");
}

void pipfile(const fs::path& path, std::vector<std::string>& out) {
  py::Ref document = toml_document(path);
  if (!document) return;
  // Pipfile names its packages as table keys; both tables are read, packages first.
  add_keys(table<"packages">(document), out);
  add_keys(table<"dev-packages">(document), out);
}

// ---------------------------------------------------------------- setup.cfg

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_ini_comment(std::string_view trimmed) { return trimmed.starts_with('#') || trimmed.starts_with(';'); }

// The requirements of an install_requires value, as setuptools reads it:
// one per line, or, for a value of one line, separated by ";". A `file:`
// reference is not followed.
void add_install_requires(const std::vector<std::string_view>& value, std::vector<std::string>& out) {
  // A one-line value is split on ';'. Example: "requests; flask" gives "requests" and "flask".
  if (value.size() == 1) {
    // A "file:" value adds nothing.
    if (value.front().starts_with("file:")) return;
    std::string_view rest = value.front();
    for (std::size_t semicolon; (semicolon = rest.find(';')) != std::string_view::npos;) {
      add_requirement(out, rest.substr(0, semicolon));
      rest.remove_prefix(semicolon + 1);
    }
    add_requirement(out, rest);
    return;
  }
  for (std::string_view line : value) add_requirement(out, line);
}

// [options] install_requires: the text after "=" (or ":") and the indented
// lines that continue it.
void setup_cfg(const fs::path& path, std::vector<std::string>& out) {
  const std::optional<std::string> text = read_text(path);
  if (!text) return;
  bool in_options = false;
  bool in_value = false;
  std::vector<std::string_view> value;
  auto end_value = [&] {
    if (in_value) add_install_requires(value, out);
    in_value = false;
    value.clear();
  };
  for (std::string_view line : split_lines(*text)) {
    const std::string_view trimmed = machine::trim(line);
    if (trimmed.empty() || is_ini_comment(trimmed)) continue;
    // `trimmed` is non-empty, so `line` is too, and front() is in range. An indented line
    // continues the current value and is otherwise ignored.
    if (is_blank(line.front())) {
      if (in_value) value.push_back(without_comment(trimmed));
      continue;
    }
    // Any unindented line ends the value being gathered.
    end_value();
    if (trimmed.starts_with('[')) {
      const std::size_t close = trimmed.find(']');
      // "[ options ]" matches after trimming; "[options.extras_require]" does not.
      in_options = close != std::string_view::npos && machine::trim(trimmed.substr(1, close - 1)) == "options";
      continue;
    }
    if (!in_options) continue;
    // The key ends at the first '=' or ':' and is compared case-insensitively.
    const std::size_t delimiter = trimmed.find_first_of("=:");
    if (delimiter == std::string_view::npos) continue;
    if (lower(machine::trim(trimmed.substr(0, delimiter))) != "install_requires") continue;
    in_value = true;
    // Text after the delimiter is the first element. Example: "install_requires =" followed by
    // indented "a" and "b" gives two lines, which are added one each.
    if (std::string_view first = without_comment(trimmed.substr(delimiter + 1)); !first.empty()) {
      value.push_back(first);
    }
  }
  // Adds a value that runs to the end of the file.
  end_value();
}

// ---------------------------------------------------------------- names

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }

}  // namespace

std::vector<std::string> requirement_lines(const std::string& root) {
  const fs::path base(root);
  std::vector<std::string> lines;
  // Duplicates across files are kept, in the order the sources are read here.
  requirements_file(base / "requirements.txt", lines);
  for (const fs::path& path : extra_requirement_files(base)) requirements_file(path, lines);
  pyproject(base / "pyproject.toml", lines);
  setup_cfg(base / "setup.cfg", lines);
  pipfile(base / "Pipfile", lines);
  return lines;
}

std::string package_name(std::string_view line) {
  line = machine::trim(line);
  // A line starting with a separator or a character outside [A-Za-z0-9._-] has no name and gives
  // "".
  if (line.empty() || is_separator(line.front()) || !is_name_char(line.front())) return {};
  std::size_t end = 0;
  while (end < line.size() && is_name_char(line[end])) ++end;
  std::string_view name = line.substr(0, end);
  while (!name.empty() && is_separator(name.back())) name.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (is_separator(name[i])) {
      if (!is_separator(name[i - 1])) out += '-';
      continue;
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  return out;
}

std::vector<std::string> detect_databases(const std::vector<std::string>& lines) {
  std::vector<std::string> databases;
  for (const std::string& line : lines) {
    const std::string name = package_name(line);
    for (const DatabaseRule& rule : kDatabases) {
      if (rule.package != name) continue;
      // Each database is listed once, in order of first appearance; an empty name matches no rule.
      if (std::find(databases.begin(), databases.end(), rule.database) == databases.end()) {
        databases.emplace_back(rule.database);
      }
      break;
    }
  }
  return databases;
}

std::string detect_framework(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::string name = package_name(line);
    // The first line naming a listed framework wins; "unknown" means none did.
    if (std::find(kFrameworks.begin(), kFrameworks.end(), name) != kFrameworks.end()) return name;
  }
  return "unknown";
}

std::optional<std::string> described_root(py::Handle module) {
  py::Ref variable = py::opt_attr<kRootVariable>(module);
  // A missing attribute, or anything but an exact ContextVar, counts as no root.
  if (!variable || !PyContextVar_CheckExact(variable.get())) return std::nullopt;
  PyObject* value = nullptr;
  // An unset variable with no default leaves `value` null, and the str check below turns that into
  // nullopt.
  py::check_status(PyContextVar_Get(variable.get(), nullptr, &value));
  py::Ref owned = py::Ref::steal(value);
  if (!py::is_str(owned)) return std::nullopt;
  // Encoding with the filesystem encoding undoes the decoding the scope applies when it sets the
  // value.
  py::Ref bytes = py::Ref::checked(PyUnicode_EncodeFSDefault(owned.get()));
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

DescribedRootScope::DescribedRootScope(py::Handle module, const std::optional<std::string>& root) {
  py::Ref variable = py::opt_attr<kRootVariable>(module);
  if (!variable || !PyContextVar_CheckExact(variable.get())) return;
  // Like every failure about the dependency module, one here is passed over.
  py::Ref value =
      root ? py::Ref::steal(PyUnicode_DecodeFSDefaultAndSize(root->data(), static_cast<Py_ssize_t>(root->size())))
           : py::none();
  // The token is kept so the destructor can restore the earlier value; if decoding failed, no set
  // is tried.
  if (value) token_ = py::Ref::steal(PyContextVar_Set(variable.get(), value.get()));
  if (!token_) {
    // Without a token the scope does nothing, and its destructor returns at once.
    py::clear_ordinary_error();
    return;
  }
  variable_ = std::move(variable);
}

DescribedRootScope::~DescribedRootScope() {
  if (!token_) return;
  // Runs while an error may be pending: keep it across the reset.
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* pending = PyErr_GetRaisedException();
  // A failed reset is cleared so it never replaces the error that was pending before.
  if (PyContextVar_Reset(variable_.get(), token_.get()) < 0) PyErr_Clear();
  PyErr_SetRaisedException(pending);
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (PyContextVar_Reset(variable_.get(), token_.get()) < 0) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
#endif
}

}  // namespace ovra::project
