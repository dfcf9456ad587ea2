/*
 * Turns Python source text, or a file read through read_source_file, into a module record dict.
 * The record holds metadata and then either an error with success False, or the classes,
 * functions, imports and constants of the module's top-level statements plus a summary. Parsing
 * happens once in parse_module, which captures the failure text right away so module_record can
 * still build a failure record. module_record walks the body in order and hands each statement, by
 * kind, to the class and function analyzers or to the local import and constant recorders. It also
 * notes every statement in one ModuleBindings, and module_summary finally reduces the import and
 * constant tables to counts and scores.
 */
#include "analysis/driver.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/imports.hpp"
#include "analysis/source_file.hpp"
#include "classes/class_record.hpp"
#include "function/function.hpp"
#include "host/kinds.hpp"
#include "types/types.hpp"

namespace ovra::analysis {

namespace {

// Counts newline characters, plus one for a last line without its own newline: "a\nb" gives 2,
// "a\nb\n" gives 2 and "\n" gives 1.
long long line_count(std::string_view text) {
  if (text.empty()) return 0;
  // Counted in blocks of at most 255 bytes with a byte-wide counter, a loop
  // the compiler turns into wide compares.
  long long lines = 0;
  for (std::size_t i = 0; i < text.size();) {
    // A block holds at most 255 bytes, so the byte-wide in_block can reach 255 but never wrap.
    const std::size_t end = std::min(text.size(), i + 255);
    unsigned char in_block = 0;
    for (; i < end; ++i) in_block += text[i] == '\n' ? 1 : 0;
    lines += in_block;
  }
  // Only nonempty text reaches here, so back() has a character to read.
  if (text.back() != '\n') ++lines;
  return lines;
}

py::Dict metadata(py::Handle code, std::string_view text, py::Handle path) {
  py::Dict m = py::Dict::make();
  if (path) {
    m.set<"file_path">(path);
  } else {
    m.set_str<"file_path">("string");
  }
  // The size of the view `text`, counted in its bytes rather than in the str's characters.
  m.set_int<"code_length">(static_cast<long long>(text.size()));
  m.set_int<"line_count">(line_count(text));
  // The caller's str object itself is stored next to the counts derived from it.
  m.set<"original_code">(code);
  return m;
}

}  // namespace

// "Parse error: " + qualified type name + ": " + str(exception). Only an
// ordinary error reaches here (see parse_source).
std::string parse_error_text() {
  // Takes the pending error off first, so the calls below run with no error set; each of them may
  // set and then clear its own.
  py::Ref error = py::take_error();
  PyObject* exception = py::present(error.get());
  std::string text = "Parse error: ";
  py::Ref qualname = py::Ref::steal(PyType_GetQualName(Py_TYPE(exception)));
  // When the qualified name cannot be had, its error is dropped and the plain type name is used
  // instead.
  if (qualname) {
    text += py::source_text(qualname);
  } else {
    py::clear_ordinary_error();
    text += py::type_name(exception);
  }
  text += ": ";
  py::Ref str = py::Ref::steal(PyObject_Str(exception));
  // A str() that raises still yields a complete message, ending in a fixed placeholder.
  if (str) {
    text += py::source_text(str);
  } else {
    py::clear_ordinary_error();
    text += "<exception str() failed>";
  }
  return text;
}

namespace {

// Most keys of an import entry: its own five and those of classify_import.
constexpr Py_ssize_t kImportKeys = 9;

// Files one entry per alias under the dotted module name. `import os.path as p` gives key
// "os.path" with as "p", and a later import of the same name replaces the earlier entry.
void record_import(py::Handle stmt, py::Dict& imports) {
  py::Ref names = py::attr<"names">(stmt);
  if (!py::is_list(names)) return;
  for (py::Handle alias : py::items(names)) {
    py::Ref name = py::attr<"name">(alias);
    std::string_view module = py::utf8(name);
    py::Ref asname = py::attr<"asname">(alias);
    py::Dict entry = py::Dict::presized(kImportKeys);
    entry.set<"type">(py::interned<"import">());
    entry.set<"module">(name);
    entry.set<"line_number">(py::attr<"lineno">(stmt));
    // The as key is present only for aliased imports.
    if (!asname.is_none()) entry.set<"as">(asname);
    classify_import(module, entry);
    imports.set(name, entry);
  }
}

// Keys entries as "module.name": `from typing import List` gives "typing.List", classified as a
// typing import in the containers category. When the module is None, as in `from . import x`, the
// entry is keyed by the name alone and has no module key.
void record_import_from(py::Handle stmt, py::Dict& imports) {
  py::Ref module = py::attr<"module">(stmt);
  py::Ref names = py::attr<"names">(stmt);
  if (!py::is_list(names)) return;
  for (py::Handle alias : py::items(names)) {
    py::Ref name = py::attr<"name">(alias);
    py::Ref asname = py::attr<"asname">(alias);
    py::Dict entry = py::Dict::presized(kImportKeys);
    entry.set<"type">(py::interned<"from_import">());
    entry.set<"name">(name);
    entry.set<"line_number">(py::attr<"lineno">(stmt));
    if (!module.is_none()) entry.set<"module">(module);
    if (!asname.is_none()) entry.set<"as">(asname);
    std::string key;
    if (!module.is_none()) {
      key = py::utf8(module);
      key += '.';
    }
    key += py::utf8(name);
    classify_import(key, entry);
    imports.set(key, entry);
  }
}

// The five predicates shared by both constant forms, in record order.
void set_predicates(py::Dict& entry, std::string_view type) {
  types::set_type_predicates<"is_generic", "is_union", "is_literal", "is_protocol", "is_callable">(entry, type);
}

// Makes one constant entry per plain-name target and skips tuple, attribute and subscript targets.
// A statement with no plain-name target adds nothing.
void record_assign(py::Handle stmt, py::Dict& constants) {
  py::Ref targets = py::attr<"targets">(stmt);
  py::Ref value = py::attr<"value">(stmt);
  if (!py::is_list(targets)) return;
  // Computed at the first named target and shared by the others, as `a = b = []`
  // binds one object to both names.
  py::Ref literal;
  std::string type;
  for (py::Handle target : py::items(targets)) {
    py::Ref id = py::opt_attr<"id">(target);
    if (!id) continue;  // tuples, attributes, subscripts
    py::Dict entry = py::Dict::make();
    entry.set<"name">(id);
    entry.set<"line_number">(py::attr<"lineno">(stmt));
    entry.set<"has_annotation">(Py_False);
    // Lazy, so a statement whose targets are all skipped never calls literal_value or infer_type.
    if (!literal) {
      literal = types::literal_value(value);
      type = types::infer_type(value);
    }
    entry.set<"value">(literal);
    entry.set_str<"type">(type);
    entry.set<"type_analysis">(types::analyze_type_text(type));
    set_predicates(entry, type);
    // A later binding of the same name replaces the earlier entry.
    constants.set(id, entry);
  }
}

// Records an annotated assignment only when its target is a plain name; `obj.x: int = 1` adds
// nothing.
void record_ann_assign(py::Handle stmt, py::Dict& constants) {
  py::Ref target = py::attr<"target">(stmt);
  py::Ref annotation = py::attr<"annotation">(stmt);
  py::Ref value = py::attr<"value">(stmt);
  py::Ref id = py::opt_attr<"id">(target);
  if (!id) return;

  py::Dict entry = py::Dict::make();
  entry.set<"name">(id);
  entry.set<"line_number">(py::attr<"lineno">(stmt));
  entry.set<"has_annotation">(Py_True);
  const std::string text = types::annotation_to_text(annotation);
  entry.set_str<"annotation">(text);
  types::add_annotation_keys(entry, text);

  // Only a bare declaration such as `x: int` has no value node; `x: int = None` takes the other
  // branch, with a None constant as its value.
  if (value.is_none()) {
    entry.set<"value">(Py_None);
    entry.set_str<"inferred_type">("None");
    // For `x: int` this is false, and the warning reads "Annotation 'int' does not allow None
    // value".
    const bool compatible = types::is_optional(text) || text == "None" || text == "Any";
    // This branch sets none_compatible, not type_compatible, so module_summary never counts a bare
    // declaration as a mismatch.
    entry.set_bool<"none_compatible">(compatible);
    if (!compatible) entry.set_str<"type_mismatch_warning">("Annotation '" + text + "' does not allow None value");
  } else {
    entry.set<"value">(types::literal_value(value));
    const std::string inferred = types::infer_type(value);
    entry.set_str<"inferred_type">(inferred);
    const bool compatible = types::types_compatible(text, inferred);
    entry.set_bool<"type_compatible">(compatible);
    if (!compatible) {
      entry.set_str<"type_mismatch_warning">("Annotation '" + text + "' may not match inferred type '" + inferred +
                                             "'");
    }
    entry.set<"inferred_type_analysis">(types::analyze_type_text(inferred));
  }
  constants.set(id, entry);
}

// Truncates toward zero: 2 of 3 gives 66. An empty whole gives 0 instead of dividing by zero.
int percentage(int part, int whole) {
  if (whole == 0) return 0;
  return static_cast<int>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

// Reduces the import and constant tables to counts, percentages and two scores. Entries that are
// not dicts are passed over and counted nowhere.
py::Dict module_summary(const py::Dict& imports, const py::Dict& constants) {
  int total_imports = 0, typing_imports = 0, stdlib_imports = 0, framework_imports = 0;
  std::vector<std::string> frameworks;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(imports.get(), &pos, &key, &value)) {
    if (!PyDict_Check(value)) continue;
    py::Dict entry = py::Dict::borrow_dict(value);
    ++total_imports;
    if (py::is_true_bool(entry.find<"is_typing">())) ++typing_imports;
    if (py::is_true_bool(entry.find<"is_stdlib">())) ++stdlib_imports;
    py::Handle framework = entry.find<"framework">();
    // Only a non-empty str framework counts. Each name is kept once, in first-seen order, for
    // framework_list.
    if (framework && py::is_str(framework) && PyUnicode_GET_LENGTH(framework.get()) > 0) {
      ++framework_imports;
      std::string name = py::source_text(framework);
      if (std::find(frameworks.begin(), frameworks.end(), name) == frameworks.end()) frameworks.push_back(name);
    }
  }

  int total_constants = 0, annotated = 0, mismatches = 0, generic = 0, unions = 0;
  pos = 0;
  while (PyDict_Next(constants.get(), &pos, &key, &value)) {
    if (!PyDict_Check(value)) continue;
    py::Dict entry = py::Dict::borrow_dict(value);
    ++total_constants;
    if (py::is_true_bool(entry.find<"has_annotation">())) ++annotated;
    // Only an explicit False counts, so constants without the key, whether unannotated or
    // annotated without a value, are never mismatches.
    if (py::is_false_bool(entry.find<"type_compatible">())) ++mismatches;
    if (py::is_true_bool(entry.find<"is_generic">())) ++generic;
    if (py::is_true_bool(entry.find<"is_union">())) ++unions;
  }

  const int frameworks_used = static_cast<int>(frameworks.size());
  const int typing_percentage = percentage(typing_imports, total_imports);
  const int annotation_percentage = percentage(annotated, total_constants);
  // Example: 3 constants, 2 annotated and 1 mismatch give 66 - 10 = 56. Any result below 1 is
  // reported as 0.
  const int quality = annotation_percentage - 10 * mismatches;

  // Fifteen keys follow, and the dict is sized for all of them up front.
  py::Dict s = py::Dict::presized(15);
  s.set_int<"total_imports">(total_imports);
  s.set_int<"typing_imports">(typing_imports);
  s.set_int<"stdlib_imports">(stdlib_imports);
  s.set_int<"framework_imports">(framework_imports);
  s.set_int<"frameworks_used">(frameworks_used);
  py::List list = py::List::make();
  for (const std::string& f : frameworks) list.append_str(f);
  s.set<"framework_list">(list);
  s.set_int<"total_constants">(total_constants);
  s.set_int<"annotated_constants">(annotated);
  s.set_int<"type_mismatches">(mismatches);
  s.set_int<"generic_constants">(generic);
  s.set_int<"union_constants">(unions);
  s.set_int<"typing_import_percentage">(typing_percentage);
  s.set_int<"constant_annotation_percentage">(annotation_percentage);
  // Weights are union 1, generic 2, typing import 2, annotated constant 3 and distinct framework
  // 1; e.g. 1 typing import and 2 annotated constants give 2 + 6 = 8.
  s.set_int<"module_sophistication_score">(unions + 2 * generic + 2 * typing_imports + 3 * annotated + frameworks_used);
  s.set_int<"module_type_quality_score">(quality < 1 ? 0 : quality);
  return s;
}

// The record of `code` already parsed into `tree`; an empty tree means the
// parse failed with `parse_error`.
py::Dict module_record(py::Handle code, py::Handle tree, const std::string& parse_error, py::Handle path) {
  const std::string_view text = py::utf8(code);
  py::Dict record = py::Dict::make();
  record.set<"metadata">(metadata(code, text, path));
  // The failure record keeps the metadata but has no classes, functions, imports, constants or
  // summary keys.
  if (!tree) {
    record.set_str<"error">(parse_error);
    record.set<"success">(Py_False);
    return record;
  }

  py::Dict classes = py::Dict::make();
  py::Dict functions = py::Dict::make();
  py::Dict imports = py::Dict::make();
  py::Dict constants = py::Dict::make();

  py::Ref body = py::attr<"body">(tree);
  if (!py::is_list(body)) py::raise(PyExc_TypeError, "module body is not a list");
  // The names bound so far: which decorators are on a Flask, FastAPI or Sanic object.
  frameworks::routes::ModuleBindings bindings;
  // Only top-level statements are visited. Other kinds, such as if blocks or bare expressions,
  // fill no table but still reach the bindings.
  for (py::Handle stmt : py::items(body)) {
    const Kind kind = kind_of(stmt);
    switch (kind) {
      case Kind::ClassDef:
        classes::analyze_class(stmt, classes);
        break;
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef:
        function::analyze_function(stmt, functions, &bindings);
        break;
      case Kind::Import:
        record_import(stmt, imports);
        break;
      case Kind::ImportFrom:
        record_import_from(stmt, imports);
        break;
      case Kind::Assign:
        record_assign(stmt, constants);
        break;
      case Kind::AnnAssign:
        record_ann_assign(stmt, constants);
        break;
      default:
        break;
    }
    // A statement that does not read binds nothing here; its record says what it is.
    py::optional_step([&] {
      // Noted after the statement's own analysis, so a function is analyzed against the bindings
      // of earlier statements only.
      bindings.note(stmt, kind);
      return true;
    });
  }

  record.set<"classes">(classes);
  record.set<"functions">(functions);
  record.set<"imports">(imports);
  record.set<"constants">(constants);
  // Built last, once both tables are complete.
  record.set<"module_summary">(module_summary(imports, constants));
  record.set<"success">(Py_True);
  return record;
}

// Parses `code`; on failure the tree is empty and `error` holds the record's text.
py::Ref parse_module(py::Handle code, std::string& error) {
  // The text is taken at once, while the parse error is still the one pending.
  py::Ref tree = parse_source(code);
  if (!tree) error = parse_error_text();
  return tree;
}

// A read failure has only error and success keys, with no metadata, since there is no text to
// measure.
py::Dict read_failure(const std::string& reason) {
  py::Dict failure = py::Dict::make();
  failure.set_str<"error">("Failed to read file: " + reason);
  failure.set<"success">(Py_False);
  return failure;
}

}  // namespace

py::Dict analyze_text(py::Handle code, py::Handle path) {
  // Held for the whole parse and analysis and released when analyze_text returns.
  py::GcPause pause;
  py::utf8(code);  // a str that is not UTF-8 fails before parsing
  std::string error;
  py::Ref tree = parse_module(code, error);
  return module_record(code, tree, error, path);
}

py::Dict analyze_file(const py::FsPath& path) {
  SourceFile file = read_source_file(path.bytes);
  if (!file.text) return read_failure(file.error);
  // Reading uses the path's bytes, while the record's file_path is its text form.
  return analyze_text(file.text, path.text);
}

ParsedFile analyze_file_once(const py::FsPath& path) {
  py::GcPause pause;
  SourceFile file = read_source_file(path.bytes);
  ParsedFile parsed;
  // An unreadable file still yields a str, the empty one, so the parse below runs on it. The tree
  // is then an empty module while the record is the read-failure dict.
  parsed.text = file.text ? file.text : py::str("");
  std::string error;
  parsed.tree = parse_module(parsed.text, error);
  parsed.record = file.text ? module_record(parsed.text, parsed.tree, error, path.text) : read_failure(file.error);
  return parsed;
}

}  // namespace ovra::analysis
