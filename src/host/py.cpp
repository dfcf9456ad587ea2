#include "host/py.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <unordered_map>

#include "host/kinds.hpp"

namespace ovra::py {

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw ErrorAlreadySet{};
}

void raise_format(PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(type, format, args);
  va_end(args);
  throw ErrorAlreadySet{};
}

void raise_missing() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "internal error: missing object");
  throw ErrorAlreadySet{};
}

void clear_ordinary_error() {
  if (!ordinary_error_pending()) raise();
  PyErr_Clear();
}

void clear_skippable_error() {
  if (!ordinary_error_pending() || PyErr_ExceptionMatches(PyExc_MemoryError)) raise();
  PyErr_Clear();
}

Ref take_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(value);
#endif
}

Ref str(std::string_view utf8) {
  return Ref::checked(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"));
}

namespace {
// Resizes a bytes object that nothing else references; on failure the
// object is freed and the error raised.
void resize_bytes(Ref& bytes, std::size_t size) {
  PyObject* o = bytes.release();
  if (_PyBytes_Resize(&o, static_cast<Py_ssize_t>(size)) < 0) raise();
  bytes = Ref::steal(o);
}
}  // namespace

void BytesBuffer::grow(std::size_t n) {
  constexpr auto kMax = static_cast<std::size_t>(PY_SSIZE_T_MAX) - 1;
  const std::size_t used = size();
  const std::size_t capacity = bytes_ ? static_cast<std::size_t>(PyBytes_GET_SIZE(bytes_.get())) : 0;
  if (n > kMax - used) {
    PyErr_NoMemory();
    raise();
  }
  const std::size_t wanted = std::max({used + n, capacity < kMax / 2 ? capacity * 2 : kMax, first_});
  cursor_ = end_ = nullptr;  // until the object is there again
  if (bytes_) {
    resize_bytes(bytes_, wanted);
  } else {
    bytes_ = Ref::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(wanted)));
  }
  char* data = PyBytes_AS_STRING(bytes_.get());
  cursor_ = data + used;
  end_ = data + wanted;
}

Ref BytesBuffer::take() {
  if (!bytes_) return Ref::checked(PyBytes_FromStringAndSize(nullptr, 0));
  const std::size_t used = size();
  if (used != static_cast<std::size_t>(PyBytes_GET_SIZE(bytes_.get()))) resize_bytes(bytes_, used);
  cursor_ = end_ = nullptr;
  return std::move(bytes_);
}

Ref fs_str(std::string_view bytes) {
  return Ref::checked(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

Ref integer(long long v) { return Ref::checked(PyLong_FromLongLong(v)); }
Ref floating(double v) { return Ref::checked(PyFloat_FromDouble(v)); }

namespace {
bool is_numpy_bool(Handle o) {
  std::string_view n = Py_TYPE(o.get())->tp_name;
  return n == "numpy.bool_" || n == "numpy.bool";
}

// Whether `o` is a bool (the host's or numpy's) of value `want`.
bool is_bool_of(Handle o, bool want) {
  if (!o) return false;
  if (PyBool_Check(o.get())) return o.get() == (want ? Py_True : Py_False);
  if (is_numpy_bool(o)) {
    int t = PyObject_IsTrue(o.get());
    if (t < 0) clear_skippable_error();
    return t == (want ? 1 : 0);
  }
  return false;
}
}  // namespace

bool is_true_bool(Handle o) { return is_bool_of(o, true); }

bool is_false_bool(Handle o) { return is_bool_of(o, false); }

Ref require_str(Ref value, const char* what) {
  if (!PyUnicode_Check(value.get())) {
    raise_format(PyExc_TypeError, "%s must be a str, not %.200s", what, Py_TYPE(value.get())->tp_name);
  }
  return value;
}

std::string_view utf8(Handle s) {
  if (!PyUnicode_Check(present(s.get()))) {
    raise_format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s.get())->tp_name);
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (p == nullptr) raise();
  return {p, static_cast<std::size_t>(n)};
}

std::string source_text(Handle s) {
  if (!PyUnicode_Check(present(s.get()))) {
    raise_format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s.get())->tp_name);
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (p != nullptr) return {p, static_cast<std::size_t>(n)};
  // Lone surrogates are passed through below; any other failure propagates.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) raise();
  PyErr_Clear();
  Ref b = Ref::checked(PyUnicode_AsEncodedString(s.get(), "utf-8", "surrogatepass"));
  return {PyBytes_AS_STRING(b.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.get()))};
}

namespace {

// A class's `__name__`: its tp_name after the last dot.
std::string_view short_name(PyTypeObject* type) {
  const char* n = type->tp_name;
  const char* dot = std::strrchr(n, '.');
  return dot != nullptr ? dot + 1 : n;
}

// Whether a class dict holds a data descriptor under a name that does not
// start with "__".
bool has_plain_data_descriptor(PyObject* dict) {
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) return true;  // cannot be judged: assume the worst
    if (PyUnicode_GET_LENGTH(key) >= 2 && PyUnicode_READ_CHAR(key, 0) == '_' && PyUnicode_READ_CHAR(key, 1) == '_') {
      continue;
    }
    if (Py_TYPE(value)->tp_descr_set != nullptr) return true;
  }
  return false;
}

// The dict of a class in an MRO (a new reference; empty when there is none).
Ref class_dict(PyObject* cls) {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
#else
  return Ref::borrow(reinterpret_cast<PyTypeObject*>(cls)->tp_dict);
#endif
}

bool reads_dict_first(PyTypeObject* type) {
  if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset <= 0) return false;
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* cls = PyTuple_GET_ITEM(mro, i);
    if (!PyType_Check(cls)) return false;
    Ref dict = class_dict(cls);
    if (!dict || !PyDict_Check(dict.get()) || has_plain_data_descriptor(dict.get())) return false;
  }
  return true;
}

}  // namespace

TypeFacts detail::find_type_facts(PyTypeObject* type) {
  const Kind kind = kind_from_name(short_name(type));
  // Without a tag the type is judged again at each call: the generic lookup
  // then gives it one, and the next call caches it.
  const unsigned int tag = type->tp_version_tag;
  if (tag == 0) return {kind, false};
  TypeSlot& slot = type_slot(type);
  slot.type = type;
  slot.tag = tag;
  slot.facts = {kind, reads_dict_first(type)};
  return slot.facts;
}

std::string_view type_name(Handle o) { return short_name(Py_TYPE(present(o.get()))); }

std::string str_of(Handle o) {
  Ref s = Ref::checked(PyObject_Str(o.get()));
  return source_text(s);
}

bool only_python_thread() {
  PyThreadState* head = PyInterpreterState_ThreadHead(PyInterpreterState_Get());
  return head != nullptr && PyThreadState_Next(head) == nullptr;
}

namespace {

// Stack kept free for the interpreter and for unwinding: a quarter of the
// thread's stack, at most 256 KiB, so small thread stacks stay usable.
constexpr std::size_t kStackReserve = 256 * 1024;

// This thread's stack: its lowest address and the lowest address the
// analysis may reach (both 0 when unknown).
struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t limit = 0;
};

StackBounds find_stack_bounds() {
  StackBounds b;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
    b.low = reinterpret_cast<std::uintptr_t>(addr);
    b.limit = b.low + std::min(kStackReserve, size / 4);
  }
  pthread_attr_destroy(&attr);
  return b;
}

// The recursion state of one thread, reached through a single thread-local
// access per guard.
struct ThreadDepth {
  int depth = 0;
  bool bounds_known = false;
  StackBounds stack;
};

ThreadDepth& thread_depth() {
  static thread_local ThreadDepth state;
  if (!state.bounds_known) {
    state.stack = find_stack_bounds();
    state.bounds_known = true;
  }
  return state;
}

}  // namespace

std::size_t stack_left() {
  char here = 0;
  const std::uintptr_t sp = reinterpret_cast<std::uintptr_t>(&here);
  const StackBounds& stack = thread_depth().stack;
  if (stack.low == 0 || sp < stack.low) return SIZE_MAX;
  return sp - stack.low;
}

DepthGuard::DepthGuard() {
  char here = 0;
  const std::uintptr_t sp = reinterpret_cast<std::uintptr_t>(&here);
  ThreadDepth& state = thread_depth();
  // Only a pointer inside this thread's stack is compared (not an alternate stack).
  if (state.depth >= kLimit || (sp >= state.stack.low && sp < state.stack.limit)) {
    raise(PyExc_RecursionError, "maximum recursion depth exceeded during analysis");
  }
  ++state.depth;
  depth_ = &state.depth;
}

}  // namespace ovra::py

namespace ovra {

Kind kind_from_name(std::string_view name) {
  static const std::unordered_map<std::string_view, Kind> table = [] {
    std::unordered_map<std::string_view, Kind> t;
#define OVRA_ENTRY(k) t.emplace(#k, Kind::k);
    OVRA_NODE_KINDS(OVRA_ENTRY)
#undef OVRA_ENTRY
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? Kind::Other : it->second;
}

}  // namespace ovra

namespace ovra::py {

Ref copy_containers(Handle record) {
  PyObject* o = present(record.get());
  if (PyDict_CheckExact(o)) {
    DepthGuard guard;
    Dict out = Dict::presized(PyDict_GET_SIZE(o));
    PyObject *key = nullptr, *value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(o, &pos, &key, &value);) out.set(key, copy_containers(value));
    return out;
  }
  if (PyList_CheckExact(o)) {
    DepthGuard guard;
    List out = List::make();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) out.append(copy_containers(PyList_GET_ITEM(o, i)));
    return out;
  }
  return Ref::borrow(o);
}

}  // namespace ovra::py
