/*
 * Answers narrow questions about one Python file: the names of its top-level functions and of
 * methods directly in top-level classes, its count of test_ functions, and one function's or
 * method's record. The name and test tools parse the file through parse_file and walk the tree
 * themselves. They treat an unreadable or unparsable file as having no names and no tests. The
 * single-method tool runs the full analyze_file and then searches its functions and classes tables
 * through entry_of and method_match.
 */
#include "analysis/lookup.hpp"

#include <string>

#include "analysis/driver.hpp"
#include "analysis/source_file.hpp"
#include "host/kinds.hpp"

namespace ovra::analysis {

namespace {

// The parsed module of a readable, parsable file; empty otherwise. Importing
// `ast` itself must succeed: only reading and parsing failures are absorbed.
py::Ref parse_file(std::string_view file_path) {
  SourceFile source = read_source_file(file_path);
  if (!source.text) return {};
  py::GcPause pause;
  py::Ref tree = parse_source(source.text);
  // The parse error is cleared here, so the caller sees only an empty tree.
  if (!tree) PyErr_Clear();
  return tree;
}

py::Ref module_body(py::Handle tree) {
  py::Ref body = py::attr<"body">(tree);
  if (!py::is_list(body)) py::raise(PyExc_TypeError, "module body is not a list");
  return body;
}

bool is_function(Kind kind) { return kind == Kind::FunctionDef || kind == Kind::AsyncFunctionDef; }

bool has_test_name(py::Handle function) {
  py::Ref name = py::attr<"name">(function);
  if (!py::is_str(name)) return false;
  // Direction -1 tests the start of the name: "test_add" matches, while "tests" and "my_test_" do
  // not. A negative result means the call failed with an error set.
  Py_ssize_t match = PyUnicode_Tailmatch(name.get(), py::interned<"test_">(), 0, PY_SSIZE_T_MAX, -1);
  if (match < 0) py::raise();
  return match == 1;
}

int count_tests(py::Handle node);

int count_tests_in(py::Handle statements) {
  int count = 0;
  for (py::Handle stmt : py::items(statements)) count += count_tests(stmt);
  return count;
}

// Functions count when named test_* and are not searched further; classes and
// every other node with a list `body` are searched through that body only.
int count_tests(py::Handle node) {
  py::DepthGuard guard;
  const Kind kind = kind_of(node);
  // A test function's own body is never searched, so test_ functions nested inside it are not
  // counted.
  if (is_function(kind)) return has_test_name(node) ? 1 : 0;
  // A class's body is read as a required attribute. For other nodes a missing body just means no
  // tests, so if, with and try blocks are searched through body but not through orelse or
  // handlers.
  py::Ref body = kind == Kind::ClassDef ? py::attr<"body">(node) : py::opt_attr<"body">(node);
  if (!body || !py::is_list(body)) return 0;
  return count_tests_in(body);
}

// The record filed under `name` in `record[key]`, when that is a dict.
template <py::Name Key>
py::Handle entry_of(py::Handle record, py::Handle name) {
  // A missing key or a non-dict table gives an empty handle, and only a lookup error propagates.
  // The handle returned is borrowed from the record.
  py::Handle table = PyDict_GetItemWithError(record.get(), py::interned<Key>());
  if (!table) {
    if (PyErr_Occurred()) py::raise();
    return {};
  }
  if (!py::is_dict(table)) return {};
  py::Handle entry = PyDict_GetItemWithError(table.get(), name.get());
  if (!entry && PyErr_Occurred()) py::raise();
  return entry;
}

// The names of the top-level functions and of the functions directly in
// top-level classes, in source order; the latter "Class.name" when `qualified`.
py::List names_in(py::Handle tree, bool qualified) {
  py::List names = py::List::make();
  py::Ref body = module_body(tree);
  for (py::Handle stmt : py::items(body)) {
    const Kind kind = kind_of(stmt);
    if (is_function(kind)) {
      // Nested classes are not searched; only functions directly in a top-level class are listed.
      names.append(py::attr<"name">(stmt));
    } else if (kind == Kind::ClassDef) {
      py::Ref class_body = py::attr<"body">(stmt);
      if (!py::is_list(class_body)) continue;
      py::Ref prefix;
      // The "Class." prefix is built once per class, so class A with methods f and g gives "A.f"
      // and "A.g".
      if (qualified) prefix = py::Ref::checked(PyUnicode_Concat(py::attr<"name">(stmt).get(), py::interned<".">()));
      for (py::Handle member : py::items(class_body)) {
        if (!is_function(kind_of(member))) continue;
        py::Ref name = py::attr<"name">(member);
        names.append(qualified ? py::Ref::checked(PyUnicode_Concat(prefix.get(), name.get())) : name);
      }
    }
  }
  return names;
}

py::Ref method_names(std::string_view file_path, bool qualified) {
  py::Ref tree = parse_file(file_path);
  // An unreadable or unparsable file gives an empty list, not an error.
  if (!tree) return py::List::make();
  return names_in(tree, qualified);
}

// {type "method", class_name, data} for the method `name` of the class
// record `record` filed under `class_name`; empty when it has none.
py::Dict method_match(py::Handle class_name, py::Handle record, py::Handle name) {
  // A class record that is not a dict, or that has no dict methods table, yields no match.
  if (!py::is_dict(record)) return {};
  py::Handle method = entry_of<"methods">(record, name);
  if (!method) return {};
  py::Dict match = py::Dict::make();
  match.set_str<"type">("method");
  match.set<"class_name">(class_name);
  match.set<"data">(method);
  return match;
}

}  // namespace

MethodName split_method_name(std::string_view text) {
  const std::size_t dot = text.rfind('.');
  // Splits at the last dot: "A.B.f" gives owner "A.B" and name "f". "f" gives an unqualified name
  // with an empty owner.
  if (dot == std::string_view::npos) return {false, {}, text};
  return {true, text.substr(0, dot), text.substr(dot + 1)};
}

py::Ref get_method_names(std::string_view file_path) { return method_names(file_path, false); }

py::Ref qualified_method_names(std::string_view file_path) { return method_names(file_path, true); }

py::List qualified_names_in(py::Handle tree) { return names_in(tree, true); }

py::Ref count_test_methods(std::string_view file_path) {
  py::Ref tree = parse_file(file_path);
  // An unreadable or unparsable file counts zero tests.
  if (!tree) return py::integer(0);
  return py::integer(count_tests_in(module_body(tree)));
}

py::Dict analyze_specific_method(const py::FsPath& file_path, std::string_view method_name) {
  return pick_method(analyze_file(file_path), method_name);
}

py::Dict pick_method(const py::Dict& analysis, std::string_view method_name) {
  const MethodName wanted = split_method_name(method_name);
  py::Ref name = py::str(wanted.name);

  py::Dict match;
  // A qualified name is searched only in its own class, with no fallback to the functions or to
  // other classes.
  if (wanted.qualified) {
    py::Ref owner = py::str(wanted.owner);
    if (py::Handle record = entry_of<"classes">(analysis, owner)) match = method_match(owner, record, name);
  } else if (py::Handle function = entry_of<"functions">(analysis, name)) {
    match = py::Dict::make();
    match.set_str<"type">("function");
    match.set<"data">(function);
  } else if (py::Handle classes = analysis.find<"classes">(); classes && py::is_dict(classes)) {
    PyObject *class_name = nullptr, *record = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(classes.get(), &pos, &class_name, &record)) {
      match = method_match(class_name, record, name);
      if (match) break;
    }
  }

  py::Dict result = py::Dict::make();
  // A failed analysis has no classes or functions tables, so its read or parse error is reported
  // as this not-found message instead.
  if (!match) {
    std::string error = "Method '";
    error += method_name;
    error += "' not found in file";
    result.set_str<"error">(error);
    result.set<"success">(Py_False);
    return result;
  }
  py::Handle metadata = analysis.find<"metadata">();
  // Metadata falls back to None when the analysis has none.
  result.set<"metadata">(metadata ? metadata : py::Handle(Py_None));
  result.set<"method_metadata">(match);
  result.set<"success">(Py_True);
  return result;
}

}  // namespace ovra::analysis
