// Read-only file-system tests of the project scan. Every test follows
// symbolic links; a failure counts as "no" and is never raised.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::project {

namespace fs = std::filesystem;

bool path_exists(const fs::path& path);
// The path made absolute with every link resolved: the form in which roots
// are found and compared. Nothing when the path does not exist.
std::optional<fs::path> resolved_path(std::string_view path);
bool is_dir(const fs::path& path);
bool is_dir(const fs::directory_entry& entry);

// Entries of a directory in the order the operating system returns them, at
// most `limit`. `opened` is false when the directory cannot be listed;
// `complete` is false as well when an entry could not be read (the entries
// read before it are kept).
struct Listing {
  bool opened = false;
  bool complete = false;
  std::vector<fs::directory_entry> entries;
};
Listing list_directory(const fs::path& dir, std::size_t limit = SIZE_MAX);

// An entry of a directory as the system lists it.
struct DirEntry {
  std::string name;
  unsigned char type;  // d_type
  ino_t inode;
};
// Appends the entries of the open directory `fd` ("." and ".." left out),
// read in large blocks; 0, or the errno of a failed read (the entries read
// before it are kept).
int read_entries(int fd, std::vector<DirEntry>& out);

// `dir` and `name` joined by one "/", as a path object joins them (the name
// alone when `dir` is empty), without building one.
std::string joined(const std::string& dir, std::string_view name);

// The raw bytes of an entry's name.
inline std::string entry_name(const fs::directory_entry& entry) { return entry.path().filename().native(); }

// The text after a name's last "." ("" when there is none, or only a leading one).
std::string_view extension_of(std::string_view name);
// Some entry's extension is "py".
bool holds_py_file(const Listing& listing);

// The bytes of a regular file (or a link to one); nothing when it cannot be
// opened or read, or is no regular file (a pipe or a device could block or
// never end).
std::optional<std::string> regular_file_bytes(const fs::path& path);
// The same for a path held as text, with no path object built.
std::optional<std::string> regular_file_bytes(const std::string& path);

// Device and inode of a directory: a walk that meets one of its enclosing
// directories again (through a link) does not enter it.
struct DirId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirId&) const = default;
};
std::optional<DirId> dir_id(const fs::path& dir);

// The directories a walk is inside, to keep it out of link loops.
class WalkChain {
 public:
  // Starts with `root` and every directory above it.
  explicit WalkChain(const fs::path& root);
  // Enters `dir` unless it cannot be identified or is already on the chain.
  bool enter(const fs::path& dir);
  void leave() { ids_.pop_back(); }

 private:
  std::vector<DirId> ids_;
};

}  // namespace ovra::project
