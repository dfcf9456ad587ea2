/*
 * Implements the read-only tests declared in the header, each turning a failure into false or
 * nothing through an error_code rather than an exception. Paths holding a NUL byte are rejected
 * before any call sees them. list_directory and read_entries collect entries and keep those read
 * before an error. WalkChain records the device and inode of the root and every directory above
 * it; a walk calls enter before descending, and leave only after enter returned true.
 */
#include "project/file_system.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "analysis/source_file.hpp"

namespace ovra::project {

namespace {

// A path holding a NUL byte names nothing (the system calls would cut it short).
bool nameable(const fs::path& path) { return path.native().find('\0') == std::string::npos; }

}  // namespace

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return nameable(path) && fs::exists(path, ec);
}

std::optional<fs::path> resolved_path(std::string_view path) {
  const fs::path given{std::string(path)};
  // path_exists also screens out a NUL byte before canonical sees the path.
  if (given.empty() || !path_exists(given)) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::canonical(given, ec);
  if (ec) return std::nullopt;
  return resolved;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return nameable(path) && fs::is_directory(path, ec);
}

bool is_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec);
}

Listing list_directory(const fs::path& dir, std::size_t limit) {
  Listing out;
  if (!nameable(dir)) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  out.opened = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Stopping at the limit leaves ec clear, so a cut-short listing still reports complete.
    if (out.entries.size() >= limit) break;
    out.entries.push_back(*it);
  }
  out.complete = !ec;
  return out;
}

std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // ".bashrc" gives "" because its only dot leads; "a.tar.gz" gives "gz".
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
}

bool holds_py_file(const Listing& listing) {
  return std::any_of(listing.entries.begin(), listing.entries.end(),
                     [](const fs::directory_entry& e) { return extension_of(entry_name(e)) == "py"; });
}

std::optional<DirId> dir_id(const fs::path& dir) {
  struct stat st{};
  if (!nameable(dir) || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

WalkChain::WalkChain(const fs::path& root) {
  std::error_code ec;
  fs::path dir = fs::canonical(root, ec);
  // If canonical fails, such as for a missing root, the absolute and then the raw path are used,
  // so every existing ancestor is still recorded.
  if (ec) dir = fs::absolute(root, ec);
  if (ec) dir = root;
  for (;;) {
    if (auto id = dir_id(dir)) ids_.push_back(*id);
    fs::path parent = dir.parent_path();
    // The parent of "/" is "/" and a bare relative name has an empty parent, and either ends the
    // climb.
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
}

bool WalkChain::enter(const fs::path& dir) {
  std::optional<DirId> id = dir_id(dir);
  if (!id || std::find(ids_.begin(), ids_.end(), *id) != ids_.end()) return false;
  ids_.push_back(*id);
  return true;
}

int read_entries(int fd, std::vector<DirEntry>& out) {
  alignas(dirent64) char block[32768];
  for (;;) {
    const ssize_t got = ::getdents64(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got < 0 ? errno : 0;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(block + at);
      // The offset advances before the "." and ".." skip, so skipping never stalls the loop.
      at += e->d_reclen;
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      out.push_back({std::string(name), e->d_type, static_cast<ino_t>(e->d_ino)});
    }
  }
}

std::string joined(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::optional<std::string> regular_file_bytes(const fs::path& path) { return regular_file_bytes(path.native()); }

std::optional<std::string> regular_file_bytes(const std::string& path) {
  std::string data;
  // A nonzero result from read_bytes is treated as failure.
  if (analysis::read_bytes(path, data)) return std::nullopt;
  return data;
}

}  // namespace ovra::project
