// pack(data) and unpack(data): the compression of the records the command
// line keeps between runs. An LZ4 frame that carries its content size and a
// checksum of each block, so a damaged row is refused rather than written.
// write_packed(): packed records unpacked and written a chunk at a time.
#include <lz4frame.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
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

// Blocks of 64 KiB, each linked to the one before (a better ratio on JSON).
LZ4F_preferences_t preferences(std::size_t size) {
  LZ4F_preferences_t p{};
  p.frameInfo.blockSizeID = LZ4F_max64KB;
  p.frameInfo.blockMode = LZ4F_blockLinked;
  p.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
  p.frameInfo.contentSize = size;
  return p;
}

// Reads packed frames, one after another, with one decompression context.
// Each method gives the reason a frame is refused, else null.
class Unpacker {
 public:
  Unpacker() {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context_, LZ4F_VERSION))) context_ = nullptr;
  }
  ~Unpacker() {
    if (context_ != nullptr) LZ4F_freeDecompressionContext(context_);
  }
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  bool ready() const { return context_ != nullptr; }

  // The size of the text the frame `in` holds.
  const char* size_of(std::string_view in, std::size_t& size) {
    std::size_t header = 0;
    const char* reason = header_of(in, size, header);
    LZ4F_resetDecompressionContext(context_);
    return reason;
  }

  // The text of the frame `in` into `out`, which has room for exactly the
  // `size` bytes size_of() gave. Needs no interpreter lock.
  const char* unpack_into(std::string_view in, char* out, std::size_t size) {
    std::size_t expected = 0, header = 0;
    if (const char* reason = header_of(in, expected, header)) return reason;
    if (expected != size) return failed("content size changed");
    std::size_t produced = size;
    std::size_t consumed = in.size() - header;
    const std::size_t left = LZ4F_decompress(context_, out, &produced, in.data() + header, &consumed, nullptr);
    if (LZ4F_isError(left)) return failed(LZ4F_getErrorName(left));
    if (left != 0 || consumed != in.size() - header || produced != size) return failed("truncated");
    return nullptr;
  }

 private:
  // Reads the frame's header: the size of its text and of the header.
  const char* header_of(std::string_view in, std::size_t& size, std::size_t& header) {
    LZ4F_frameInfo_t info{};
    header = in.size();
    const std::size_t hint = LZ4F_getFrameInfo(context_, &info, in.data(), &header);
    if (LZ4F_isError(hint)) return failed(LZ4F_getErrorName(hint));
    // A block of 64 KiB packs to no less than about 1/255 of it: a larger
    // size than that is a damaged header, never allocated. A frame without
    // its size gets none, and fails below unless it is empty.
    const unsigned long long bound = 255ULL * in.size() + 65536;
    if (info.contentSize > bound || info.contentSize > PY_SSIZE_T_MAX) return failed("content size out of range");
    size = static_cast<std::size_t>(info.contentSize);
    return nullptr;
  }

  // A refused frame leaves the context mid-frame: it starts afresh.
  const char* failed(const char* reason) {
    LZ4F_resetDecompressionContext(context_);
    return reason;
  }

  LZ4F_dctx* context_ = nullptr;
};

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
    Unpacker unpacker;
    if (!unpacker.ready()) {
      PyErr_NoMemory();
      py::raise();
    }
    std::size_t size = 0;
    if (const char* reason = unpacker.size_of({in.data(), in.size()}, size)) refuse(reason);
    py::Ref out = py::Ref::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    const char* reason = nullptr;
    {
      py::WithoutGil unlocked;
      reason = unpacker.unpack_into({in.data(), in.size()}, PyBytes_AS_STRING(out.get()), size);
    }
    if (reason != nullptr) refuse(reason);
    return out;
  });
}

// ---------------------------------------------------------------- write_packed

// One record to write: its head and its packed text.
struct Packed {
  std::string_view head, packed;
  std::size_t size = 0;  // of the text
};

// Records unpacked into a buffer of about kChunk bytes (a record larger than
// that has one of its own), which is written whole before the next is
// filled: the file takes a few large writes.
class ChunkedWriter {
 public:
  static constexpr std::size_t kChunk = 1 << 20;

  ChunkedWriter(int fd, const std::vector<Packed>& records, std::string_view tail)
      : fd_(fd), records_(records), tail_(tail) {}

  // The number of records written (all, or those before the first that
  // does not unpack); the errno of a failed write (ENOMEM when memory ran
  // out), else 0, in `error`.
  std::size_t run(int& error) noexcept {
    error = 0;
    Unpacker unpacker;
    if (!unpacker.ready()) {
      error = ENOMEM;
      return 0;
    }
    std::unique_ptr<char[]> buffer;
    std::size_t room = 0, written = 0;
    while (written < records_.size()) {
      std::size_t end = written, needed = 0;
      do {
        needed += length(records_[end++]);
      } while (end < records_.size() && needed + length(records_[end]) <= kChunk);
      if (needed > room) {
        buffer.reset(new (std::nothrow) char[needed]);
        room = buffer ? needed : 0;
      }
      if (!buffer) {
        error = ENOMEM;
        return written;
      }
      std::size_t used = 0, done = written;
      for (; done < end; ++done) {
        const Packed& r = records_[done];
        char* at = buffer.get() + used;
        std::memcpy(at, r.head.data(), r.head.size());
        if (unpacker.unpack_into(r.packed, at + r.head.size(), r.size) != nullptr) break;
        std::memcpy(at + r.head.size() + r.size, tail_.data(), tail_.size());
        used += length(r);
      }
      if (!write_all(buffer.get(), used)) {
        error = errno;
        return written;
      }
      written = done;
      if (done < end) break;  // a damaged record
    }
    return written;
  }

 private:
  std::size_t length(const Packed& r) const { return r.head.size() + r.size + tail_.size(); }

  bool write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking descriptor: wait until it takes more
          pollfd wanted{fd_, POLLOUT, 0};
          if (::poll(&wanted, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  const std::vector<Packed>& records_;
  std::string_view tail_;
};

std::string_view bytes_of(PyObject* value, const char* what) {
  if (!PyBytes_Check(value)) py::raise_format(PyExc_TypeError, "write_packed: %s must be bytes", what);
  return {PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value))};
}

// write_packed(fd, heads, packed, tail): record i is heads[i], the text
// packed[i] holds, then tail.
PyObject* write_packed(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return py::guarded([&]() -> py::Ref {
    if (nargs != 4) py::raise_format(PyExc_TypeError, "write_packed expected 4 arguments, got %zd", nargs);
    const long fd_value = PyLong_AsLong(args[0]);
    if (fd_value == -1 && PyErr_Occurred()) py::raise();
    if (fd_value < 0 || fd_value > INT_MAX) py::raise(PyExc_ValueError, "write_packed: not a file descriptor");
    // The sequences and their bytes are held for the call: nothing frees them while the lock is released.
    py::Ref heads = py::Ref::checked(PySequence_Fast(args[1], "write_packed: heads must be a sequence"));
    py::Ref packed = py::Ref::checked(PySequence_Fast(args[2], "write_packed: packed must be a sequence"));
    py::Ref tail_object = py::Ref::borrow(args[3]);
    const std::string_view tail = bytes_of(tail_object.get(), "tail");
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(heads.get());
    if (PySequence_Fast_GET_SIZE(packed.get()) != count) {
      py::raise(PyExc_ValueError, "write_packed: as many heads as packed records are needed");
    }
    std::vector<py::Ref> held;
    std::vector<Packed> records;
    held.reserve(2 * static_cast<std::size_t>(count));
    records.reserve(static_cast<std::size_t>(count));
    Unpacker sizes;
    if (!sizes.ready()) {
      PyErr_NoMemory();
      py::raise();
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
      held.push_back(py::Ref::borrow(PySequence_Fast_GET_ITEM(heads.get(), i)));
      held.push_back(py::Ref::borrow(PySequence_Fast_GET_ITEM(packed.get(), i)));
      Packed r{bytes_of(held[2 * i].get(), "a head"), bytes_of(held[2 * i + 1].get(), "a packed record")};
      // A header that cannot be read ends the records written.
      if (sizes.size_of(r.packed, r.size) != nullptr) break;
      records.push_back(r);
    }
    ChunkedWriter writer(static_cast<int>(fd_value), records, tail);
    std::size_t written = 0;
    int error = 0;
    {
      py::WithoutGil unlocked;
      written = writer.run(error);
    }
    if (error == ENOMEM) {
      PyErr_NoMemory();
      py::raise();
    }
    if (error != 0) {
      errno = error;
      PyErr_SetFromErrno(PyExc_OSError);
      py::raise();
    }
    return py::Ref::checked(PyLong_FromSize_t(written));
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
      {"write_packed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_packed)), METH_FASTCALL,
       "write_packed(fd, heads, packed, tail)\n--\n\nWrites records kept packed to the descriptor `fd`, record i "
       "being heads[i], the text packed[i] holds, then tail, unpacked and written about a megabyte at a time. "
       "The number written: all, or those before the first damaged one. OSError when a write fails."},
  };
}

}  // namespace ovra::native
