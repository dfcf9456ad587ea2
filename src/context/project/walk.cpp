// The bounded walk of a project's directories.
#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "common/rules.hpp"
#include "context/project/project_tree.hpp"
#include "project/file_system.hpp"

namespace ovra::context {

namespace {

using namespace rules;

// Directories that hold no project code of their own (hidden ones aside).
constexpr auto kSkippedDirectories =
    words<NameWord>(is("__pycache__", "node_modules", "site-packages", "dist-packages"));

// Entries that mark a virtual or conda environment.
constexpr std::string_view kEnvironmentMarkers[] = {"pyvenv.cfg", "conda-meta"};

bool is_environment(const project::Listing& listing) {
  return std::any_of(listing.entries.begin(), listing.entries.end(), [](const fs::directory_entry& e) {
    return match::equals_any(project::entry_name(e), kEnvironmentMarkers);
  });
}

struct Pending {
  fs::path dir;
  std::string relative;  // "" for the root
  int depth;
};

// Whether `path` (links resolved) lies inside `root` (links resolved).
bool inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  return !ec && !relative_to(target, root).empty();
}

fs::path resolved(const fs::path& dir) {
  std::error_code ec;
  fs::path out = fs::canonical(dir, ec);
  return ec ? dir : out;
}

class Walk {
 public:
  explicit Walk(ProjectTree& tree) : tree_(tree), resolved_root_(resolved(tree.root)) {}

  void run() {
    enter(tree_.root);
    queue_.push_back({tree_.root, "", 0});
    while (!queue_.empty() && tree_.complete) {
      Pending next = std::move(queue_.front());
      queue_.pop_front();
      visit(next);
    }
    // Path order is the byte order of the paths with "/" read as the lowest byte.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(tree_.python_files.size());
    for (std::size_t i = 0; i < tree_.python_files.size(); ++i) {
      std::string key = tree_.python_files[i];
      std::replace(key.begin(), key.end(), '/', '\0');
      keys.emplace_back(std::move(key), i);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> sorted;
    sorted.reserve(keys.size());
    for (const auto& [key, i] : keys) sorted.push_back(std::move(tree_.python_files[i]));
    tree_.python_files = std::move(sorted);
  }

 private:
  bool enter(const fs::path& dir) {
    std::optional<project::DirId> id = project::dir_id(dir);
    return id && entered_.insert({id->device, id->inode}).second;
  }

  void visit(const Pending& at) {
    project::Listing listing = project::list_directory(at.dir);
    if (at.depth > 0 && is_environment(listing)) return;
    // Name order, so that a walk cut short by a bound always ends at the same file.
    std::vector<std::pair<std::string, const fs::directory_entry*>> named;
    named.reserve(listing.entries.size());
    for (const fs::directory_entry& entry : listing.entries) named.emplace_back(project::entry_name(entry), &entry);
    std::sort(named.begin(), named.end());
    for (const auto& [name, entry_ptr] : named) {
      const fs::directory_entry& entry = *entry_ptr;
      std::error_code ec;
      const bool link = entry.is_symlink(ec);
      if (link && !inside(entry.path(), resolved_root_)) continue;
      const std::string relative = at.relative.empty() ? name : at.relative + "/" + name;
      if (project::is_dir(entry)) {
        if (at.depth + 1 > kMaxWalkDepth || name.starts_with('.') || kSkippedDirectories.any(name)) continue;
        if (enter(entry.path())) queue_.push_back({entry.path(), relative, at.depth + 1});
        continue;
      }
      if (++files_ > kMaxWalkedFiles) {
        tree_.complete = false;
        return;
      }
      if (project::extension_of(name) == "py") tree_.python_files.push_back(relative);
    }
  }

  ProjectTree& tree_;
  const fs::path resolved_root_;
  std::deque<Pending> queue_;
  std::set<std::pair<dev_t, ino_t>> entered_;
  std::size_t files_ = 0;
};

}  // namespace

ProjectTree walk_project(const fs::path& root) {
  ProjectTree tree;
  tree.root = root;
  Walk(tree).run();
  return tree;
}

std::string relative_to(const fs::path& path, const fs::path& root) {
  const std::string& p = path.native();
  const std::string& r = root.native();
  if (p.size() <= r.size() || p.compare(0, r.size(), r) != 0) return {};
  if (r.back() == '/') return p.substr(r.size());
  if (p[r.size()] != '/') return {};
  return p.substr(r.size() + 1);
}

}  // namespace ovra::context
