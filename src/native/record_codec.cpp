// pack(data), unpack(data) and write_unpacked(fd, items): the compression of
// the records the command line keeps between runs. An LZ4 frame that carries its content size and a
// checksum of each block, so a damaged row is refused rather than written.
#include <lz4frame.h>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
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

// A packed record opened: its header read, its content's size known. No
// Python object is touched, so it runs without the interpreter lock too.
struct Frame {
  std::unique_ptr<LZ4F_dctx, ContextFree> context;
  std::size_t header = 0;
  std::size_t content = 0;
  bool no_memory = false;
  const char* refused = nullptr;  // why the bytes are no packed record

  Frame(const char* in, std::size_t size) {
    LZ4F_dctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
      no_memory = true;
      return;
    }
    context.reset(raw);
    LZ4F_frameInfo_t info{};
    header = size;
    const std::size_t hint = LZ4F_getFrameInfo(context.get(), &info, in, &header);
    if (LZ4F_isError(hint)) {
      refused = LZ4F_getErrorName(hint);
      return;
    }
    // A block of 64 KiB packs to no less than about 1/255 of it: a larger
    // size than that is a damaged header, never allocated. A frame without
    // its size gets none, and fails when decoded unless it is empty.
    const unsigned long long bound = 255ULL * size + 65536;
    if (info.contentSize > bound || info.contentSize > PY_SSIZE_T_MAX) {
      refused = "content size out of range";
      return;
    }
    content = static_cast<std::size_t>(info.contentSize);
  }

  // Decodes the frame's blocks into `out` (content bytes); false when refused.
  bool decode(const char* in, std::size_t size, char* out) {
    std::size_t produced = content;
    std::size_t consumed = size - header;
    const std::size_t left = LZ4F_decompress(context.get(), out, &produced, in + header, &consumed, nullptr);
    if (LZ4F_isError(left)) {
      refused = LZ4F_getErrorName(left);
    } else if (left != 0 || consumed != size - header || produced != content) {
      refused = "truncated";
    }
    return refused == nullptr;
  }
};

PyObject* unpack(PyObject*, PyObject* value) {
  return py::guarded([&]() -> py::Ref {
    Bytes in(value);
    Frame frame(in.data(), in.size());
    if (frame.no_memory) {
      PyErr_NoMemory();
      py::raise();
    }
    if (frame.refused != nullptr) refuse(frame.refused);
    py::Ref out = py::Ref::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(frame.content)));
    bool decoded = false;
    {
      py::WithoutGil unlocked;
      decoded = frame.decode(in.data(), in.size(), PyBytes_AS_STRING(out.get()));
    }
    if (!decoded) refuse(frame.refused);
    return out;
  });
}

// ---------------------------------------------------------------- writing stored records

// One record to write: its framing before and after, and its packed text.
struct Piece {
  py::Ref head, tail;
  std::unique_ptr<Bytes> packed;
};

// Decodes records on a thread of its own, a few ahead of the one that
// writes them (the caller), so decompression and the writes overlap.
class Decoder {
 public:
  static constexpr std::size_t kAhead = 4;

  explicit Decoder(const std::vector<Piece>& pieces) : pieces_(pieces), slots_(kAhead) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;  // no thread to be had: each record is decoded when it is wanted
    }
  }
  ~Decoder() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The text of record `i` (asked in order), or null when its frame is damaged.
  const std::vector<char>* text(std::size_t i) {
    if (inline_) return decode(i) ? &slots_[i % kAhead].text : nullptr;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return decoded_ > i; });
    const Slot& slot = slots_[i % kAhead];
    return slot.damaged ? nullptr : &slot.text;
  }

  // Record `i` is written: its slot may take another.
  void done(std::size_t i) {
    if (inline_) return;
    {
      std::lock_guard lock(mutex_);
      written_ = i + 1;
    }
    changed_.notify_all();
  }

 private:
  struct Slot {
    std::vector<char> text;
    bool damaged = false;
  };

  const std::vector<Piece>& pieces_;
  std::vector<Slot> slots_;
  std::thread thread_;
  bool inline_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t decoded_ = 0, written_ = 0;
  bool stop_ = false;

  bool decode(std::size_t i) {
    Slot& slot = slots_[i % kAhead];
    const Bytes& in = *pieces_[i].packed;
    Frame frame(in.data(), in.size());
    slot.damaged = frame.no_memory || frame.refused != nullptr;
    if (!slot.damaged) {
      try {
        slot.text.resize(frame.content);
      } catch (const std::bad_alloc&) {
        slot.damaged = true;
      }
    }
    slot.damaged = slot.damaged || !frame.decode(in.data(), in.size(), slot.text.data());
    return !slot.damaged;
  }

  void run() {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || i < written_ + kAhead; });
        if (stop_) return;
      }
      const bool ok = decode(i);
      {
        std::lock_guard lock(mutex_);
        decoded_ = i + 1;
      }
      changed_.notify_all();
      if (!ok) return;  // the writer stops there
    }
  }
};

// Writes the buffers fully to `fd` without the interpreter lock, which is
// taken back only to let Python handle a signal that interrupted a write
// (Ctrl-C then propagates). 0, or the errno of a failure (-1: a Python error
// is set).
int write_fully(int fd, std::array<iovec, 3> parts, PyThreadState*& unlocked) {
  std::size_t first = 0;
  while (first < parts.size()) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    const ssize_t n = ::writev(fd, parts.data() + first, static_cast<int>(parts.size() - first));
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) {
        PyEval_RestoreThread(unlocked);
        const bool raised = PyErr_CheckSignals() < 0;
        unlocked = PyEval_SaveThread();
        if (raised) return -1;
        continue;
      }
      if (error == EAGAIN || error == EWOULDBLOCK) {
        pollfd ready{fd, POLLOUT, 0};
        (void)::poll(&ready, 1, -1);
        continue;
      }
      return error;
    }
    for (auto left = static_cast<std::size_t>(n); left > 0 && first < parts.size();) {
      const std::size_t step = std::min(left, parts[first].iov_len);
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + step;
      parts[first].iov_len -= step;
      left -= step;
      if (parts[first].iov_len == 0) ++first;
    }
  }
  return 0;
}

iovec piece_of(const char* data, std::size_t size) { return {const_cast<char*>(data), size}; }

// write_unpacked(fd, items): writes head + unpack(packed) + tail of each
// (head, packed, tail) in order; the index of the first item whose packed
// text is damaged (nothing of it written), else len(items).
PyObject* write_unpacked(PyObject*, PyObject* args) {
  return py::guarded([&]() -> py::Ref {
    int fd = -1;
    PyObject* items = nullptr;
    if (!PyArg_ParseTuple(args, "iO:write_unpacked", &fd, &items)) py::raise();
    py::Ref fast =
        py::Ref::checked(PySequence_Fast(items, "write_unpacked() takes a sequence of (head, packed, tail)"));
    // Owned here: another thread may change `items` while the lock is released.
    std::vector<Piece> pieces;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
      PyObject *head = nullptr, *packed = nullptr, *tail = nullptr;
      if (!PyArg_ParseTuple(item, "SOS:write_unpacked", &head, &packed, &tail)) py::raise();
      pieces.push_back({py::Ref::borrow(head), py::Ref::borrow(tail), std::make_unique<Bytes>(packed)});
    }
    std::size_t written = 0;
    int error = 0;
    {
      PyThreadState* unlocked = PyEval_SaveThread();
      {
        Decoder decoder(pieces);
        for (; written < pieces.size(); ++written) {
          const std::vector<char>* text = decoder.text(written);
          if (text == nullptr) break;
          const Piece& p = pieces[written];
          error = write_fully(fd,
                              {piece_of(PyBytes_AS_STRING(p.head.get()), PyBytes_GET_SIZE(p.head.get())),
                               piece_of(text->data(), text->size()),
                               piece_of(PyBytes_AS_STRING(p.tail.get()), PyBytes_GET_SIZE(p.tail.get()))},
                              unlocked);
          if (error != 0) break;
          decoder.done(written);
        }
      }
      PyEval_RestoreThread(unlocked);
    }
    if (error == -1) py::raise();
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
      {"write_unpacked", write_unpacked, METH_VARARGS,
       "write_unpacked(fd, items)\n--\n\nWrites head, the unpacked text and tail of each (head, packed, tail) to "
       "the descriptor `fd`, in order, unpacking the next records while one is written. The index of the first "
       "item whose packed text is damaged, of which nothing is written; len(items) when all were."},
  };
}

}  // namespace ovra::native
