// keep_freed_memory(): the command's processes keep the memory they free for
// their next file. glibc otherwise maps each large block anew and hands the
// top of its heap back once 128 KiB of it are free, so every file's trees and
// texts are paid for again in page faults (a tenth of an analysis's time).
#include <malloc.h>

#include "native/native_functions.hpp"

namespace ovra::native {

namespace {

// Blocks larger than this are still mapped on their own, and freed memory
// above this much is still given back: a process keeps about as much as one
// large file needs.
constexpr int kMappedFrom = 64 << 20;
constexpr int kTrimmedFrom = 256 << 20;

PyObject* keep_freed_memory(PyObject*, PyObject*) {
  const bool kept = ::mallopt(M_MMAP_THRESHOLD, kMappedFrom) == 1 && ::mallopt(M_TRIM_THRESHOLD, kTrimmedFrom) == 1;
  return PyBool_FromLong(kept);
}

}  // namespace

std::vector<PyMethodDef> memory_functions() {
  return {{"keep_freed_memory", keep_freed_memory, METH_NOARGS,
           "keep_freed_memory()\n--\n\nMakes this process keep the memory it frees for later allocations (large "
           "blocks are taken from the heap, and the heap is not trimmed below 256 MiB); whether the allocator took "
           "the settings."}};
}

}  // namespace ovra::native
