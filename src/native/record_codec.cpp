// pack(data) and unpack(data): the compression of the records the command
// line keeps between runs. An LZ4 frame that carries its content size and a
// checksum of each block, so a damaged row is refused rather than written.
#include <lz4frame.h>

#include <cstddef>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "host/gil.hpp"
#include "native/native_functions.hpp"

namespace ovra::native {

namespace {

// The bytes of a bytes-like argument, released with the object.
class Bytes {
 public:
  explicit Bytes(PyObject* value) {
    if (PyObject_GetBuffer(value, &view_, PyBUF_SIMPLE) < 0) py::raise();
  }
  ~Bytes() { PyBuffer_Release(&view_); }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  const char* data() const { return static_cast<const char*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

struct ContextFree {
  void operator()(LZ4F_dctx* context) const { LZ4F_freeDecompressionContext(context); }
};

// Blocks of 64 KiB, each linked to the one before (a better ratio on JSON).
LZ4F_preferences_t preferences(std::size_t size) {
  LZ4F_preferences_t p{};
  p.frameInfo.blockSizeID = LZ4F_max64KB;
  p.frameInfo.blockMode = LZ4F_blockLinked;
  p.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
  p.frameInfo.contentSize = size;
  return p;
}

[[noreturn]] void refuse(const char* reason) { py::raise_format(PyExc_ValueError, "not a packed record: %s", reason); }

PyObject* pack(PyObject*, PyObject* value) {
  return py::guarded([&]() -> py::Ref {
    Bytes in(value);
    const LZ4F_preferences_t prefs = preferences(in.size());
    py::Ref out = py::Ref::checked(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(LZ4F_compressFrameBound(in.size(), &prefs))));
    std::size_t written = 0;
    {
      py::WithoutGil unlocked;
      written = LZ4F_compressFrame(PyBytes_AS_STRING(out.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(out.get())),
                                   in.data(), in.size(), &prefs);
    }
    if (LZ4F_isError(written)) py::raise_format(PyExc_ValueError, "cannot pack: %s", LZ4F_getErrorName(written));
    PyObject* shrunk = out.release();
    if (_PyBytes_Resize(&shrunk, static_cast<Py_ssize_t>(written)) < 0) py::raise();
    return py::Ref::steal(shrunk);
  });
}

// One frame being unpacked: read and sized with the interpreter lock held
// (begin), filled without it (finish).
struct Unpacking {
  std::unique_ptr<Bytes> in;
  std::unique_ptr<LZ4F_dctx, ContextFree> context;
  std::size_t header = 0;
  py::Ref out;
  const char* refused = nullptr;  // why the frame is no packed record
};

void begin(Unpacking& u, PyObject* value) {
  u.in = std::make_unique<Bytes>(value);
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    PyErr_NoMemory();
    py::raise();
  }
  u.context.reset(raw);
  LZ4F_frameInfo_t info{};
  u.header = u.in->size();
  const std::size_t hint = LZ4F_getFrameInfo(u.context.get(), &info, u.in->data(), &u.header);
  if (LZ4F_isError(hint)) {
    u.refused = LZ4F_getErrorName(hint);
    return;
  }
  // A block of 64 KiB packs to no less than about 1/255 of it: a larger
  // size than that is a damaged header, never allocated. A frame without
  // its size gets none, and fails when finished unless it is empty.
  const unsigned long long bound = 255ULL * u.in->size() + 65536;
  if (info.contentSize > bound || info.contentSize > PY_SSIZE_T_MAX) {
    u.refused = "content size out of range";
    return;
  }
  u.out = py::Ref::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(info.contentSize)));
}

// Touches no Python object but the buffers begin() made.
void finish(Unpacking& u) {
  if (u.refused != nullptr) return;
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(u.out.get()));
  std::size_t produced = size;
  std::size_t consumed = u.in->size() - u.header;
  const std::size_t left = LZ4F_decompress(u.context.get(), PyBytes_AS_STRING(u.out.get()), &produced,
                                           u.in->data() + u.header, &consumed, nullptr);
  if (LZ4F_isError(left)) {
    u.refused = LZ4F_getErrorName(left);
  } else if (left != 0 || consumed != u.in->size() - u.header || produced != size) {
    u.refused = "truncated";
  }
}

PyObject* unpack(PyObject*, PyObject* value) {
  return py::guarded([&]() -> py::Ref {
    Unpacking u;
    begin(u, value);
    if (u.refused == nullptr) {
      py::WithoutGil unlocked;
      finish(u);
    }
    if (u.refused != nullptr) refuse(u.refused);
    return std::move(u.out);
  });
}

// unpack_all(items): the frames of a run of stored records, unpacked by two
// threads at once; None for a frame unpack() would refuse.
PyObject* unpack_all(PyObject*, PyObject* items) {
  return py::guarded([&]() -> py::Ref {
    py::Ref fast = py::Ref::checked(PySequence_Fast(items, "unpack_all() takes a sequence of packed records"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<Unpacking> frames(static_cast<std::size_t>(count));
    std::size_t total = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
      begin(frames[static_cast<std::size_t>(i)], PySequence_Fast_GET_ITEM(fast.get(), i));
      total += frames[static_cast<std::size_t>(i)].in->size();
    }
    {
      py::WithoutGil unlocked;
      // The second thread takes the frames after the first half of the input.
      std::size_t split = 0;
      for (std::size_t seen = 0; split < frames.size() && seen < total / 2; ++split) seen += frames[split].in->size();
      const auto run = [&frames](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) finish(frames[i]);
      };
      std::thread second;
      try {
        second = std::thread(run, split, frames.size());
      } catch (const std::system_error&) {
        run(split, frames.size());  // no thread to be had: one does it all
      }
      run(0, split);
      if (second.joinable()) second.join();
    }
    py::Ref out = py::Ref::checked(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      Unpacking& u = frames[static_cast<std::size_t>(i)];
      PyList_SET_ITEM(out.get(), i, u.refused != nullptr ? py::Ref::borrow(Py_None).release() : u.out.release());
    }
    return out;
  });
}

}  // namespace

std::vector<PyMethodDef> codec_functions() {
  return {
      {"pack", pack, METH_O,
       "pack(data)\n--\n\nThe bytes `data` compressed as a record is kept: an LZ4 frame with its size and "
       "block checksums."},
      {"unpack", unpack, METH_O,
       "unpack(data)\n--\n\nThe bytes that pack() was given; ValueError when `data` is damaged or no packed "
       "record."},
      {"unpack_all", unpack_all, METH_O,
       "unpack_all(items)\n--\n\nunpack() of each item, two at a time; None for an item unpack() refuses."},
  };
}

}  // namespace ovra::native
