// Import resolution of one method of a file: every import of the file with
// its resolved module and kind, and the import lines the method needs.
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "common/naming.hpp"
#include "common/text_match.hpp"
#include "host/kinds.hpp"
#include "project/file_system.hpp"
#include "project/known_symbols.hpp"
#include "project/module_paths.hpp"
#include "project/paths.hpp"
#include "project/project.hpp"

namespace ovra::project {

namespace {

// Compared with the first dotted component of a module.
constexpr std::array<std::string_view, 42> kStdlib{
    "os",         "sys",    "json",   "ast",     "pathlib",  "typing",  "collections", "itertools", "functools",
    "datetime",   "time",   "random", "math",    "urllib",   "http",    "socket",      "threading", "multiprocessing",
    "subprocess", "re",     "string", "io",      "csv",      "xml",     "html",        "email",     "base64",
    "hashlib",    "hmac",   "uuid",   "logging", "unittest", "doctest", "pdb",         "profile",   "cProfile",
    "sqlite3",    "pickle", "shelve", "gzip",    "zipfile",  "tarfile",
};

// ---------------------------------------------------------------- where the file sits

// The local file of a module: the first prefix of its dotted path that is a
// module file rather than a package directory.
std::optional<std::string> module_file(const std::string& root, std::string_view module) {
  if (module.empty()) return std::nullopt;
  std::string dir = root;
  for (std::string_view part : split_dots(module)) {
    dir = join(dir, part);
    if (path_exists(join(dir, "__init__.py"))) continue;
    if (std::string file = dir + ".py"; path_exists(file)) return file;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the file's imports

struct ImportRecord {
  bool from_import = false;
  std::string module;
  std::optional<std::string> name;
  std::optional<std::string> alias;
  long long line_number = 0;
  long long level = 0;
  std::optional<std::string> resolved_path;
  bool is_stdlib = false;
  std::string statement;
};

// Keyed by module (plain imports) or module + "." + name; byte order.
using ImportTable = std::map<std::string, ImportRecord>;

bool is_function(Kind kind) { return kind == Kind::FunctionDef || kind == Kind::AsyncFunctionDef; }

// Text of a str field; TypeError for anything else.
std::string text_field(py::Handle value) { return std::string(py::utf8(value)); }

std::optional<std::string> optional_text(py::Handle value) {
  if (value.is_none()) return std::nullopt;
  return text_field(value);
}

long long integer_field(py::Handle value) {
  if (value.is_none()) return 0;
  const long long n = PyLong_AsLongLong(value.get());
  if (n == -1 && PyErr_Occurred()) py::raise();
  return n;
}

// A statement's `body` when it is a list; nothing when it has none.
py::Ref body_of(py::Handle node) {
  PyObject* body = PyObject_GetAttr(node.get(), py::interned<"body">());
  if (body == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise();
    PyErr_Clear();
    return {};
  }
  py::Ref owned = py::Ref::steal(body);
  return py::is_list(owned) ? owned : py::Ref();
}

void add_record(ImportTable& table, std::string key, ImportRecord record, const std::string& root) {
  record.resolved_path = module_file(root, record.module);
  if (record.resolved_path) record.resolved_path = path_text(*record.resolved_path);
  record.is_stdlib = match::equals_any(record.module.substr(0, record.module.find('.')), kStdlib);
  table.insert_or_assign(std::move(key), std::move(record));
}

void add_import(py::Handle stmt, ImportTable& table, const std::string& root) {
  const long long line = integer_field(py::attr<"lineno">(stmt));
  py::Ref names = py::attr<"names">(stmt);
  if (!py::is_list(names)) return;
  for (py::Handle alias : py::items(names)) {
    ImportRecord r;
    r.module = text_field(py::attr<"name">(alias));
    r.alias = optional_text(py::attr<"asname">(alias));
    r.line_number = line;
    r.statement = "import " + r.module + (r.alias ? " as " + *r.alias : "");
    std::string key = r.module;
    add_record(table, std::move(key), std::move(r), root);
  }
}

void add_from_import(py::Handle stmt, ImportTable& table, const Location& at) {
  const long long line = integer_field(py::attr<"lineno">(stmt));
  const long long level = integer_field(py::attr<"level">(stmt));
  const std::optional<std::string> module = resolve_module(optional_text(py::attr<"module">(stmt)), level, at.package);
  py::Ref names = py::attr<"names">(stmt);
  if (!py::is_list(names)) return;
  for (py::Handle alias : py::items(names)) {
    ImportRecord r;
    r.from_import = true;
    r.module = module.value_or("");
    r.name = text_field(py::attr<"name">(alias));
    r.alias = optional_text(py::attr<"asname">(alias));
    r.line_number = line;
    r.level = level;
    // With no module to import from (a relative import at or above the import
    // root), the name itself is what the root makes importable.
    r.statement =
        (r.module.empty() ? "import " : "from " + r.module + " import ") + *r.name + (r.alias ? " as " + *r.alias : "");
    std::string key = module ? *module + "." + *r.name : *r.name;
    add_record(table, std::move(key), std::move(r), at.root);
  }
}

// Imports anywhere a `body` leads: under if, try, with, loops, functions and
// classes, but not in else, except or finally blocks.
void collect_imports(py::Handle node, ImportTable& table, const Location& at) {
  py::DepthGuard guard;
  py::Ref body = body_of(node);
  if (!body) return;
  for (py::Handle stmt : py::items(body)) {
    switch (kind_of(stmt)) {
      case Kind::Import:
        add_import(stmt, table, at.root);
        break;
      case Kind::ImportFrom:
        add_from_import(stmt, table, at);
        break;
      default:
        collect_imports(stmt, table, at);
        break;
    }
  }
}

// ---------------------------------------------------------------- the method's names

// Runs `f`; an ordinary exception it raises is cleared and gives nothing.
// Interrupts and exits still propagate.
template <class F>
auto unless_raised(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (const py::ErrorAlreadySet&) {
    py::clear_ordinary_error();
    return std::nullopt;
  }
}

// The first function of that name, depth first through `body` lists. A child
// whose search fails is passed over.
py::Ref find_method(py::Handle node, std::string_view method) {
  py::DepthGuard guard;
  if (is_function(kind_of(node))) {
    py::Ref name = py::attr<"name">(node);
    if (py::is_str(name) && py::utf8(name) == method) return py::Ref::borrow(node);
  }
  py::Ref body = body_of(node);
  if (!body) return {};
  for (py::Handle child : py::items(body)) {
    if (py::Ref found = unless_raised([&] { return find_method(child, method); }).value_or(py::Ref())) {
      return found;
    }
  }
  return {};
}

void annotation_names(py::Handle node, std::set<std::string>& names) {
  py::DepthGuard guard;
  switch (kind_of(node)) {
    case Kind::Name:
      names.insert(py::source_text(py::attr<"id">(node)));
      break;
    case Kind::Attribute:
      names.insert(py::source_text(py::attr<"attr">(node)));
      annotation_names(py::attr<"value">(node), names);
      break;
    case Kind::Subscript: {
      annotation_names(py::attr<"value">(node), names);
      py::Ref slice = py::attr<"slice">(node);
      if (kind_of(slice) != Kind::Tuple) {
        annotation_names(slice, names);
        break;
      }
      py::Ref elements = py::attr<"elts">(slice);
      if (!py::is_list(elements)) break;
      for (py::Handle element : py::items(elements)) annotation_names(element, names);
      break;
    }
    case Kind::Constant: {
      py::Ref value = py::attr<"value">(node);
      if (py::is_str(value)) names.insert(py::source_text(value));
      break;
    }
    default:
      break;
  }
}

// Names the annotations of the method's positional parameters and its
// return annotation use.
std::set<std::string> used_names(py::Handle method) {
  std::set<std::string> names;
  py::Ref parameters = py::attr<"args">(py::attr<"args">(method));
  if (py::is_list(parameters)) {
    for (py::Handle parameter : py::items(parameters)) {
      py::Ref annotation = py::attr<"annotation">(parameter);
      if (!annotation.is_none()) annotation_names(annotation, names);
    }
  }
  py::Ref returns = py::attr<"returns">(method);
  if (!returns.is_none()) annotation_names(returns, names);
  return names;
}

// ---------------------------------------------------------------- required imports

// The lines of the file's own imports and of the known symbols for the used
// names, and `own` (the line that imports the method) when given; sorted,
// each once.
std::vector<std::string> required_imports(const std::set<std::string>& names, const ImportTable& table,
                                          std::optional<std::string> own) {
  std::vector<std::string> lines;
  for (const std::string& name : names) {
    if (auto it = table.find(name); it != table.end()) {
      lines.push_back(it->second.statement);
      continue;
    }
    auto same_name = [&](const auto& item) { return item.second.from_import && item.second.name == name; };
    if (auto it = std::find_if(table.begin(), table.end(), same_name); it != table.end()) {
      lines.push_back(it->second.statement);
    }
  }
  for (const std::string& name : names) {
    for (const SymbolRow& row : kKnownSymbols) {
      if (row.name == name) lines.push_back("from " + std::string(row.module) + " import " + std::string(row.name));
    }
    for (const LineRow& row : kKnownLines) {
      if (row.name == name) lines.emplace_back(row.line);
    }
  }
  if (own) lines.push_back(std::move(*own));
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

// "from <module> import <method>" for a file under the root.
std::optional<std::string> own_import(const Location& at, std::string_view method) {
  if (!at.under_root) return std::nullopt;
  std::string module = module_path(at);
  if (module.empty()) return std::nullopt;
  return "from " + module + " import " + path_text(method);
}

// ---------------------------------------------------------------- lines that import what the method names

// The names an annotation starts from: a name, the root of an attribute
// chain, each part of a subscript, union, tuple or list, a str constant that
// is a plain name (a forward reference). Literal[...] holds values, and
// Annotated[...] metadata after its type.
void annotation_roots(py::Handle node, std::set<std::string>& names) {
  py::DepthGuard guard;
  switch (kind_of(node)) {
    case Kind::Name:
      names.insert(py::source_text(py::attr<"id">(node)));
      break;
    case Kind::Attribute:
      annotation_roots(py::attr<"value">(node), names);
      break;
    case Kind::Subscript: {
      py::Ref value = py::attr<"value">(node);
      annotation_roots(value, names);
      const std::string callee = common::dotted_name(value);
      const std::string_view last = std::string_view(callee).substr(callee.rfind('.') + 1);
      if (last == "Literal") break;
      py::Ref slice = py::attr<"slice">(node);
      if (last == "Annotated" && kind_of(slice) == Kind::Tuple) {
        py::Ref elements = py::attr<"elts">(slice);
        if (py::is_list(elements) && PyList_GET_SIZE(elements.get()) > 0) {
          annotation_roots(PyList_GET_ITEM(elements.get(), 0), names);
        }
        break;
      }
      annotation_roots(slice, names);
      break;
    }
    case Kind::BinOp:
      annotation_roots(py::attr<"left">(node), names);
      annotation_roots(py::attr<"right">(node), names);
      break;
    case Kind::Tuple:
    case Kind::List: {
      py::Ref elements = py::attr<"elts">(node);
      if (!py::is_list(elements)) break;
      for (py::Handle element : py::items(elements)) annotation_roots(element, names);
      break;
    }
    case Kind::Constant: {
      py::Ref value = py::attr<"value">(node);
      if (py::is_str(value) && PyUnicode_IsIdentifier(value.get()) == 1) names.insert(py::source_text(value));
      break;
    }
    default:
      break;
  }
}

// The names the annotations of all the method's parameters and its return
// annotation start from.
std::set<std::string> annotation_roots(py::Handle method) {
  std::set<std::string> names;
  auto add = [&](py::Handle parameter) {
    if (parameter.is_none()) return;
    py::Ref annotation = py::attr<"annotation">(parameter);
    if (!annotation.is_none()) annotation_roots(annotation, names);
  };
  py::Ref args = py::attr<"args">(method);
  for (const py::Ref& list : {py::attr<"posonlyargs">(args), py::attr<"args">(args), py::attr<"kwonlyargs">(args)}) {
    if (!py::is_list(list)) continue;
    for (py::Handle parameter : py::items(list)) add(parameter);
  }
  add(py::attr<"vararg">(args));
  add(py::attr<"kwarg">(args));
  py::Ref returns = py::attr<"returns">(method);
  if (!returns.is_none()) annotation_roots(returns, names);
  return names;
}

// Classes, functions and names assigned at the module's top level.
std::set<std::string> module_names(py::Handle tree) {
  std::set<std::string> names;
  py::Ref body = body_of(tree);
  if (!body) return names;
  auto add_target = [&](py::Handle target) {
    if (kind_of(target) == Kind::Name) names.insert(py::source_text(py::attr<"id">(target)));
  };
  for (py::Handle stmt : py::items(body)) {
    switch (kind_of(stmt)) {
      case Kind::ClassDef:
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef:
        names.insert(py::source_text(py::attr<"name">(stmt)));
        break;
      case Kind::Assign: {
        py::Ref targets = py::attr<"targets">(stmt);
        if (!py::is_list(targets)) break;
        for (py::Handle target : py::items(targets)) add_target(target);
        break;
      }
      case Kind::AnnAssign:
        add_target(py::attr<"target">(stmt));
        break;
      default:
        break;
    }
  }
  return names;
}

// The name an import record binds in the file.
std::string bound_name(const ImportRecord& r) {
  if (r.alias) return *r.alias;
  if (r.from_import) return *r.name;
  return r.module.substr(0, r.module.find('.'));
}

// For each name: the file's own import that binds it (the first in source
// order); else, for a name the module defines, "from <module> import name";
// else the known symbols' lines. Sorted, each once.
std::vector<std::string> lines_for(const std::set<std::string>& names, const ImportTable& table,
                                   const std::set<std::string>& defined, const std::string& module) {
  std::vector<std::string> lines;
  for (const std::string& name : names) {
    const ImportRecord* binding = nullptr;
    for (const auto& [key, record] : table) {
      if (record.name != "*" && bound_name(record) == name &&
          (!binding || record.line_number < binding->line_number)) {
        binding = &record;
      }
    }
    if (binding) {
      lines.push_back(binding->statement);
    } else if (defined.contains(name)) {
      if (!module.empty()) lines.push_back("from " + module + " import " + name);
    } else {
      for (const SymbolRow& row : kKnownSymbols) {
        if (row.name == name) lines.push_back("from " + std::string(row.module) + " import " + std::string(row.name));
      }
      for (const LineRow& row : kKnownLines) {
        if (row.name == name) lines.emplace_back(row.line);
      }
    }
  }
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

// ---------------------------------------------------------------- result

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json record_json(const ImportRecord& r) {
  return {
      {"type", r.from_import ? "from_import" : "import"},
      {"module", r.module},
      {"name", optional_json(r.name)},
      {"alias", optional_json(r.alias)},
      {"line_number", r.line_number},
      {"level", r.level},
      {"resolved_path", optional_json(r.resolved_path)},
      {"is_local", r.resolved_path.has_value()},
      {"is_stdlib", r.is_stdlib},
      {"import_statement", r.statement},
  };
}

Json resolution(const std::string& root, const std::string& package, const std::vector<std::string>& required,
                const ImportTable& table) {
  Json imports = Json::object();
  Json local = Json::array(), stdlib = Json::array(), external = Json::array();
  for (const auto& [key, record] : table) {
    imports[key] = record_json(record);
    (record.resolved_path ? local : record.is_stdlib ? stdlib : external).push_back(key);
  }
  return {
      {"project_root", path_text(root)},     {"file_package_path", package},
      {"method_required_imports", required}, {"local_modules", std::move(local)},
      {"stdlib_modules", std::move(stdlib)}, {"external_modules", std::move(external)},
      {"file_imports", std::move(imports)},
  };
}

Json resolve(const Location& at, std::string_view method_name, py::Handle tree) {
  ImportTable table;
  collect_imports(tree, table, at);
  std::set<std::string> names;
  if (py::Ref method = find_method(tree, method_name)) names = used_names(method);
  return resolution(at.root, at.package, required_imports(names, table, own_import(at, method_name)), table);
}

}  // namespace

Json resolve_imports(std::string_view file_path, std::string_view method_name, py::Handle tree) {
  const Location at = locate(file_path);
  std::optional<Json> resolved;
  if (tree) resolved = unless_raised([&] { return resolve(at, method_name, tree); });
  return resolved ? std::move(*resolved) : resolution(at.root, "", {}, {});
}

std::vector<std::string> annotation_imports(std::string_view file_path, std::string_view method_name,
                                            py::Handle tree) {
  if (!tree) return {};
  std::optional<std::vector<std::string>> lines = unless_raised([&] {
    const ModuleLocation module = module_location(file_path);
    Location at{module.root};
    at.package = module.package;
    ImportTable table;
    collect_imports(tree, table, at);
    std::set<std::string> names;
    if (py::Ref method = find_method(tree, method_name)) names = annotation_roots(method);
    return lines_for(names, table, module_names(tree), path_text(module.module));
  });
  return lines ? std::move(*lines) : std::vector<std::string>{};
}

}  // namespace ovra::project
