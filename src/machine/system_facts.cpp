/*
 * Gathers host facts from the kernel and the build: the host name, the number of online CPUs, the
 * CPU model from the first processor block of a cpuinfo-format file, total RAM, and the
 * architecture fixed at compile time. Each function falls back to "unknown" or 0 instead of
 * failing, so a caller can build a full record even when one source cannot be read. Text taken
 * from the system is returned only when it is valid UTF-8.
 */
#include "machine/system_facts.hpp"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "machine/text.hpp"

namespace ovra::machine {

std::string host_name() {
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  // sysconf gives -1 when the limit is indeterminate or unknown, so the compile-time HOST_NAME_MAX
  // is used instead.
  if (max <= 0) max = HOST_NAME_MAX;
  // The extra zeroed byte keeps the name terminated even when gethostname truncates it without a
  // NUL, and strnlen never scans past the buffer.
  std::vector<char> buffer(static_cast<std::size_t>(max) + 1, '\0');
  if (::gethostname(buffer.data(), buffer.size()) != 0) return "unknown";
  std::string name(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
  if (!valid_utf8(name)) return "unknown";
  return name;
}

long cpu_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf reports failure as -1, which is turned into 0 here.
  return n > 0 ? n : 0;
}

std::string cpu_brand(const char* cpuinfo_path) {
  // The first processor's block ends at the first empty line; reading stops
  // there, so later processors are never formatted by the kernel.
  constexpr std::size_t kLimit = 64 * 1024;
  std::optional<std::string> text = read_file_prefix(cpuinfo_path, kLimit, "\n\n");
  if (!text) return "unknown";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    if (line.empty()) break;  // end of the first processor's block
    if (line.starts_with("model name")) {
      const std::size_t colon = line.find(':');
      // A "model name" line without a colon ends the search and gives "unknown" rather than trying
      // later lines.
      if (colon == std::string_view::npos) break;
      const std::string_view brand = trim(line.substr(colon + 1));
      if (!valid_utf8(brand)) break;
      return std::string(brand);
    }
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  return "unknown";
}

std::uint64_t total_memory() {
  struct sysinfo info{};
  if (::sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes; for example, totalram 4194304 with mem_unit 4096
  // gives 17179869184 bytes (16 GiB). A mem_unit of 0 counts as 1.
  const std::uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
  return static_cast<std::uint64_t>(info.totalram) * unit;
}

// This is the architecture the binary was compiled for, not the one the running kernel reports.
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loongarch64";
#else
  return "unknown";
#endif
}

}  // namespace ovra::machine
