/*
 * Reads pytest's naming settings from the project root and uses them to decide which files,
 * classes and functions are tests, and where a new test file should go. read_test_naming tries
 * kConfigFiles in order and parses the first usable one with Python's tomllib or configparser. It
 * copies each setting that is a list, or a text split into shell words, into a TestNaming, then
 * appends the words of PYTEST_ADDOPTS. suggested_test_path prefers the strongest existing test
 * file, then a testpaths directory, then tests/, then the module's own directory. glob_match is
 * the shared matcher behind the file, class and function checks.
 */
#include "context/tests/test_naming.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "analysis/source_file.hpp"
#include "context/project/project_tree.hpp"
#include "project/file_system.hpp"

namespace ovra::context {

namespace {

// Configuration files in the order pytest prefers them, with the section
// that holds its settings ("" for pyproject.toml's table).
struct ConfigFile {
  std::string_view name;
  std::string_view section;
  // When true, a file without the section still ends the search, with empty settings; when false
  // the search moves on to the next file.
  bool counts_without_section;
};
constexpr ConfigFile kConfigFiles[] = {
    {"pytest.ini", "pytest", true}, {".pytest.ini", "pytest", true},     {"pyproject.toml", "", false},
    {"tox.ini", "pytest", false},   {"setup.cfg", "tool:pytest", false},
};

constexpr std::string_view kGlobCharacters = "*?[";
constexpr const char* kAddoptsVariable = "PYTEST_ADDOPTS";

py::Ref import(const char* name) { return py::Ref::checked(PyImport_ImportModule(name)); }

// Items that are not strings are dropped, so ["a", 1] gives {"a"}.
std::vector<std::string> texts(py::Handle list) {
  std::vector<std::string> out;
  for (py::Handle item : py::items(list)) {
    if (py::is_str(item)) out.push_back(py::source_text(item));
  }
  return out;
}

// An ini value split as pytest splits it (shell words).
py::Ref shell_words(py::Handle value) {
  // For example "-q --tb=short" becomes ["-q", "--tb=short"], and quoted words stay whole.
  return py::Ref::checked(PyObject_CallOneArg(py::attr<"split">(import("shlex")).get(), value.get()));
}

// A setting: a list of texts (a TOML list, or a text split into shell words).
std::optional<std::vector<std::string>> setting(py::Handle value) {
  // A missing key, or a value that is neither text nor list, gives nothing, so apply keeps the
  // default already in place.
  if (!value) return std::nullopt;
  if (py::is_str(value)) return texts(shell_words(value));
  if (py::is_list(value)) return texts(value);
  return std::nullopt;
}

// The settings table of a configuration file's text, or nothing when it has none.
py::Ref settings_of(const ConfigFile& config, py::Handle text) {
  // An empty section marks pyproject.toml. A missing tool or pytest key clears the error and
  // returns nothing, so read_test_naming tries the next file.
  if (config.section.empty()) {
    py::Ref data = py::Ref::checked(PyObject_CallOneArg(py::attr<"loads">(import("tomllib")).get(), text.get()));
    py::Ref tool = py::Ref::steal(PyObject_GetItem(data.get(), py::str("tool").get()));
    py::Ref pytest = tool ? py::Ref::steal(PyObject_GetItem(tool.get(), py::str("pytest").get())) : py::Ref();
    if (!pytest) {
      py::clear_skippable_error();
      return {};
    }
    py::Ref options = py::Ref::steal(PyObject_GetItem(pytest.get(), py::str("ini_options").get()));
    if (!options) py::clear_skippable_error();
    return options && PyDict_Check(options.get()) ? options : pytest;  // a native table holds them directly
  }
  py::Ref parser_type = py::attr<"RawConfigParser">(import("configparser"));
  // strict=False merges repeated sections and options instead of raising. RawConfigParser does no
  // interpolation, so a '%' in a value stays literal.
  py::Ref kwargs = py::Ref::checked(Py_BuildValue("{s:O}", "strict", Py_False));
  py::Ref empty = py::Ref::checked(PyTuple_New(0));
  py::Ref parser = py::Ref::checked(PyObject_Call(parser_type.get(), empty.get(), kwargs.get()));
  py::Ref read = py::Ref::checked(PyObject_CallMethod(parser.get(), "read_string", "O", text.get()));
  py::Ref section = py::str(config.section);
  py::Ref has = py::Ref::checked(PyObject_CallMethod(parser.get(), "has_section", "O", section.get()));
  // Without the section, pytest.ini and .pytest.ini still count and yield an empty dict; the other
  // files yield nothing.
  if (has.get() != Py_True) return config.counts_without_section ? py::Ref::checked(PyDict_New()) : py::Ref();
  py::Ref items = py::Ref::checked(PyObject_CallMethod(parser.get(), "items", "O", section.get()));
  // dict() turns the list of (key, value) pairs into the settings table.
  return py::Ref::checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), items.get()));
}

template <py::Name Key>
void apply(py::Handle settings, std::vector<std::string>& into) {
  // A null result with no error set means the key is absent rather than failed.
  py::Handle value =
      PyDict_Check(settings.get()) ? PyDict_GetItemWithError(settings.get(), py::interned<Key>()) : nullptr;
  if (!value && PyErr_Occurred()) py::raise();
  if (std::optional<std::vector<std::string>> list = setting(value)) into = std::move(*list);
}

// `name` starts with `option`, or matches it as a glob when it holds glob characters.
bool prefix_or_glob(const std::vector<std::string>& options, std::string_view name) {
  for (const std::string& option : options) {
    if (name.starts_with(option)) return true;
    // The glob is tried only when the option holds *, ? or [. For example "Test" accepts "TestFoo"
    // by prefix, and "*Suite" accepts "MySuite".
    if (option.find_first_of(kGlobCharacters) != std::string::npos && glob_match(option, name)) return true;
  }
  return false;
}

}  // namespace

TestNaming read_test_naming(const fs::path& root) {
  TestNaming naming;
  const fs::path resolved_root = resolved(root);
  for (const ConfigFile& config : kConfigFiles) {
    const fs::path path = root / config.name;
    // Skips a configuration path that resolves outside the root, such as a symlink pointing
    // elsewhere.
    if (!resolves_inside(path, resolved_root)) continue;
    analysis::SourceFile source = analysis::read_source_file(path.native());
    if (!source.text) continue;
    py::Ref settings = py::optional_step([&] { return settings_of(config, source.text); });
    if (!settings) continue;
    py::optional_step([&] {
      apply<"python_files">(settings, naming.files);
      apply<"python_classes">(settings, naming.classes);
      apply<"python_functions">(settings, naming.functions);
      apply<"testpaths">(settings, naming.testpaths);
      apply<"addopts">(settings, naming.addopts);
      return 0;
    });
    // The first file with settings wins, even if it sets none of the five keys.
    break;
  }
  // pytest puts the variable's options after the file's.
  if (const char* env = std::getenv(kAddoptsVariable); env != nullptr && *env != '\0') {
    py::optional_step([&] {
      std::vector<std::string> words = texts(shell_words(py::str(env)));
      naming.addopts.insert(naming.addopts.end(), words.begin(), words.end());
      return 0;
    });
  }
  return naming;
}

namespace {

// The first `testpaths` entry that is a directory below the root (relative,
// with no glob and no step up; pytest passes over those that do not exist);
// empty when there is none.
std::string testpaths_directory(const fs::path& root, const std::vector<std::string>& testpaths) {
  // Each entry is copied so it can be trimmed; for example "./tests/" becomes "tests", while "/"
  // is kept and then rejected as absolute.
  for (std::string dir : testpaths) {
    while (dir.starts_with("./")) dir.erase(0, 2);
    while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
    if (dir.empty() || dir == "." || dir.starts_with('/') || dir.find_first_of(kGlobCharacters) != std::string::npos)
      continue;
    const fs::path relative(dir);
    // Any ".." component is rejected, even one that would land back inside the root.
    if (std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; })) continue;
    const fs::path full = root / relative;
    if (project::is_dir(full) && resolves_inside(full, resolved(root))) return dir;
  }
  return {};
}

}  // namespace

std::string suggested_test_path(const fs::path& root, const fs::path& file, std::string_view module,
                                const TestNaming& naming, const std::optional<std::string>& strongest) {
  if (strongest) return *strongest;
  // The module's own name as the file system spells it: the file's, or its package's.
  std::string name = file.filename().native();
  if (name.ends_with(".py")) name.resize(name.size() - 3);
  // For a package's __init__.py the package directory names the test, so pkg/__init__.py gives
  // test_pkg.py.
  if (name == "__init__" && !module.empty()) name = file.parent_path().filename().native();
  if (name.empty()) name = file.stem().native();
  const std::string test_name = "test_" + name + ".py";
  if (const std::string dir = testpaths_directory(root, naming.testpaths); !dir.empty()) return dir + "/" + test_name;
  if (project::is_dir(root / "tests")) return "tests/" + test_name;
  // A module at src/app/util.py gives src/app/test_util.py; one at the root gives test_util.py.
  const std::string dir = relative_to(file.parent_path(), root);
  return dir.empty() ? test_name : dir + "/" + test_name;
}

bool TestNaming::test_file(const fs::path& root, std::string_view relative) const {
  const std::size_t slash = relative.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (const std::string& pattern : files) {
    // A pattern without '/' is matched against the base name only, so "test_*.py" accepts
    // "pkg/test_a.py".
    if (pattern.find('/') == std::string::npos) {
      if (glob_match(pattern, base)) return true;
    } else {
      const std::string full = (root / std::string(relative)).native();
      const std::string anchored = pattern.starts_with('/') ? pattern : "*/" + pattern;
      if (glob_match(anchored, full)) return true;
    }
  }
  return false;
}

bool TestNaming::test_class(std::string_view name) const { return prefix_or_glob(classes, name); }
bool TestNaming::test_function(std::string_view name) const { return prefix_or_glob(functions, name); }

bool glob_match(std::string_view pattern, std::string_view text) {
  // star_p and star_t record the position after the last '*' and the text position it was tried
  // from, for backtracking.
  std::size_t p = 0, t = 0, star_p = std::string_view::npos, star_t = 0;
  auto one = [&](std::size_t& pi, char c) -> bool {  // matches a single character at pattern[pi], advancing pi
    if (pattern[pi] == '?') {
      ++pi;
      return true;
    }
    if (pattern[pi] == '[') {
      std::size_t end = pi + 1;
      // A leading '!' negates the set, and a ']' right after '[' or '[!' is a member, not the end.
      if (end < pattern.size() && pattern[end] == '!') ++end;
      if (end < pattern.size() && pattern[end] == ']') ++end;
      end = pattern.find(']', end);
      // An unclosed '[' falls through and is compared as a literal character.
      if (end != std::string_view::npos) {
        std::size_t i = pi + 1;
        const bool negate = pattern[i] == '!';
        if (negate) ++i;
        bool found = false;
        while (i < end) {
          // The check i + 2 < end makes a trailing '-' a literal member; for example "[a-c]"
          // accepts 'b'.
          if (i + 2 < end && pattern[i + 1] == '-') {
            found = found || (pattern[i] <= c && c <= pattern[i + 2]);
            i += 3;
          } else {
            found = found || pattern[i] == c;
            ++i;
          }
        }
        pi = end + 1;
        return found != negate;
      }
    }
    return pattern[pi++] == c;
  };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
      continue;
    }
    std::size_t next = p;
    if (p < pattern.size() && one(next, text[t])) {
      p = next;
      ++t;
      continue;
    }
    // On a mismatch the last '*' absorbs one more character and matching resumes after it. For
    // "*.py" against "a.py", '*' takes "a" and ".py" then matches.
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace ovra::context
