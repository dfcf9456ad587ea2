// file_stamps(paths): what the record cache compares of each file, for a
// whole run in one call.
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "host/gil.hpp"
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

// (size, modification time in ns, inode, status change time in ns) of a
// regular file, as os.stat gives them (following links); None for anything
// else or a failed stat.
py::Ref stamp(const struct stat* info) {
  if (info == nullptr || !S_ISREG(info->st_mode)) return py::Ref::borrow(Py_None);
  py::Ref size = py::Ref::checked(PyLong_FromLongLong(static_cast<long long>(info->st_size)));
  py::Ref mtime = nanoseconds(info->st_mtim);
  py::Ref inode = py::Ref::checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(info->st_ino)));
  py::Ref ctime = nanoseconds(info->st_ctim);
  return py::Ref::checked(PyTuple_Pack(4, size.get(), mtime.get(), inode.get(), ctime.get()));
}

// The files are stat'ed without the interpreter lock.
PyObject* file_stamps(PyObject*, PyObject* paths) {
  return py::guarded([&]() -> py::Ref {
    py::Ref items = py::Ref::checked(PySequence_Fast(paths, "file_stamps() takes a sequence of paths"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    std::vector<std::string> where;
    where.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      where.push_back(module::to_path(PySequence_Fast_GET_ITEM(items.get(), i), "paths").bytes);
    }
    std::vector<struct stat> infos(where.size());
    std::vector<bool> found(where.size());
    {
      py::WithoutGil unlocked;
      for (std::size_t i = 0; i < where.size(); ++i) {
        found[i] = where[i].find('\0') == std::string::npos && ::stat(where[i].c_str(), &infos[i]) == 0;
      }
    }
    py::Ref out = py::Ref::checked(PyList_New(count));
    for (std::size_t i = 0; i < where.size(); ++i) {
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), stamp(found[i] ? &infos[i] : nullptr).release());
    }
    return out;
  });
}

}  // namespace

std::vector<PyMethodDef> stamp_functions() {
  return {{"file_stamps", file_stamps, METH_O,
           "file_stamps(paths)\n--\n\nFor each path, (size, st_mtime_ns, inode, st_ctime_ns) when it is a regular "
           "file (links followed), else None."}};
}

}  // namespace ovra::native
