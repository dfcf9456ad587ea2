// Stack traces of the calling thread, resolved as far as the dynamic symbol
// tables allow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovra::crash {

struct Frame {
  std::uintptr_t instruction_addr = 0;  // the return address
  std::uintptr_t image_addr = 0;        // load address of the object holding it (0: unknown)
  std::uintptr_t symbol_addr = 0;       // start of the function (0: unresolved)
  std::string package;                  // path of that object
  std::string function;                 // demangled name, empty when unresolved
};

// The calling thread's stack, innermost frame first, leaving out this
// function and the `skip` frames above it.
std::vector<Frame> capture_stack(int skip = 0);

// The readable form of a mangled C++ name; other names come back unchanged.
std::string demangle(const char* name);

}  // namespace ovra::crash
