// pack(data) and unpack(data): the compression of the records the command
// line keeps between runs. An LZ4 frame that carries its content size and a
// checksum of each block, so a damaged row is refused rather than written.
#include <lz4frame.h>

#include <cstddef>
#include <memory>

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
    const std::size_t bound = LZ4F_compressFrameBound(in.size(), &prefs);
    py::BytesBuffer out(bound);
    out.room(bound);
    std::size_t written = 0;
    {
      py::WithoutGil unlocked;
      written = LZ4F_compressFrame(out.cursor(), bound, in.data(), in.size(), &prefs);
    }
    if (LZ4F_isError(written)) py::raise_format(PyExc_ValueError, "cannot pack: %s", LZ4F_getErrorName(written));
    out.advance(out.cursor() + written);
    return out.take();
  });
}

PyObject* unpack(PyObject*, PyObject* value) {
  return py::guarded([&]() -> py::Ref {
    Bytes in(value);
    LZ4F_dctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
      PyErr_NoMemory();
      py::raise();
    }
    std::unique_ptr<LZ4F_dctx, ContextFree> context(raw);
    LZ4F_frameInfo_t info{};
    std::size_t header = in.size();
    const std::size_t hint = LZ4F_getFrameInfo(context.get(), &info, in.data(), &header);
    if (LZ4F_isError(hint)) refuse(LZ4F_getErrorName(hint));
    // A block of 64 KiB packs to no less than about 1/255 of it: a larger
    // size than that is a damaged header, never allocated. A frame without
    // its size gets none, and fails below unless it is empty.
    const unsigned long long bound = 255ULL * in.size() + 65536;
    if (info.contentSize > bound || info.contentSize > PY_SSIZE_T_MAX) refuse("content size out of range");
    py::Ref out = py::Ref::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(info.contentSize)));
    std::size_t produced = static_cast<std::size_t>(info.contentSize);
    std::size_t consumed = in.size() - header;
    std::size_t left = 0;
    {
      py::WithoutGil unlocked;
      left = LZ4F_decompress(context.get(), PyBytes_AS_STRING(out.get()), &produced, in.data() + header, &consumed,
                             nullptr);
    }
    if (LZ4F_isError(left)) refuse(LZ4F_getErrorName(left));
    if (left != 0 || consumed != in.size() - header || produced != info.contentSize) refuse("truncated");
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
  };
}

}  // namespace ovra::native
