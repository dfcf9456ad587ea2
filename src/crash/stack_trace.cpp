#include "crash/stack_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace ovra::crash {

namespace {

constexpr int kMaxFrames = 128;

Frame resolve(void* address) {
  Frame frame;
  frame.instruction_addr = reinterpret_cast<std::uintptr_t>(address);
  // A return address may lie just past the end of a call that never
  // returns; the byte before it belongs to the calling function.
  Dl_info info{};
  if (frame.instruction_addr != 0 && dladdr(reinterpret_cast<void*>(frame.instruction_addr - 1), &info) != 0) {
    frame.image_addr = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    if (info.dli_fname != nullptr) frame.package = info.dli_fname;
    if (info.dli_sname != nullptr) {
      frame.function = demangle(info.dli_sname);
      frame.symbol_addr = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    }
  }
  return frame;
}

}  // namespace

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                       &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

__attribute__((noinline)) std::vector<Frame> capture_stack(int skip) {
  void* addresses[kMaxFrames];
  const int count = backtrace(addresses, kMaxFrames);
  std::vector<Frame> frames;
  for (int i = 1 + skip; i < count; ++i) frames.push_back(resolve(addresses[i]));
  return frames;
}

}  // namespace ovra::crash
