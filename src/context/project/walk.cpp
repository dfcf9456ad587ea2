// The bounded walk of a project's directories.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "common/text_match.hpp"
#include "context/project/project_tree.hpp"
#include "project/directory_policy.hpp"
#include "project/file_system.hpp"

namespace ovra::context {

namespace {

struct Pending {
  std::string dir;
  std::string relative;  // "" for the root
  int depth;
  std::size_t node;  // its node in the walk's tree
};

// A directory as walked: its Python files and the directories entered
// below it, in name order. A file is an index into the walk's files, a
// directory a node of the tree (as its complement, so the two never meet).
struct Node {
  std::vector<std::size_t> children;
};

class Walk {
 public:
  explicit Walk(ProjectTree& tree) : tree_(tree), resolved_root_(resolved(tree.root)) {}

  void run() {
    nodes_.emplace_back();
    queue_.push_back({tree_.root.native(), "", 0, 0});
    while (!queue_.empty() && tree_.complete) {
      Pending next = std::move(queue_.front());
      queue_.pop_front();
      visit(next);
    }
    // Path order is the byte order of the paths with "/" read as the lowest
    // byte: a depth-first read of each directory's entries in name order
    // gives it, since a name sorts before every name it is a prefix of.
    std::vector<std::string> sorted;
    sorted.reserve(tree_.python_files.size());
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};  // node, next child
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next == nodes_[node].children.size()) {
        stack.pop_back();
        continue;
      }
      const std::size_t child = nodes_[node].children[next++];
      if (child < kDirectory) {
        sorted.push_back(std::move(tree_.python_files[child]));
      } else {
        stack.emplace_back(~child, 0);
      }
    }
    tree_.python_files = std::move(sorted);
  }

 private:
  void visit(const Pending& at) {
    // A directory reached a second time (through a link) is not read again:
    // in breadth-first order the first time it is queued is the first time
    // it is visited.
    std::vector<Entry> entries;
    if (!list(at.dir, entered_, entries)) return;
    if (at.depth > 0 && std::any_of(entries.begin(), entries.end(),
                                    [](const Entry& e) { return match::equals_any(e.name, project::kEnvironmentMarkers); })) {
      return;
    }
    // Name order, so that a walk cut short by a bound always ends at the same file.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& entry : entries) {
      const std::string& name = entry.name;
      bool link = entry.type == DT_LNK;
      bool dir = entry.type == DT_DIR;
      if (entry.type == DT_UNKNOWN || link) {
        struct stat info{};
        const std::string path = project::joined(at.dir, name);
        link = ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
        dir = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        if (link && !resolves_inside(fs::path(path), resolved_root_)) continue;
      }
      if (dir) {
        if (at.depth + 1 > kMaxWalkDepth || project::skips_directory(name, project::joined(at.dir, name))) continue;
        nodes_[at.node].children.push_back(~nodes_.size());
        nodes_.emplace_back();
        queue_.push_back({project::joined(at.dir, name), at.relative.empty() ? name : at.relative + "/" + name,
                          at.depth + 1, nodes_.size() - 1});
        continue;
      }
      if (++files_ > kMaxWalkedFiles) {
        tree_.complete = false;
        return;
      }
      if (project::extension_of(name) == "py") {
        nodes_[at.node].children.push_back(tree_.python_files.size());
        tree_.python_files.push_back(at.relative.empty() ? name : at.relative + "/" + name);
      }
    }
  }

  using Entry = project::DirEntry;

  // The entries of a directory ("." and ".." aside) into `out`, unless it
  // was listed before (its device and inode are in `listed`): false then.
  // One descriptor serves both, read in large blocks. A directory that
  // cannot be opened has no entries; one that fails midway keeps those read.
  static bool list(const std::string& dir, std::set<std::pair<dev_t, ino_t>>& listed, std::vector<Entry>& out) {
    if (dir.find('\0') != std::string::npos) return true;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    struct stat st{};
    const bool fresh = ::fstat(fd, &st) == 0 && listed.insert({st.st_dev, st.st_ino}).second;
    if (fresh) (void)project::read_entries(fd, out);
    ::close(fd);
    return fresh;
  }

  // Children above this are directories (complemented node indices).
  static constexpr std::size_t kDirectory = SIZE_MAX / 2;

  ProjectTree& tree_;
  std::vector<Node> nodes_;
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

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? path : out;
}

bool resolves_inside(const fs::path& path, const fs::path& resolved_root) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  return !ec && !relative_to(target, resolved_root).empty();
}

}  // namespace ovra::context
