// python_files(root, excluded): the command line's walk of a directory for
// the .py files to analyse.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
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
  std::vector<std::string> files;
  std::vector<std::pair<std::string, int>> problems;  // (directory, errno)
  long long skipped = 0;

  py::List python_files() const {
    py::List out = py::List::make();
    for (const std::string& file : files) out.append(py::fs_str(file));
    return out;
  }
  py::List python_problems() const {
    py::List out = py::List::make();
    for (const auto& [directory, error] : problems) {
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
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    char32_t point = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    bool valid = length > 0 && i + length <= name.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(name[i + k]);
      valid = (next >> 6) == 0x2;
      point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF do not decode either.
    static constexpr std::array<char32_t, 5> kLeast{0, 0, 0x80, 0x800, 0x10000};
    valid = valid && point >= kLeast[length] && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
    if (!valid) {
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
  const bool ascii =
      std::all_of(entries.begin(), entries.end(), [](const Entry& e) { return common::is_ascii(e.name); });
  if (ascii) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return 0;
  }
  std::vector<std::pair<std::u32string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(code_points(entries[i].name), i);
  std::sort(keys.begin(), keys.end());
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
  entries = std::move(sorted);
  return 0;
}

// ---------------------------------------------------------------- listings kept between walks

// When a directory's entries last changed: its modification and status
// change times. Adding, removing or renaming an entry, and a change of its
// permissions, move them.
struct Times {
  long long mtime_sec = 0, ctime_sec = 0;
  long nsec_m = 0, nsec_c = 0;

  static Times of(const struct stat& info) {
    return {info.st_mtim.tv_sec, info.st_ctim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_nsec};
  }
  bool operator==(const Times&) const = default;
  // The later of the two, in ns (saturated).
  long long latest_ns() const {
    const auto ns = [](long long sec, long nsec) {
      constexpr long long kBillion = 1'000'000'000;
      if (sec >= LLONG_MAX / kBillion - 1) return LLONG_MAX;
      if (sec <= LLONG_MIN / kBillion + 1) return LLONG_MIN;
      return sec * kBillion + nsec;
    };
    return std::max(ns(mtime_sec, nsec_m), ns(ctime_sec, nsec_c));
  }
};

// A listing is trusted while its directory has the times it had when it was
// listed, and those are at least this much older than the listing: a change
// within the same tick of the file system's clock leaves them as they were.
constexpr long long kRacyNs = 2'000'000'000;
constexpr std::string_view kListingsMagic = "ovra-listings-1\n";

// Little-endian fixed-size fields of the listings text.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  template <class T>
  void put(T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
      out_ += static_cast<char>((static_cast<unsigned long long>(value) >> (8 * i)) & 0xFF);
  }
  void bytes(std::string_view text) { out_.append(text); }

 private:
  std::string& out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <class T>
  bool get(T& value) {
    if (in_.size() - at_ < sizeof(T)) return false;
    unsigned long long v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<unsigned long long>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
    value = static_cast<T>(v);
    at_ += sizeof(T);
    return true;
  }
  bool bytes(std::size_t size, std::string_view& out) {
    if (in_.size() - at_ < size) return false;
    out = in_.substr(at_, size);
    at_ += size;
    return true;
  }
  bool done() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

// One directory as a walk listed it: (device, inode), times, when it was
// listed, and its entries (sorted as listed() sorts them).
struct Listing {
  Identity identity;
  Times times;
  long long listed_ns = 0;
  std::vector<Entry> entries;

  void write(Writer& w) const {
    w.put<std::uint64_t>(identity.first);
    w.put<std::uint64_t>(identity.second);
    w.put<std::int64_t>(times.mtime_sec);
    w.put<std::uint32_t>(static_cast<std::uint32_t>(times.nsec_m));
    w.put<std::int64_t>(times.ctime_sec);
    w.put<std::uint32_t>(static_cast<std::uint32_t>(times.nsec_c));
    w.put<std::int64_t>(listed_ns);
    w.put<std::uint32_t>(static_cast<std::uint32_t>(entries.size()));
    for (const Entry& e : entries) {
      w.put<std::uint8_t>(e.type);
      w.put<std::uint64_t>(e.inode);
      w.put<std::uint32_t>(static_cast<std::uint32_t>(e.name.size()));
      w.bytes(e.name);
    }
  }

  bool read(Reader& r) {
    std::uint64_t device = 0, inode = 0;
    std::int64_t msec = 0, csec = 0, listed = 0;
    std::uint32_t mns = 0, cns = 0, count = 0;
    if (!(r.get(device) && r.get(inode) && r.get(msec) && r.get(mns) && r.get(csec) && r.get(cns) && r.get(listed) &&
          r.get(count))) {
      return false;
    }
    identity = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
    times = {msec, csec, static_cast<long>(mns), static_cast<long>(cns)};
    listed_ns = listed;
    entries.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t type = 0;
      std::uint64_t entry_inode = 0;
      std::uint32_t size = 0;
      std::string_view name;
      if (!(r.get(type) && r.get(entry_inode) && r.get(size) && r.bytes(size, name))) return false;
      // No directory lists such a name: the text is not one a walk wrote.
      if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != name.npos) {
        return false;
      }
      entries.push_back({std::string(name), type, static_cast<ino_t>(entry_inode)});
    }
    return true;
  }

  bool trusted(const struct stat& now) const {
    return Times::of(now) == times && listed_ns >= LLONG_MIN + kRacyNs && times.latest_ns() <= listed_ns - kRacyNs;
  }
};

// The listings of an earlier walk, by directory; an unreadable or foreign
// text gives none (every directory is listed anew).
std::map<Identity, Listing> known_listings(std::string_view text) {
  std::map<Identity, Listing> out;
  if (!text.starts_with(kListingsMagic)) return out;
  Reader r(text.substr(kListingsMagic.size()));
  while (!r.done()) {
    Listing listing;
    if (!listing.read(r)) return {};
    const Identity identity = listing.identity;
    out.emplace(identity, std::move(listing));
  }
  return out;
}

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string real_path(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> resolved(realpath(path.c_str(), nullptr), std::free);
  return resolved ? std::string(resolved.get()) : path;
}

// Whether the symbolic link `link` in `directory` leads to the directory
// itself or one of its ancestors.
bool loops(const std::string& link, const std::string& directory) {
  std::string target = real_path(link);
  const std::string here = real_path(directory);
  if (here == target) return true;
  while (target.ends_with('/')) target.pop_back();
  return here.starts_with(target + '/');
}

bool stat_of(const std::string& path, struct stat& info) {
  int status = 0;
  do status = ::stat(path.c_str(), &info);
  while (status != 0 && errno == EINTR);
  return status == 0;
}

class Walker {
 public:
  // With `known`, a directory whose listing there is trusted is not listed
  // again; with `kept`, the listings of this walk are written to it.
  Walker(Walk& walk, std::set<Identity> excluded, const std::map<Identity, Listing>* known = nullptr,
         std::string* kept = nullptr)
      : walk_(walk), excluded_(std::move(excluded)), known_(known), kept_(kept), started_ns_(now_ns()) {
    for (const Identity& identity : excluded_) inodes_.insert(identity.second);
    if (kept_ != nullptr) kept_->assign(kListingsMagic);
  }

  // Stops the walk once it has found `count` files.
  Walker& up_to(std::size_t count) {
    limit_ = count;
    return *this;
  }

  // Depth first in name order: of two ways into one directory, the first by
  // name is taken. Symbolic links are followed except into loops.
  void walk(const std::string& root) {
    std::vector<std::string> stack{root};
    std::vector<Entry> entries;
    while (!stack.empty()) {
      const std::string directory = std::move(stack.back());
      stack.pop_back();
      entries.clear();
      if (!opened(directory, entries)) continue;
      if (directory != root &&
          std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return match::equals_any(e.name, project::kEnvironmentMarkers); })) {
        ++walk_.skipped;
        continue;
      }
      const std::size_t below = stack.size();
      for (const Entry& entry : entries) {
        const std::string path = joined(directory, entry.name);
        if (is_directory(entry, path)) {
          if (skipped(entry, path)) {
            ++walk_.skipped;
          } else if (!(is_link(entry, path) && loops(path, directory))) {
            stack.push_back(path);
          }
        } else if (entry.name.ends_with(".py")) {
          walk_.files.push_back(path);
          if (walk_.files.size() >= limit_) return;
        }
      }
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(below), stack.end());
    }
  }

 private:
  Walk& walk_;
  std::set<Identity> excluded_;
  std::set<ino_t> inodes_;
  std::set<Identity> seen_;
  const std::map<Identity, Listing>* known_;
  std::string* kept_;
  long long started_ns_;
  std::size_t limit_ = SIZE_MAX;

  // Lists a directory not entered before, or takes its trusted listing
  // from an earlier walk; a directory that cannot be listed is a problem,
  // reported once.
  bool opened(const std::string& directory, std::vector<Entry>& entries) {
    if (known_ != nullptr) {
      struct stat info{};
      if (stat_of(directory, info) && S_ISDIR(info.st_mode)) {
        const Identity identity{info.st_dev, info.st_ino};
        if (seen_.contains(identity)) return false;
        const auto found = known_->find(identity);
        if (found != known_->end() && found->second.trusted(info)) {
          seen_.insert(identity);
          entries = found->second.entries;
          keep(found->second);
          return true;
        }
      }
    }
    int fd = -1;
    do fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    struct stat info{};
    if (fd < 0) {
      const int error = errno;
      if (!stat_of(directory, info)) return problem(directory, errno);
      if (seen_.contains({info.st_dev, info.st_ino})) return false;
      seen_.insert({info.st_dev, info.st_ino});
      return problem(directory, error);
    }
    if (::fstat(fd, &info) != 0) {
      const int error = errno;
      ::close(fd);
      return problem(directory, error);
    }
    if (!seen_.insert({info.st_dev, info.st_ino}).second) {
      ::close(fd);
      return false;
    }
    const int error = listed(fd, entries);
    if (error != 0) return problem(directory, error);
    if (kept_ != nullptr) keep({{info.st_dev, info.st_ino}, Times::of(info), started_ns_, entries});
    return true;
  }

  void keep(const Listing& listing) {
    if (kept_ == nullptr) return;
    Writer w(*kept_);
    listing.write(w);
  }

  bool problem(const std::string& directory, int error) {
    walk_.problems.emplace_back(directory, error);
    return false;
  }

  static bool is_directory(const Entry& entry, const std::string& path) {
    if (entry.type == DT_DIR) return true;
    if (entry.type != DT_LNK && entry.type != DT_UNKNOWN) return false;
    struct stat info{};
    return stat_of(path, info) && S_ISDIR(info.st_mode);
  }

  static bool is_link(const Entry& entry, const std::string& path) {
    if (entry.type != DT_UNKNOWN) return entry.type == DT_LNK;
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
  }

  bool skipped(const Entry& entry, const std::string& path) const {
    if (project::skips_directory(entry.name, path)) return true;
    if (excluded_.empty() || !inodes_.contains(entry.inode)) return false;
    struct stat info{};
    return stat_of(path, info) && excluded_.contains({info.st_dev, info.st_ino});
  }
};

// (device, inode) pairs from an iterable of 2-tuples of ints.
std::set<Identity> identities(PyObject* excluded) {
  std::set<Identity> out;
  py::Ref items = py::Ref::checked(PySequence_Fast(excluded, "argument 'excluded': expected pairs"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    unsigned long long device = 0, inode = 0;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), i), "KK", &device, &inode)) py::raise();
    out.insert({static_cast<dev_t>(device), static_cast<ino_t>(inode)});
  }
  return out;
}

// python_files(root, excluded, *, listings=None):
// ([path, ...], [(directory, reason), ...], skipped, listings or None)
// The walk runs without the interpreter lock.
PyObject* python_files(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static const module::Signature<2, 1> signature{
        "python_files", {"root", "excluded"}, {{{"listings", Py_None, "None"}}}};
    auto a = signature.bind(args, nargs, kwnames);
    const py::FsPath root = module::to_path(a[0], "root");
    std::set<Identity> excluded = identities(a[1]);
    Walk walk;
    py::Ref listings = py::Ref::borrow(Py_None);
    if (a[2] == Py_None) {
      py::WithoutGil unlocked;
      Walker(walk, std::move(excluded)).walk(root.bytes);
    } else {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(a[2], &data, &size) < 0) py::raise();
      py::Ref held = py::Ref::borrow(a[2]);  // its bytes are read without the lock
      std::string kept;
      {
        py::WithoutGil unlocked;
        const std::map<Identity, Listing> known = known_listings({data, static_cast<std::size_t>(size)});
        Walker(walk, std::move(excluded), &known, &kept).walk(root.bytes);
      }
      listings = py::Ref::checked(PyBytes_FromStringAndSize(kept.data(), static_cast<Py_ssize_t>(kept.size())));
    }
    py::List files = walk.python_files();
    py::List problems = walk.python_problems();
    return py::Ref::checked(Py_BuildValue("(OOLO)", files.get(), problems.get(), walk.skipped, listings.get()));
  });
}

// first_python_files(root, excluded, count): the first `count` files of the walk.
PyObject* first_python_files(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 3> names{"root", "excluded", "count"};
    auto a = module::bind("first_python_files", names, args, nargs, kwnames);
    const py::FsPath root = module::to_path(a[0], names[0]);
    const Py_ssize_t count = PyNumber_AsSsize_t(a[2], PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) py::raise();
    std::set<Identity> excluded = identities(a[1]);
    Walk walk;
    if (count > 0) {
      py::WithoutGil unlocked;
      Walker(walk, std::move(excluded)).up_to(static_cast<std::size_t>(count)).walk(root.bytes);
    }
    return walk.python_files();
  });
}

}  // namespace

std::vector<PyMethodDef> tree_functions() {
  return {{"first_python_files", module::fastcall<first_python_files>(), module::kFast,
           "first_python_files(root, excluded, count)\n--\n\nThe first `count` files python_files() finds, in "
           "the order it finds them (depth first), without what it reports of the walk."},
          {"python_files", module::fastcall<python_files>(), module::kFast,
           "python_files(root, excluded, *, listings=None)\n--\n\nThe .py files under the directory `root` as the "
           "command walks it "
           "(sorted per directory, depth first), the directories it could not list with the reason, and how many it "
           "chose not to enter, and with `listings` (bytes: what an earlier walk gave, or b\"\") the listings of "
           "this walk to pass to the next; `excluded` holds (device, inode) pairs of directories never entered. A "
           "directory is listed again unless its times are those of the earlier listing, and older than it."}};
}

}  // namespace ovra::native
