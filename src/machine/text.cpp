#include "machine/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ovra::machine {

std::optional<std::string> read_file_prefix(const char* path, std::size_t limit, std::string_view stop) {
  // Non-blocking: a FIFO in place of the file gives nothing instead of a hang.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  constexpr std::size_t kChunk = 4096;
  std::string data;
  while (data.size() < limit) {
    const std::size_t before = data.size();
    const std::size_t want = std::min(kChunk, limit - before);
    data.resize(before + want);
    const ssize_t n = ::read(fd, data.data() + before, want);
    if (n < 0) {
      data.resize(before);
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    data.resize(before + static_cast<std::size_t>(n));
    if (n == 0) break;
    // A stop text may straddle two reads: search from just before this one.
    if (!stop.empty()) {
      const std::size_t from = before >= stop.size() ? before - stop.size() + 1 : 0;
      if (data.find(stop, from) != std::string::npos) break;
    }
  }
  ::close(fd);
  return data;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

}  // namespace ovra::machine
