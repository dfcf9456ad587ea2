// Host layer: a thin RAII wrapper over the CPython C API.
//
// - `Handle` is a borrowed view, `Ref` owns one reference.
// - A pending Python error travels as the C++ exception `ErrorAlreadySet`;
//   the function boundary (`guarded`) turns it back into the raised error.
// - Attribute and key names are interned once per process (`interned<"x">`).
// - Required reads (`attr<"x">`) propagate; optional reads (`opt_attr<"x">`)
//   clear an ordinary error and give an empty Ref; MemoryError and anything
//   that is not an Exception (KeyboardInterrupt, SystemExit ...) propagate.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace ovra {
enum class Kind : unsigned char;  // host/kinds.hpp
}  // namespace ovra

namespace ovra::py {

// ---------------------------------------------------------------- errors

// A Python exception is set in the interpreter; unwind to the boundary.
struct ErrorAlreadySet {};

[[noreturn]] inline void raise() { throw ErrorAlreadySet{}; }
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// Returns `o`, or throws when it is null (a Python error is then pending).
inline PyObject* check(PyObject* o) {
  if (o == nullptr) raise();
  return o;
}
inline void check_status(int status) {
  if (status < 0) raise();
}
// Returns `o`; a missing object is an internal fault, raised as SystemError
// (or the error already pending) instead of being dereferenced.
[[noreturn]] void raise_missing();
inline PyObject* present(PyObject* o) {
  if (o == nullptr) raise_missing();
  return o;
}

// True when the pending error is an Exception. KeyboardInterrupt, SystemExit
// and other BaseExceptions are never absorbed into a result.
inline bool ordinary_error_pending() { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }
// Clears a pending ordinary error; any other error stays set and propagates.
void clear_ordinary_error();
// Clears a pending error that a skipped step absorbs: an Exception other than
// MemoryError. Any other error stays set and propagates.
void clear_skippable_error();

// ---------------------------------------------------------------- references

class Handle {
 public:
  Handle() = default;
  Handle(PyObject* o) : o_(o) {}  // NOLINT: implicit by design
  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  bool is(Handle other) const { return o_ == other.o_; }
  bool is_none() const { return o_ == Py_None; }

 protected:
  PyObject* o_ = nullptr;
};

class Ref : public Handle {
 public:
  Ref() = default;
  // Takes over a new reference (may be null: an empty Ref).
  static Ref steal(PyObject* o) {
    Ref r;
    r.o_ = o;
    return r;
  }
  // Takes over a new reference that must not be null.
  static Ref checked(PyObject* o) { return steal(check(o)); }
  static Ref borrow(Handle h) {
    Py_XINCREF(h.get());
    return steal(h.get());
  }
  Ref(const Ref& other) : Handle(other.o_) { Py_XINCREF(o_); }
  Ref(Ref&& other) noexcept : Handle(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  PyObject* release() { return std::exchange(o_, nullptr); }

 protected:
  // A T (a Ref of a narrower type) taking over the new reference `o`.
  template <class T>
  static T adopt(PyObject* o) {
    T t;
    t.o_ = o;
    return t;
  }
};

// Takes the pending exception out of the interpreter (normalized, with its
// traceback); empty when none is set.
Ref take_error();

// ---------------------------------------------------------------- interned names

template <std::size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The interned str of a compile-time name, created once per process.
template <Name N>
PyObject* interned() {
  static PyObject* const s = [] {
    PyObject* o = PyUnicode_InternFromString(N.text);
    if (o == nullptr) raise();
    return o;
  }();
  return s;
}

// ---------------------------------------------------------------- types

// What the analysis asks of a type, worked out once per version of the type.
struct TypeFacts {
  Kind kind;  // the node kind its name gives
  // Attributes whose names do not start with "__" are found first in the
  // instance dict, as the generic lookup would find them: the type reads
  // attributes generically, keeps a dict at a fixed offset, and no class in
  // its MRO holds a data descriptor under such a name. True for the nodes
  // of the ast module; subclasses that change the lookup fall back to it.
  bool dict_first;
};

namespace detail {

// A direct-mapped cache of TypeFacts, keyed by the type and its version tag.
// No reference is held: a type changed since (or a new type at the same
// address) has another tag, and a type without a tag (0) is never cached.
// The interpreter lock guards it.
struct TypeSlot {
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  TypeFacts facts{};
};
inline constexpr std::size_t kTypeSlots = 512;
inline TypeSlot type_slots[kTypeSlots];

inline TypeSlot& type_slot(PyTypeObject* type) {
  const auto p = reinterpret_cast<std::uintptr_t>(type);
  return type_slots[((p >> 4) ^ (p >> 13)) % kTypeSlots];
}

// Works the facts out, caching them when the type has a tag.
TypeFacts find_type_facts(PyTypeObject* type);

}  // namespace detail

inline TypeFacts type_facts(PyTypeObject* type) {
  const detail::TypeSlot& slot = detail::type_slot(type);
  if (slot.type == type && slot.tag == type->tp_version_tag && slot.tag != 0) return slot.facts;
  return detail::find_type_facts(type);
}

// ---------------------------------------------------------------- attribute reads

// `getattr(o, name)`: a new reference, or null with the error set. `name` is
// an interned str; for an ordinary name on a node the instance dict is read
// directly, skipping the lookup in the type.
inline PyObject* get_attr(PyObject* o, PyObject* name) {
  PyTypeObject* type = Py_TYPE(o);
  if (type_facts(type).dict_first) {
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + type->tp_dictoffset);
    if (dict != nullptr && PyDict_Check(dict)) {
      if (PyObject* value = PyDict_GetItemWithError(dict, name)) return Py_NewRef(value);
      if (PyErr_Occurred()) return nullptr;  // a key whose comparison raised
    }
  }
  return PyObject_GetAttr(o, name);
}

template <Name N>
PyObject* get_named_attr(PyObject* o) {
  if constexpr (N.view().starts_with("__")) {
    return PyObject_GetAttr(o, interned<N>());
  } else {
    return get_attr(o, interned<N>());
  }
}

// Required read: a failure propagates.
template <Name N>
Ref attr(Handle o) {
  return Ref::checked(get_named_attr<N>(present(o.get())));
}

// Optional read: a failure it may skip (see clear_skippable_error) is cleared
// and gives an empty Ref.
template <Name N>
Ref opt_attr(Handle o) {
  PyObject* r = get_named_attr<N>(present(o.get()));
  if (r == nullptr) clear_skippable_error();
  return Ref::steal(r);
}

// Runs `f` and turns a Python error it may skip (see clear_skippable_error)
// into an empty result. For optional steps that are more than one read.
template <class F>
auto optional_step(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ErrorAlreadySet&) {
    clear_skippable_error();
    return decltype(f())();
  }
}

// ---------------------------------------------------------------- values

Ref str(std::string_view utf8);      // encoded lone surrogates pass (surrogatepass)
Ref fs_str(std::string_view bytes);  // a file system path's bytes as os.fsdecode gives them
Ref integer(long long v);
Ref floating(double v);
inline Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref none() { return Ref::borrow(Py_None); }

inline bool is_str(Handle o) { return o && PyUnicode_Check(o.get()); }
inline bool is_list(Handle o) { return o && PyList_Check(o.get()); }
inline bool is_dict(Handle o) { return o && PyDict_Check(o.get()); }
// A bool read back from a record: true only for the host's True (or numpy's).
bool is_true_bool(Handle o);
bool is_false_bool(Handle o);

// `value` when it is a str; otherwise TypeError "WHAT must be a str, not T".
Ref require_str(Ref value, const char* what);

// UTF-8 view of a str, valid while the str lives. Raises TypeError for a
// non-str and UnicodeEncodeError for a lone surrogate.
std::string_view utf8(Handle s);

// UTF-8 text of a str taken from analysed source: lone surrogates pass
// through (surrogatepass), so this never fails on a str.
std::string source_text(Handle s);

// The `__name__` of the object's class (the node kind of an ast node).
std::string_view type_name(Handle o);

// `str(o)` as UTF-8 (surrogatepass).
std::string str_of(Handle o);

// A file system path as open() takes it: the bytes the system is given, and
// the text os.fsdecode gives for them (undecodable bytes as \udcXX escapes).
struct FsPath {
  std::string bytes;
  Ref text;
};

// ---------------------------------------------------------------- containers

class List : public Ref {
 public:
  List() = default;
  static List make() { return adopt<List>(check(PyList_New(0))); }
  // Borrows `h` as a list; `h` must be a list.
  static List borrow_list(Handle h) {
    Py_INCREF(h.get());
    return adopt<List>(h.get());
  }
  void append(Handle v) { check_status(PyList_Append(o_, v.get())); }
  void append(const Ref& v) { append(Handle(v)); }
  void append_str(std::string_view s) { append(str(s)); }
  Py_ssize_t size() const { return PyList_GET_SIZE(o_); }
  Handle operator[](Py_ssize_t i) const { return PyList_GET_ITEM(o_, i); }
};

class Dict : public Ref {
 public:
  Dict() = default;
  static Dict make() { return adopt<Dict>(check(PyDict_New())); }
  // An empty dict with room for `keys` keys, for records whose size is known:
  // filling it never grows its table.
  static Dict presized(Py_ssize_t keys) { return adopt<Dict>(check(_PyDict_NewPresized(keys))); }
  static Dict borrow_dict(Handle h) {
    Py_INCREF(h.get());
    return adopt<Dict>(h.get());
  }
  template <Name K>
  void set(Handle v) {
    check_status(PyDict_SetItem(o_, interned<K>(), present(v.get())));
  }
  template <Name K>
  void set(const Ref& v) {
    set<K>(Handle(v));
  }
  template <Name K>
  void set_str(std::string_view s) {
    set<K>(str(s));
  }
  template <Name K>
  void set_bool(bool b) {
    set<K>(b ? Py_True : Py_False);
  }
  template <Name K>
  void set_int(long long v) {
    set<K>(integer(v));
  }
  void set(Handle key, Handle v) { check_status(PyDict_SetItem(o_, present(key.get()), present(v.get()))); }
  void set(std::string_view key, Handle v) { set(Handle(str(key)), v); }
  // Borrowed value, or null when absent (never raises for str keys).
  template <Name K>
  Handle find() const {
    return PyDict_GetItemWithError(o_, interned<K>());
  }
  Handle find(Handle key) const { return PyDict_GetItemWithError(o_, key.get()); }
  // Copies each of the keys that `from` holds, in the order given.
  template <Name... Keys>
  void copy_present(const Dict& from) {
    (copy_one<Keys>(from), ...);
  }
  Py_ssize_t size() const { return PyDict_GET_SIZE(o_); }

 private:
  template <Name K>
  void copy_one(const Dict& from) {
    if (Handle v = from.find<K>()) {
      set<K>(v);
    } else if (PyErr_Occurred()) {
      raise();
    }
  }
};

// Iterates a Python list. The iteration holds a reference to the list and to
// the current item, so code run while visiting an item may change the list
// without freeing what is visited.
class ListItems {
 public:
  explicit ListItems(Handle list) : list_(Ref::borrow(present(list.get()))) {}
  class It {
   public:
    It(PyObject* list, Py_ssize_t i) : list_(list), i_(i) {}
    Handle operator*() {
      current_ = Ref::borrow(PyList_GET_ITEM(list_, i_));
      return current_;
    }
    It& operator++() {
      ++i_;
      return *this;
    }
    // Stops at the length the list had when the loop began, or earlier when it shrank.
    bool operator!=(const It& end) const { return i_ < end.i_ && i_ < PyList_GET_SIZE(list_); }

   private:
    PyObject* list_;
    Py_ssize_t i_;
    Ref current_;
  };
  It begin() const { return {list_.get(), 0}; }
  It end() const { return {list_.get(), PyList_GET_SIZE(list_.get())}; }

 private:
  Ref list_;
};
inline ListItems items(Handle list) { return ListItems(list); }

// ---------------------------------------------------------------- bytes

// A bytes object written in place, for a long text built piece by piece:
// the writer makes room ahead (the object grows by doubling), then writes
// the pieces at the cursor without further checks; `take` cuts the object
// to the written length, so the text is never copied.
class BytesBuffer {
 public:
  // `first`: the room made at the first write.
  explicit BytesBuffer(std::size_t first = 1024) : first_(first) {}
  // Room for `n` more bytes at the cursor.
  void room(std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - cursor_)) grow(n);
  }
  // Writes within the room made.
  void put(char c) { *cursor_++ = c; }
  void put(std::string_view s) {
    const char* from = s.data();
    const std::size_t n = s.size();
    // Short pieces (keys, numbers) as two fixed-size copies that may overlap.
    if (n > 16) {
      std::memcpy(cursor_, from, n);
    } else if (n >= 8) {
      std::memcpy(cursor_, from, 8);
      std::memcpy(cursor_ + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(cursor_, from, 4);
      std::memcpy(cursor_ + n - 4, from + n - 4, 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) cursor_[i] = from[i];
    }
    cursor_ += n;
  }
  void put(std::size_t count, char c) {
    if (count == 0) return;
    std::memset(cursor_, c, count);
    cursor_ += count;
  }
  // Where the next byte goes, for writers that take a pointer; `advance`
  // moves past what they wrote.
  char* cursor() { return cursor_; }
  void advance(char* to) { cursor_ = to; }
  void append(std::string_view s) {
    room(s.size());
    put(s);
  }
  std::size_t size() const { return bytes_ ? static_cast<std::size_t>(cursor_ - PyBytes_AS_STRING(bytes_.get())) : 0; }
  // Forgets what was written after the first `n` bytes.
  void truncate(std::size_t n) {
    if (bytes_) cursor_ = PyBytes_AS_STRING(bytes_.get()) + n;
  }
  // The bytes written; the buffer is empty afterwards.
  Ref take();

 private:
  std::size_t first_;
  Ref bytes_;  // its size is the capacity
  char* cursor_ = nullptr;
  char* end_ = nullptr;

  void grow(std::size_t n);
};

// A copy of a record: its dicts and lists copied, nested ones too, in their
// order; every other value shared. For records handed out more than once.
Ref copy_containers(Handle record);

// ---------------------------------------------------------------- recursion

// Bounds recursion over deep trees so the C stack never overflows; past the
// limit the analysis raises RecursionError.
class DepthGuard {
 public:
  static constexpr int kLimit = 6000;
  DepthGuard();
  ~DepthGuard() { --*depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int* depth_;  // this thread's depth, found once per guard
};

// Bytes of this thread's stack left below the caller (SIZE_MAX when unknown).
std::size_t stack_left();

// ---------------------------------------------------------------- collector

// True when the interpreter has no thread state but the caller's.
bool only_python_thread();

// Pauses the cyclic garbage collector for one analysis. Parsing and the
// records allocate many containers but make no cycles, so collections
// triggered meanwhile would only traverse live objects. The switch is
// process-wide: with other Python threads running it is never touched, as
// pausing it would undo their own gc.disable() (or enable()) done meanwhile.
class GcPause {
 public:
  GcPause() : was_enabled_(only_python_thread() && PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

// ---------------------------------------------------------------- boundary

// Runs `f` and converts C++ failures back into a raised Python error.
template <class F>
PyObject* guarded(F&& f) noexcept {
  try {
    Ref r = f();
    return r.release();
  } catch (const ErrorAlreadySet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error raised without an exception set");
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal error: %s", e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error");
    return nullptr;
  }
}

}  // namespace ovra::py
