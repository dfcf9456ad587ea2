// file_stamps(paths): what the record cache compares of each file, for a
// whole run in one call.
#include <sys/stat.h>

#include <climits>
#include <cstring>

#include "module/binding.hpp"
#include "native/native_functions.hpp"

namespace ovra::native {

namespace {

// st_mtime_ns as os.stat gives it: seconds * 10**9 + nanoseconds, exact
// beyond 64 bits too.
py::Ref nanoseconds(const timespec& t) {
  constexpr long long kBillion = 1'000'000'000;
  if (t.tv_sec > LLONG_MIN / kBillion + 1 && t.tv_sec < LLONG_MAX / kBillion - 1) {
    return py::Ref::checked(PyLong_FromLongLong(static_cast<long long>(t.tv_sec) * kBillion + t.tv_nsec));
  }
  py::Ref seconds = py::Ref::checked(PyLong_FromLongLong(static_cast<long long>(t.tv_sec)));
  py::Ref billion = py::Ref::checked(PyLong_FromLongLong(kBillion));
  py::Ref scaled = py::Ref::checked(PyNumber_Multiply(seconds.get(), billion.get()));
  py::Ref rest = py::Ref::checked(PyLong_FromLong(t.tv_nsec));
  return py::Ref::checked(PyNumber_Add(scaled.get(), rest.get()));
}

// (size, modification time in ns, inode) of a regular file, as os.stat
// gives them (following links); None for anything else or a failed stat.
py::Ref stamp(PyObject* path) {
  const py::FsPath where = module::to_path(path, "paths");
  struct stat info{};
  if (where.bytes.find('\0') != std::string::npos || ::stat(where.bytes.c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    return py::Ref::borrow(Py_None);
  }
  py::Ref size = py::Ref::checked(PyLong_FromLongLong(static_cast<long long>(info.st_size)));
  py::Ref mtime = nanoseconds(info.st_mtim);
  py::Ref inode = py::Ref::checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(info.st_ino)));
  return py::Ref::checked(PyTuple_Pack(3, size.get(), mtime.get(), inode.get()));
}

PyObject* file_stamps(PyObject*, PyObject* paths) {
  return py::guarded([&]() -> py::Ref {
    py::Ref items = py::Ref::checked(PySequence_Fast(paths, "file_stamps() takes a sequence of paths"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    py::Ref out = py::Ref::checked(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyList_SET_ITEM(out.get(), i, stamp(PySequence_Fast_GET_ITEM(items.get(), i)).release());
    }
    return out;
  });
}

}  // namespace

std::vector<PyMethodDef> stamp_functions() {
  return {{"file_stamps", file_stamps, METH_O,
           "file_stamps(paths)\n--\n\nFor each path, (size, st_mtime_ns, inode) when it is a regular file (links "
           "followed), else None."}};
}

}  // namespace ovra::native
