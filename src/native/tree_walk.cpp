// python_files(root, excluded): the command line's walk of a directory for
// the .py files to analyse.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text_match.hpp"
#include "common/utf8.hpp"
#include "host/gil.hpp"
#include "module/binding.hpp"
#include "native/native_functions.hpp"
#include "project/directory_policy.hpp"
#include "project/file_system.hpp"

namespace ovra::native {

namespace {

using Identity = std::pair<dev_t, ino_t>;

using Entry = project::DirEntry;
using project::joined;

// What a walk found, gathered without the interpreter lock, and as Python
// objects.
struct Walk {
  // Paths are joined onto the root as given, in the order the walk meets them.
  std::vector<std::string> files;
  std::vector<std::pair<std::string, int>> problems;  // (directory, errno)
  // Counts directories not entered, whether by directory policy, by `excluded`, or for holding an
  // environment marker.
  long long skipped = 0;

  py::List python_files() const {
    py::List out = py::List::make();
    for (const std::string& file : files) out.append(py::fs_str(file));
    return out;
  }
  py::List python_problems() const {
    py::List out = py::List::make();
    for (const auto& [directory, error] : problems) {
      // "N" takes over the reference, hence release(); the reason is the errno's strerror text.
      out.append(py::Ref::checked(Py_BuildValue("(Ns)", py::fs_str(directory).release(), std::strerror(error))));
    }
    return out;
  }
};

// The code points of a name as os.fsdecode gives them, so names sort as
// Python sorts them (an undecodable byte is U+DC80..U+DCFF).
std::u32string code_points(const std::string& name) {
  std::u32string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4,
    // and a continuation byte or 0xF8..0xFF gives 0. Example: "é" as C3 A9 has C3>>5 == 6, so the
    // length is 2.
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The lead byte's payload bits come first. Continuing C3 A9: 0xC3 & 0x1F = 0x03, then (0x03 <<
    // 6) | (0xA9 & 0x3F) = 0xE9.
    char32_t point = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    // A length of 0, or a sequence cut short by the end of the name, never decodes.
    bool valid = length > 0 && i + length <= name.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(name[i + k]);
      valid = (next >> 6) == 0x2;
      point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF do not decode either.
    static constexpr std::array<char32_t, 5> kLeast{0, 0, 0x80, 0x800, 0x10000};
    // kLeast is indexed by length and rejects overlong forms. Example: C0 80 decodes to 0, below
    // 0x80.
    valid = valid && point >= kLeast[length] && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
    if (!valid) {
      // Only the first byte is escaped, and decoding resumes at the next byte. Example: a lone
      // 0xFF becomes U+DCFF.
      out += static_cast<char32_t>(0xDC00 + c);
      ++i;
      continue;
    }
    out += point;
    i += length;
  }
  return out;
}

// Reads the entries of the open directory `fd` (and closes it), sorted by
// name; the errno of a failure, else 0.
int listed(int fd, std::vector<Entry>& entries) {
  const int error = project::read_entries(fd, entries);
  ::close(fd);
  if (error != 0) return error;
  // For all-ASCII names, byte order equals code-point order, so the costlier keyed sort is
  // skipped.
  const bool ascii =
      std::all_of(entries.begin(), entries.end(), [](const Entry& e) { return common::is_ascii(e.name); });
  if (ascii) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return 0;
  }
  std::vector<std::pair<std::u32string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(code_points(entries[i].name), i);
  // Sorting by code-point string, then original index, orders the entries as Python would order
  // their decoded names.
  std::sort(keys.begin(), keys.end());
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
  entries = std::move(sorted);
  return 0;
}

std::string real_path(const std::string& path) {
  // With a null buffer, realpath allocates the result, which std::free releases. A path that
  // cannot be resolved is compared as given.
  std::unique_ptr<char, void (*)(void*)> resolved(realpath(path.c_str(), nullptr), std::free);
  return resolved ? std::string(resolved.get()) : path;
}

// Whether the symbolic link `link` in `directory` leads to the directory
// itself or one of its ancestors.
bool loops(const std::string& link, const std::string& directory) {
  // Example: directory /a/b/c holding a link to /a gives target "/a", and "/a/" is a prefix of
  // "/a/b/c", so it loops. A link to /a/bc from /a/b does not, because "/a/bc/" is no prefix of
  // "/a/b".
  std::string target = real_path(link);
  const std::string here = real_path(directory);
  if (here == target) return true;
  while (target.ends_with('/')) target.pop_back();
  return here.starts_with(target + '/');
}

bool stat_of(const std::string& path, struct stat& info) {
  int status = 0;
  // The call is retried while interrupted by a signal.
  do status = ::stat(path.c_str(), &info);
  while (status != 0 && errno == EINTR);
  return status == 0;
}

class Walker {
 public:
  Walker(Walk& walk, std::set<Identity> excluded) : walk_(walk), excluded_(std::move(excluded)) {
    // Bare inode numbers let skipped() rule out most entries by the inode in the directory entry,
    // before paying for a stat.
    for (const Identity& identity : excluded_) inodes_.insert(identity.second);
  }

  // Depth first in name order: of two ways into one directory, the first by
  // name is taken. Symbolic links are followed except into loops.
  void walk(const std::string& root) {
    // LIFO stack of directories still to list, starting from the root.
    std::vector<std::string> stack{root};
    std::vector<Entry> entries;
    while (!stack.empty()) {
      const std::string directory = std::move(stack.back());
      stack.pop_back();
      entries.clear();
      if (!opened(directory, entries)) continue;
      // A non-root directory holding an environment marker is counted as skipped and none of its
      // files are kept; the root itself is always walked.
      if (directory != root &&
          std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return match::equals_any(e.name, project::kEnvironmentMarkers); })) {
        ++walk_.skipped;
        continue;
      }
      // Marks where this directory's children begin on the stack, for the reversal below.
      const std::size_t below = stack.size();
      for (const Entry& entry : entries) {
        const std::string path = joined(directory, entry.name);
        // A directory named like "x.py" takes this branch, so it is never taken as a file.
        if (is_directory(entry, path)) {
          if (skipped(entry, path)) {
            ++walk_.skipped;
          } else if (!(is_link(entry, path) && loops(path, directory))) {
            stack.push_back(path);
          }
        } else if (entry.name.ends_with(".py")) {
          walk_.files.push_back(path);
        }
      }
      // Children are pushed in name order and then reversed, so the first name pops first.
      // Example: a, b, c become [c, b, a] on the stack, and a is walked next.
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(below), stack.end());
    }
  }

 private:
  Walk& walk_;
  std::set<Identity> excluded_;
  std::set<ino_t> inodes_;
  // (device, inode) of each directory already met; a second path to the same directory returns
  // false silently, which is how the first path by name wins.
  std::set<Identity> seen_;

  // Lists a directory not entered before; a directory that cannot be
  // listed is a problem, reported once.
  bool opened(const std::string& directory, std::vector<Entry>& entries) {
    int fd = -1;
    do fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    struct stat info{};
    if (fd < 0) {
      const int error = errno;
      // If the stat fails too, its own errno is reported, and nothing is recorded in seen_.
      if (!stat_of(directory, info)) return problem(directory, errno);
      if (seen_.contains({info.st_dev, info.st_ino})) return false;
      // Recording the identity of an unopenable directory reports its error only for the first
      // path that reaches it.
      seen_.insert({info.st_dev, info.st_ino});
      return problem(directory, error);
    }
    if (::fstat(fd, &info) != 0) {
      const int error = errno;
      ::close(fd);
      return problem(directory, error);
    }
    // A false insert means the directory was already walked through another path.
    if (!seen_.insert({info.st_dev, info.st_ino}).second) {
      ::close(fd);
      return false;
    }
    // listed() closes fd whether or not it succeeds.
    const int error = listed(fd, entries);
    if (error != 0) return problem(directory, error);
    return true;
  }

  bool problem(const std::string& directory, int error) {
    walk_.problems.emplace_back(directory, error);
    return false;
  }

  static bool is_directory(const Entry& entry, const std::string& path) {
    // DT_LNK and DT_UNKNOWN need a stat, which follows links; a link that cannot be followed
    // counts as no directory.
    if (entry.type == DT_DIR) return true;
    if (entry.type != DT_LNK && entry.type != DT_UNKNOWN) return false;
    struct stat info{};
    return stat_of(path, info) && S_ISDIR(info.st_mode);
  }

  static bool is_link(const Entry& entry, const std::string& path) {
    // lstat is needed only when the directory entry gave no type.
    if (entry.type != DT_UNKNOWN) return entry.type == DT_LNK;
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
  }

  bool skipped(const Entry& entry, const std::string& path) const {
    if (project::skips_directory(entry.name, path)) return true;
    // The cheap inode test comes first; only a matching inode leads to a stat and the full
    // (device, inode) check.
    if (excluded_.empty() || !inodes_.contains(entry.inode)) return false;
    struct stat info{};
    return stat_of(path, info) && excluded_.contains({info.st_dev, info.st_ino});
  }
};

// (device, inode) pairs from an iterable of 2-tuples of ints.
std::set<Identity> identities(PyObject* excluded) {
  std::set<Identity> out;
  // Any iterable is taken and materialised once; a non-iterable raises with this message.
  py::Ref items = py::Ref::checked(PySequence_Fast(excluded, "argument 'excluded': expected pairs"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    unsigned long long device = 0, inode = 0;
    // Each item must parse as a tuple of two ints, or the parse error is raised.
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), i), "KK", &device, &inode)) py::raise();
    out.insert({static_cast<dev_t>(device), static_cast<ino_t>(inode)});
  }
  return out;
}

// python_files(root, excluded): ([path, ...], [(directory, reason), ...], skipped)
// The walk runs without the interpreter lock.
PyObject* python_files(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> names{"root", "excluded"};
    auto a = module::bind("python_files", names, args, nargs, kwnames);
    // The root is kept as filesystem bytes, which the walk works on directly.
    const py::FsPath root = module::to_path(a[0], names[0]);
    std::set<Identity> excluded = identities(a[1]);
    Walk walk;
    {
      // The lock is released only while the walk fills plain C++ containers; the Python objects
      // are built after it is taken back.
      py::WithoutGil unlocked;
      Walker(walk, std::move(excluded)).walk(root.bytes);
    }
    py::List files = walk.python_files();
    py::List problems = walk.python_problems();
    return py::Ref::checked(Py_BuildValue("(OOL)", files.get(), problems.get(), walk.skipped));
  });
}

}  // namespace

std::vector<PyMethodDef> tree_functions() {
  return {{"python_files", module::fastcall<python_files>(), module::kFast,
           "python_files(root, excluded)\n--\n\nThe .py files under the directory `root` as the command walks it "
           "(sorted per directory, depth first), the directories it could not list with the reason, and how many it "
           "chose not to enter; `excluded` holds (device, inode) pairs of directories never entered."}};
}

}  // namespace ovra::native
