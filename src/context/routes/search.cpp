/*
 * Supplies what the route finders share: the project's Python files, their texts, word search over
 * them and the modules that may configure routes. The order of calls is fixed by the methods
 * themselves. all() walks the root once, read_texts() reads once on top of all(), holding_any()
 * reads before searching, and configuring_modules() loads the files that holding_any() matches.
 * texts_ runs parallel to files_ by index, and every file gets one text entry, empty for any file
 * it skips. app_text formats where an application object lives.
 */
#include "context/routes/search.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>

#include "common/rules.hpp"

#include "context/project/project_tree.hpp"
#include "project/file_system.hpp"

namespace ovra::context::routes {

namespace {

using namespace rules;

// Tests build applications of their own: their registrations are not the
// project's, so test modules and test directories are not searched.
constexpr auto kTestModules = words<NameWord>(starts("test_"), ends("_test"), is("conftest"));
// These are matched against each directory component of a relative path.
constexpr auto kTestDirectories = words<NameWord>(is("tests", "test", "testing"));

}  // namespace

// For "a/b/c.py" this gives "c.py"; a path without a slash is returned whole.
std::string_view file_name(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

std::string_view directory_name(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  // For "a/b/c.py" this gives "b"; "c.py" gives an empty view.
  return slash == std::string_view::npos ? std::string_view() : file_name(relative.substr(0, slash));
}

bool is_test_file(std::string_view relative) {
  // Each directory component is checked against the test directories; only the last one is checked
  // as a module name.
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) {
      std::string_view name = relative.substr(start);
      // The extension is stripped at the last dot, so "pkg/test_views.py" gives "test_views" (a
      // match), and a name without a dot is kept whole.
      return kTestModules.any(name.substr(0, name.rfind('.')));
    }
    if (kTestDirectories.any(relative.substr(start, slash - start))) return true;
    start = slash + 1;
  }
}


const std::vector<std::string>& ProjectFiles::all() {
  // The walk happens once; an empty result is cached like any other.
  if (!walked_) {
    walked_ = true;
    files_ = walk_project(root_).python_files;
  }
  return files_;
}

void ProjectFiles::read_texts() {
  const std::vector<std::string>& files = all();
  // A second call returns at once, so texts_ is filled exactly once and stays index-aligned with
  // files_.
  if (!read_) {
    read_ = true;
    texts_.reserve(files.size());
    // The walk names files below the project root; modules are named below
    // the import root, which may lie below it ("src/") or above it.
    const fs::path& import_root = project_.import_root();
    std::string dropped, added;
    bool importable = true;
    // When the import root lies below the root, its prefix (e.g. "src/") is dropped and files
    // outside it are skipped. When it lies above, the root's path below it is prepended. When
    // neither gives a relative path, no file is read.
    if (root_ != import_root) {
      if (std::string below = relative_to(import_root, root_); !below.empty()) {
        dropped = below + "/";
      } else if (std::string above = relative_to(root_, import_root); !above.empty()) {
        added = above + "/";
      } else {
        importable = false;
      }
    }
    // One buffer holds the root with a trailing slash; each file is appended after `base` without
    // rebuilding the prefix.
    std::string path = root_.native();
    if (!path.ends_with('/')) path += '/';
    const std::size_t base = path.size();
    for (const std::string& f : files) {
      if (!importable || !f.starts_with(dropped) || is_test_file(f) ||
          !module_name_below(added + f.substr(dropped.size()))) {
        texts_.emplace_back();
        continue;
      }
      path.resize(base);
      path += f;
      // A file that cannot be read as a regular file also gets an empty text.
      texts_.push_back(project::regular_file_bytes(path).value_or(std::string()));
    }
  }
}

std::vector<std::string> ProjectFiles::holding(std::string_view word) { return holding_any({&word, 1}); }

std::vector<std::string> ProjectFiles::holding_any(std::span<const std::string_view> words) {
  read_texts();
  std::vector<std::string> out;
  // With no words nothing matches, though the texts have already been read.
  if (words.empty()) return out;
  // The words' longest common prefix is computed, e.g. "add_url_rule" and "add_api_route" share
  // "add_".
  std::string_view common = words.front();
  for (std::string_view w : words) {
    std::size_t n = 0;
    while (n < common.size() && n < w.size() && common[n] == w[n]) ++n;
    common = common.substr(0, n);
  }
  // With no shared prefix, each word is searched alone. Each result is in files_ order, so a merge
  // walk marks the holders and the output keeps path order without duplicates.
  if (common.empty()) {
    // Nothing in common: each word searched for in turn.
    std::vector<bool> holds(files_.size(), false);
    for (std::string_view w : words) {
      std::vector<std::string> found = holding_any({&w, 1});
      for (std::size_t i = 0, j = 0; i < files_.size() && j < found.size(); ++i) {
        if (files_[i] == found[j]) {
          holds[i] = true;
          ++j;
        }
      }
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (holds[i]) out.push_back(files_[i]);
    }
    return out;
  }
  // Each text is scanned for the shared prefix only; at each hit, the full words are tested
  // against the text that follows.
  const std::boyer_moore_horspool_searcher search(common.begin(), common.end());
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const std::string_view text = texts_[i];
    for (auto at = std::search(text.begin(), text.end(), search); at != text.end();
         at = std::search(at + 1, text.end(), search)) {
      const std::string_view rest = text.substr(static_cast<std::size_t>(at - text.begin()));
      if (std::any_of(words.begin(), words.end(), [&](std::string_view w) { return rest.starts_with(w); })) {
        out.push_back(files_[i]);
        // One matching word is enough, so each file appears at most once.
        break;
      }
    }
  }
  return out;
}

std::vector<const Module*> Search::configuring_modules(std::string_view word) {
  return configuring_modules(std::span<const std::string_view>(&word, 1));
}

std::vector<const Module*> Search::configuring_modules(std::span<const std::string_view> words) {
  // The handler's module always comes first; `add` drops null loads and modules already listed.
  std::vector<const Module*> out{&module};
  auto add = [&](const Module* m) {
    if (m && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  };
  // The enclosing packages are added innermost first, e.g. for "a.b.c" it loads "a.b", then "a".
  for (std::string package = module.name; package.find('.') != std::string::npos;) {
    package.resize(package.rfind('.'));
    add(project.load(package));
  }
  for (const std::string& file : files.holding_any(words)) add(project.load_file(files.path_of(file)));
  return out;
}

std::string app_text(const Module& module, int scope, std::string_view name) {
  std::string out = module.name + ":";
  // At scope 0 this gives e.g. "pkg.views:app"; otherwise the scope's function name replaces
  // `name`, e.g. "pkg.views:create_app()", and scope must index scope_names.
  if (scope == 0) {
    out += name;
  } else {
    out += module.scope_names[static_cast<std::size_t>(scope)];
    out += "()";
  }
  return out;
}

}  // namespace ovra::context::routes
