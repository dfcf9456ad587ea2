/*
 * Builds the job payload for one method of one Python file. The file is read, parsed and analysed
 * once, the method's record is picked from that analysis, and the same record, source text and
 * tree then feed every section: method source, user config, dependency facts, project description,
 * import resolution and instructions, module statistics, machine info and, on request, test
 * context. A failed analysis returns an error text in place of a payload, while failures of the
 * optional dependency module are dropped. import_instructions is also callable on its own, joining
 * exact import lines for the method's module with fixed test framework imports.
 */
#include "upload/payload.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "analysis/driver.hpp"
#include "analysis/lookup.hpp"
#include "common/text_match.hpp"
#include "context/context.hpp"
#include "machine/machine_info.hpp"
#include "project/dependencies.hpp"
#include "project/import_facts.hpp"
#include "project/module_paths.hpp"
#include "project/paths.hpp"
#include "project/project.hpp"
#include "upload/method_source.hpp"

namespace ovra::upload {

namespace {

// These always open test_framework_imports, in this order; common external modules are appended
// after them.
constexpr std::array<std::string_view, 3> kTestFrameworkImports{
    "import unittest",
    "from unittest.mock import Mock, patch, MagicMock",
    "import pytest",
};

// External modules that get an import line among the test framework imports.
constexpr std::array<std::string_view, 11> kCommonModules{
    "requests", "json", "datetime", "os", "sys", "pathlib", "asyncio", "typing", "dataclasses", "enum", "collections",
};

// Null both when `object` is not a JSON object and when the key is absent, so callers can probe
// any resolution value.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Keeps the order of first occurrence; a line already present is dropped.
void add_once(std::vector<std::string>& lines, std::string line) {
  if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
}

// The record's dict under `Key`; empty when absent, TypeError when not a dict.
template <py::Name Key>
py::Handle dict_member(const py::Dict& record) {
  // find gives an empty handle both for an absent key and for a failed lookup; a set error tells
  // the two apart.
  py::Handle value = record.find<Key>();
  if (!value) {
    if (PyErr_Occurred()) py::raise();
    return {};
  }
  if (!py::is_dict(value)) py::raise_format(PyExc_TypeError, "'%s' of the analysis is not a dict", Key.text);
  return value;
}

// PyDict_Contains returns -1 when the lookup raised (for example from a key's comparison); that
// error is raised again here.
bool dict_holds(py::Handle dict, py::Handle key) {
  const int found = PyDict_Contains(dict.get(), key.get());
  if (found < 0) py::raise();
  return found == 1;
}

// The name a test imports to reach the method, as analyze_specific_method
// picks it: for "Class.name" that class; for a plain name the function of
// that name, else the first class holding it as a method. Nothing when the
// record holds neither.
std::optional<std::string> imported_name(std::string_view method, const py::Dict& record) {
  // For example, "Shop.total" is qualified with owner "Shop" and name "total"; a plain "total" has
  // no owner.
  const analysis::MethodName wanted = analysis::split_method_name(method);
  py::Ref name = py::str(wanted.name);
  if (!wanted.qualified) {
    // For a plain name, a top-level function wins over any class method of the same name.
    if (py::Handle functions = dict_member<"functions">(record); functions && dict_holds(functions, name)) {
      return std::string(wanted.name);
    }
  }
  py::Handle classes = dict_member<"classes">(record);
  if (!classes) return std::nullopt;
  PyObject *class_name = nullptr, *class_record = nullptr;
  Py_ssize_t pos = 0;
  // Classes are walked in the record's dict order. A plain name returns the first class whose
  // methods hold it; a qualified name skips classes that hold it under another name. So for
  // "B.run", with A and B both defining run, A is skipped and "B" is returned.
  while (PyDict_Next(classes.get(), &pos, &class_name, &class_record)) {
    // A class record that is not a dict raises, but a class whose `methods` is not a dict is
    // skipped. The class name is type-checked only once its class matches.
    if (!py::is_dict(class_record)) py::raise(PyExc_TypeError, "a class record is not a dict");
    py::Handle methods = py::Dict::borrow_dict(class_record).find<"methods">();
    if (!methods) {
      if (PyErr_Occurred()) py::raise();
      continue;
    }
    if (!py::is_dict(methods) || !dict_holds(methods, name)) continue;
    if (!py::is_str(class_name)) py::raise(PyExc_TypeError, "a class name is not a str");
    std::string text = utf8_text(class_name);
    if (!wanted.qualified || text == wanted.owner) return text;
  }
  return std::nullopt;
}

// The lines that import the method's module and what the test needs of it,
// counted from the file's import root: "from <module> import <name>", the
// same through each package that passes the name on, "import <module>", then
// the lines its annotations need.
std::vector<std::string> exact_imports(std::string_view file_path, std::string_view method, const py::Dict& record,
                                       py::Handle tree) {
  const project::ModuleLocation at = project::module_location(file_path);
  const std::string module = project::path_text(at.module);
  std::vector<std::string> lines;
  // An empty module path yields no from/import lines at all; only annotation imports can follow.
  if (!module.empty()) {
    if (std::optional<std::string> name = imported_name(method, record)) {
      // With module m and method "Shop.total", this gives "from m import Shop", then one such line
      // per exporting package, then "import m".
      lines.push_back("from " + module + " import " + *name);
      for (const std::string& package : project::packages_exporting(at, *name, tree)) {
        lines.push_back("from " + project::path_text(package) + " import " + *name);
      }
    }
    lines.push_back("import " + module);
  }
  // Annotation imports are looked up by the bare method name. Empty lines and repeats of earlier
  // lines are dropped; the lines pushed above are not deduplicated.
  const std::string_view last = analysis::split_method_name(method).name;
  for (std::string& line : project::annotation_imports(file_path, last, tree)) {
    if (!line.empty()) add_once(lines, std::move(line));
  }
  return lines;
}

// The template has three headed sections, each line ending in a newline; empty lists leave only
// the headings.
std::string import_template(const std::vector<std::string>& frameworks, const std::vector<std::string>& exact) {
  std::string text = "# Test framework imports\n";
  for (const std::string& line : frameworks) text += line + "\n";
  text += "\n# Application imports\n";
  for (const std::string& line : exact) text += line + "\n";
  text += "\n# Your test class goes here\n";
  return text;
}

// Returns early in two places: without `imports` the result is an empty object, and without
// `constants` it holds only import_dependencies.
Json module_analysis(const py::Dict& record, std::string_view file_path, py::Handle tree) {
  Json analysis = Json::object();
  auto count = [&](py::Handle entries) {
    // PyObject_Size accepts any sized value, not only lists; a value without a size raises.
    const Py_ssize_t n = PyObject_Size(entries.get());
    if (n < 0) py::raise();
    return static_cast<long long>(n);
  };
  py::Handle imports = record.find<"imports">();
  if (!imports) return analysis;
  const long long total_imports = count(imports);
  // Without a tree, the import facts are default-constructed instead of computed.
  const project::ImportFacts facts = tree ? project::import_facts(file_path, tree) : project::ImportFacts{};
  analysis["import_dependencies"] = {
      {"circular_imports", facts.circular},
      {"unused_imports", facts.unused},
      {"conditional_imports", facts.conditional},
      {"dynamic_imports", facts.dynamic},
      {"total_imports", total_imports},
      {"problematic_imports", facts.problematic()},
      {"import_quality_score", facts.quality_score()},
  };
  py::Handle constants = record.find<"constants">();
  if (!constants) return analysis;
  const long long total_constants = count(constants);
  // organization_score ranges from 70 to 100. For example, 31 imports and 10 constants give 70 + 0
  // + 10 = 80.
  analysis["module_quality"] = {
      {"total_imports", total_imports},
      {"total_constants", total_constants},
      {"excessive_imports", total_imports > 30},
      {"organization_score", 70 + (total_imports <= 30 ? 20 : 0) + (total_constants <= 50 ? 10 : 0)},
  };
  return analysis;
}

// The caller's own import_context is kept. A config that is not a JSON object, such as a list,
// passes through unchanged.
Json user_config(const JobRequest& job, const std::optional<std::string>& root) {
  Json config = job.user_config ? to_json(job.user_config) : Json::object();
  if (config.is_object() && !config.contains("import_context")) {
    config["import_context"] = project::import_context(job.file.bytes, root);
  }
  return config;
}

// The dependency text as the caller gave it.
Json dependency_source(const JobRequest& job) {
  // Dereferences dependency_content without a check, so callers must confirm it is set first, as
  // dependency_facts and project_directory do.
  Json source = {{"content", *job.dependency_content}};
  if (job.dependency_filename) source["filename"] = *job.dependency_filename;
  return source;
}

// `name()` of the dependency module; empty on any failure.
template <py::Name Name>
py::Ref call_quietly(py::Handle module) {
  py::Ref result = py::Ref::steal(PyObject_CallMethodNoArgs(module.get(), py::interned<Name>()));
  if (!result) py::clear_ordinary_error();
  return result;
}

// A sequence of str (a str itself is not one) as an array.
std::optional<Json> str_array(py::Handle value) {
  // A str is rejected although it is itself a sequence. A single non-str element rejects the whole
  // value, so detected_databases is set only when every element is a str.
  if (!value || py::is_str(value) || !PySequence_Check(value.get())) return std::nullopt;
  py::Ref items = py::Ref::steal(PySequence_Fast(value.get(), "not a sequence"));
  if (!items) {
    py::clear_ordinary_error();
    return std::nullopt;
  }
  Json array = Json::array();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Handle item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!py::is_str(item)) return std::nullopt;
    array.push_back(utf8_text(item));
  }
  return array;
}

// `dependencies`: the caller's text and what the client package's command
// line module says about it; every failure of that module is ignored.
Json dependency_facts(const JobRequest& job, const std::optional<std::string>& root) {
  // Without dependency content the module is never imported, and the section is an empty object.
  if (!job.dependency_content) return Json::object();
  Json facts = dependency_source(job);
  py::Ref cli = py::Ref::steal(PyImport_ImportModule("ovra_python.cli"));
  // If the import fails, the section holds only the caller's content and filename.
  if (!cli) {
    py::clear_ordinary_error();
    return facts;
  }
  // The module describes the project of this job while it is asked.
  const project::DescribedRootScope scope(cli, root);
  if (py::Ref full = call_quietly<"get_dependency_content">(cli); py::is_str(full)) {
    facts["full_dependency_content"] = utf8_text(full);
  }
  if (std::optional<Json> databases = str_array(call_quietly<"detect_databases">(cli))) {
    facts["detected_databases"] = std::move(*databases);
  }
  if (py::Ref framework = call_quietly<"detect_framework">(cli); py::is_str(framework)) {
    facts["detected_framework"] = utf8_text(framework);
  }
  return facts;
}

// `project_directory`: the project around the file, or null without a root.
Json project_directory(const JobRequest& job, const std::optional<std::string>& root) {
  if (!root) return nullptr;
  Json description = project::describe_project(*root);
  // Dependencies are added only when content was given and the description is an object.
  if (job.dependency_content && description.is_object()) description["dependencies"] = dependency_source(job);
  return description;
}

bool succeeded(const py::Dict& record) { return py::is_true_bool(record.find<"success">()); }

// The `error` text of a failed record.
std::string error_of(const py::Dict& record) {
  py::Handle error = record.find<"error">();
  // An absent or non-str error falls back to "Analysis failed".
  return py::is_str(error) ? utf8_text(error) : std::string("Analysis failed");
}

}  // namespace

Json import_instructions(const Json& resolution, std::string_view method, const py::Dict& record,
                         std::string_view file_path, py::Handle tree) {
  const Json* package_path = member(resolution, "file_package_path");
  // target_module is "" unless the resolution holds file_package_path as a string.
  const std::string package = package_path && package_path->is_string() ? package_path->get<std::string>() : "";
  // Exact imports are computed from the full method name before it is cut to its bare name,
  // because imported_name needs the "Class." part to choose the owning class.
  const std::vector<std::string> exact = exact_imports(file_path, method, record, tree);
  method = analysis::split_method_name(method).name;

  std::vector<std::string> frameworks(kTestFrameworkImports.begin(), kTestFrameworkImports.end());
  // Only external modules named in kCommonModules get an import line, added once each, after the
  // framework imports.
  if (const Json* external = member(resolution, "external_modules"); external && external->is_array()) {
    for (const Json& module : *external) {
      if (module.is_string() && match::equals_any(module.get_ref<const std::string&>(), kCommonModules)) {
        add_once(frameworks, "import " + module.get<std::string>());
      }
    }
  }

  return {
      {"exact_imports", exact},
      {"test_framework_imports", frameworks},
      {"target_module", package},
      {"target_method", method},
      {"import_template", import_template(frameworks, exact)},
      {"instructions",
       {
           {"primary", "Use EXACTLY these import statements at the top of your test file"},
           {"secondary", "Do not modify or guess import paths - copy these exactly"},
           {"template_usage", "Copy the import_template section directly into your test file"},
       }},
  };
}

JobPayload build_payload(const JobRequest& job) {
  // The one read and parse of the file that every step shares.
  const analysis::ParsedFile file = analysis::analyze_file_once(job.file);
  // Two early exits: a failed file analysis, then a failed pick of the method; either returns an
  // empty payload with the error text.
  if (!succeeded(file.record)) return {{}, error_of(file.record)};
  const py::Dict analysis = analysis::pick_method(file.record, job.method);
  if (!succeeded(analysis)) return {{}, error_of(analysis)};
  // The bare name feeds resolve_imports and the payload's `method`, while job.method, possibly
  // qualified, feeds method_source, import_instructions and test_context.
  const std::string_view method = analysis::split_method_name(job.method).name;

  Json payload = Json::object();
  payload["analysis"] = to_json(analysis);
  payload["method_source"] = method_source(file.text, file.tree, job.method);
  // One search for the project root serves the import context and the description.
  const std::optional<std::string> root = project::find_project_root(job.file.bytes);
  payload["user_config"] = user_config(job, root);
  payload["dependencies"] = dependency_facts(job, root);
  payload["project_directory"] = project_directory(job, root);
  Json resolution = project::resolve_imports(job.file.bytes, method, file.tree);
  payload["import_instructions"] = import_instructions(resolution, job.method, file.record, job.file.bytes, file.tree);
  // The resolution is moved only after import_instructions has read it.
  payload["enhanced_imports"] = std::move(resolution);
  payload["module_analysis"] = module_analysis(file.record, job.file.bytes, file.tree);
  payload["machine_info"] = to_json(machine::get_machine_info());
  payload["file_path"] = utf8_text(job.file.text);
  payload["method"] = method;
  // import_names is always an empty array here.
  payload["import_names"] = Json::array();
  // test_context is added only when the request asks for it.
  if (job.include_test_context) {
    payload["test_context"] = to_json(context::test_context_of(file.tree, job.file.bytes, job.method));
  }
  return {std::move(payload), {}};
}

}  // namespace ovra::upload
