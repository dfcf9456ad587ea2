#include "upload/ordered_json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "upload/json_value.hpp"

namespace ovra::upload {

namespace {

// Containers nested deeper than this are left as they are by SetSorter;
// to_json writes them as their repr text.
constexpr std::size_t kSortedDepth = 512;

// A copy of a value in which every set is a list of its elements sorted by
// their JSON text, so the text no longer depends on the hash seed. Exact
// dicts, lists and tuples are walked and copied only where a set lies below;
// everything else (and a container inside itself) is kept as it is.
class SetSorter {
 public:
  py::Ref sorted(py::Handle value) {
    PyObject* p = value.get();
    const bool container = PySet_Check(p) || PyDict_CheckExact(p) || PyList_CheckExact(p) || PyTuple_CheckExact(p);
    if (!container || open_.size() >= kSortedDepth || std::find(open_.begin(), open_.end(), p) != open_.end()) {
      return py::Ref::borrow(value);
    }
    py::DepthGuard guard;
    open_.push_back(p);
    py::Ref out = PySet_Check(p) ? elements(value) : PyDict_CheckExact(p) ? members(value) : items(value);
    open_.pop_back();
    return out;
  }

 private:
  std::vector<PyObject*> open_;  // containers being walked, outermost first

  // The set's elements as a list in the byte order of their JSON text; the
  // set itself when iterating it fails (to_json then writes what it can).
  py::Ref elements(py::Handle set) {
    std::vector<std::pair<std::string, py::Ref>> keyed;
    const bool complete = py::optional_step([&] {
      py::Ref it = py::Ref::checked(PyObject_GetIter(set.get()));
      while (py::Ref element = py::Ref::steal(PyIter_Next(it.get()))) {
        py::Ref value = sorted(element);
        keyed.emplace_back(dump(to_json(value)), std::move(value));
      }
      if (PyErr_Occurred()) py::raise();
      return true;
    });
    if (!complete) return py::Ref::borrow(set);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    py::List list = py::List::make();
    for (const auto& [text, value] : keyed) list.append(value);
    return list;
  }

  // A dict with its values sorted, in its own key order.
  py::Ref members(py::Handle dict) {
    py::Ref copy;
    PyObject *key = nullptr, *item = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.get(), &pos, &key, &item)) {
      py::Ref k = py::Ref::borrow(key), v = py::Ref::borrow(item);
      py::Ref value = sorted(v);
      if (value.is(v)) continue;
      if (!copy) copy = py::Ref::checked(PyDict_Copy(dict.get()));
      py::check_status(PyDict_SetItem(copy.get(), k.get(), value.get()));
    }
    return copy ? copy : py::Ref::borrow(dict);
  }

  // A list or tuple with its elements sorted.
  py::Ref items(py::Handle sequence) {
    py::Ref fast = py::Ref::checked(PySequence_List(sequence.get()));
    bool changed = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fast.get()); ++i) {
      py::Ref element = py::Ref::borrow(PyList_GET_ITEM(fast.get(), i));
      py::Ref value = sorted(element);
      if (value.is(element)) continue;
      changed = true;
      py::check_status(PyList_SetItem(fast.get(), i, value.release()));
    }
    if (!changed) return py::Ref::borrow(sequence);
    return PyTuple_CheckExact(sequence.get()) ? py::Ref::checked(PyList_AsTuple(fast.get())) : fast;
  }
};

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The index of the first byte of `word` (read from `p`) that needs
// escaping, or sizeof(Word). The high bit of each byte is set where the
// byte is below 0x20 or equal to '"' or '\\' (bytes from 0x80 masked out);
// a borrow only marks bytes above a true mark, so the lowest mark is exact.
template <class Word>
std::size_t first_escape(Word word, const char* p) {
  constexpr Word kOnes = static_cast<Word>(0x0101010101010101), kHighs = static_cast<Word>(0x8080808080808080);
  const Word quotes = word ^ (kOnes * '"'), backslashes = word ^ (kOnes * '\\');
  const Word marks = ((word - kOnes * 0x20) | (quotes - kOnes) | (backslashes - kOnes)) & ~word & kHighs;
  if (marks == 0) return sizeof word;
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  }
  std::size_t i = 0;
  while (!needs_escape(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// Copies the word at `from + at` to `to + at`; the index of its first byte
// that needs escaping, or sizeof(Word).
template <class Word>
std::size_t copy_word(const char* from, char* to, std::size_t at) {
  Word word = 0;
  std::memcpy(&word, from + at, sizeof word);
  std::memcpy(to + at, &word, sizeof word);
  return first_escape(word, from + at);
}

// Copies the leading bytes of `text` that JSON writes as they are (all but
// the controls, '"' and '\\'; bytes from 0x80, UTF-8, are kept) to `to`,
// and returns how many there are. Reads and copies a word or sixteen bytes
// at a time, the last one overlapping bytes already copied, so it may write
// up to text.size() bytes at `to`: those past the run are to be overwritten.
std::size_t copy_plain(std::string_view text, char* to) {
  const char* from = text.data();
  const std::size_t n = text.size();
  if (n < 4) {
    std::size_t i = 0;
    for (; i < n && !needs_escape(static_cast<unsigned char>(from[i])); ++i) to[i] = from[i];
    return i;
  }
  if (n < 8) {
    if (const std::size_t i = copy_word<std::uint32_t>(from, to, 0); i < 4) return i;
    return n - 4 + copy_word<std::uint32_t>(from, to, n - 4);
  }
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i last_control = _mm_set1_epi8(0x1F), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const auto copy_block = [&](std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), v);
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);  // unsigned v <= 0x1F
      const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
      const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, special)));
      return hits == 0 ? std::size_t{16} : static_cast<std::size_t>(std::countr_zero(hits));
    };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (const std::size_t k = copy_block(i); k < 16) return i + k;
    }
    return i == n ? n : n - 16 + copy_block(n - 16);
  }
#endif
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (const std::size_t k = copy_word<std::uint64_t>(from, to, i); k < 8) return i + k;
  }
  return i == n ? n : n - 8 + copy_word<std::uint64_t>(from, to, n - 8);
}

// Records as JSON text in their own key order. Dicts with str keys and lists
// are walked as they are, and the values JSON holds as they are (str, an int
// of 64 bits, bool, None) are written directly; every other value, and
// a container nested in itself or deeper than kOrderedDepth, is converted by
// to_json.
//
// A dict is written before its keys are known to be str: a key of another
// type, met while no code has run, makes the writer forget what it wrote of
// the dict and convert it whole. Before anything that may run code (a
// conversion, sorting a set, the collector) the keys of the dicts being
// written are checked; the outermost dict with another key is then written
// again by conversion, as if its keys had been checked first.
class OrderedWriter {
 public:
  OrderedWriter(int indent, bool sort_sets) : indent_(indent), sort_sets_(sort_sets), out_(kFirstRoom) {}

  py::Ref bytes(py::Handle value) {
    write(value.get(), 0);
    return out_.take();
  }

 private:
  static constexpr std::size_t kOrderedDepth = 64;
  // Most records are shorter: their text is never moved while it grows.
  static constexpr std::size_t kFirstRoom = 64 * 1024;

  struct Open {
    PyObject* container;
    const Py_ssize_t* unchecked;  // a dict's keys from this position on are not checked yet; else null
  };

  // Marks a container as being written for the lifetime of the mark.
  class Mark {
   public:
    Mark(std::vector<Open>& open, PyObject* container, const Py_ssize_t* unchecked = nullptr) : open_(open) {
      open_.push_back({container, unchecked});
    }
    ~Mark() { open_.pop_back(); }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    std::vector<Open>& open_;
  };

  // Thrown to the writing of `dict`, which has a key that is not a str.
  struct Rewrite {
    PyObject* dict;
  };

  int indent_;      // < 0: compact
  bool sort_sets_;  // sets as their elements in the order of their JSON text
  py::BytesBuffer out_;
  std::vector<Open> open_;  // containers being written, outermost first

  // Any value; the caller holds a reference to it.
  void write(PyObject* p, std::size_t depth) {
    if (scalar(p)) return;
    const bool walked = depth < kOrderedDepth && std::ranges::find(open_, p, &Open::container) == open_.end();
    if (walked && PyDict_CheckExact(p) && object(p, depth)) return;
    if (walked && PyList_CheckExact(p)) {
      array(p, depth);
      return;
    }
    check_open_keys();
    if (integer(p, true)) return;
    if (walked && sort_sets_ && PySet_Check(p)) {
      py::Ref elements = SetSorter().sorted(p);
      if (PyList_CheckExact(elements.get())) {
        array(elements.get(), depth);
      } else {
        converted(elements, depth);
      }
    } else {
      converted(p, depth);
    }
  }

  // Writes an exact str, None, a bool or an exact int of 64 bits, signed,
  // and returns true; false for any other value, nothing written. Runs no
  // Python code and raises nothing but MemoryError, so the value may be
  // borrowed from a container.
  bool scalar(PyObject* p) {
    if (PyUnicode_CheckExact(p)) {
      string(p);
    } else if (p == Py_None) {
      out_.append("null");
    } else if (p == Py_True) {
      out_.append("true");
    } else if (p == Py_False) {
      out_.append("false");
    } else {
      return integer(p, false);
    }
    return true;
  }

  // Writes an exact int from -2**63 to 2**63 - 1, or with `unsigned_too`
  // to 2**64 - 1; false for any other value. Beyond 2**63 the value is read
  // through an OverflowError, whose allocation may run the collector.
  bool integer(PyObject* p, bool unsigned_too) {
    if (!PyLong_CheckExact(p)) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
    out_.room(20);
    if (overflow == 0) {
      out_.advance(std::to_chars(out_.cursor(), out_.cursor() + 20, n).ptr);
      return true;
    }
    if (overflow < 0 || !unsigned_too) return false;
    const unsigned long long u = PyLong_AsUnsignedLongLong(p);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      py::clear_ordinary_error();  // OverflowError: beyond 64 bits
      return false;
    }
    out_.advance(std::to_chars(out_.cursor(), out_.cursor() + 20, u).ptr);
    return true;
  }

  // Before code may run: the keys of the dicts being written are all str,
  // or the outermost dict with another key is written again.
  void check_open_keys() {
    for (Open& open : open_) {
      if (open.unchecked == nullptr) continue;
      if (!str_keys_from(open.container, *open.unchecked)) throw Rewrite{open.container};
      open.unchecked = nullptr;
    }
  }

  // Whether the keys from `pos` on are all str.
  static bool str_keys_from(PyObject* dict, Py_ssize_t pos) {
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) return false;
    }
    return true;
  }

  // A dict with str keys; false, nothing written, for a dict with another
  // key, which the caller converts whole.
  bool object(PyObject* dict, std::size_t depth) {
    const std::size_t start = out_.size();
    try {
      if (members(dict, depth)) return true;
    } catch (const Rewrite& rewrite) {
      if (rewrite.dict != dict) throw;
    }
    out_.truncate(start);
    return false;
  }

  // The members of a dict; false at a key that is not a str, met before any
  // code has run.
  bool members(PyObject* dict, std::size_t depth) {
    PyObject *key = nullptr, *item = nullptr;
    Py_ssize_t pos = 0;
    Mark mark(open_, dict, &pos);
    const std::size_t index = open_.size() - 1;
    out_.append("{");
    bool first = true;
    while (PyDict_Next(dict, &pos, &key, &item)) {
      if (!PyUnicode_Check(key)) {
        if (open_[index].unchecked != nullptr) return false;
        continue;  // added by code run since the keys were checked
      }
      separate(first, depth + 1);
      string(key);
      out_.append(indent_ < 0 ? ":" : ": ");
      if (scalar(item)) continue;
      // Owned: writing it may run code that changes the dict.
      py::Ref value = py::Ref::borrow(item);
      write(value.get(), depth + 1);
    }
    close(first, depth, '}');
    return true;
  }

  void array(PyObject* list, std::size_t depth) {
    Mark mark(open_, list);
    out_.append("[");
    bool first = true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      PyObject* item = PyList_GET_ITEM(list, i);
      separate(first, depth + 1);
      if (scalar(item)) continue;
      // Owned: writing it may run code that changes the list.
      py::Ref element = py::Ref::borrow(item);
      write(element.get(), depth + 1);
    }
    close(first, depth, ']');
  }

  void separate(bool& first, std::size_t depth) {
    if (!first) out_.append(",");
    first = false;
    newline(depth);
  }

  void close(bool empty, std::size_t depth, char bracket) {
    if (!empty) newline(depth);
    out_.room(1);
    out_.put(bracket);
  }

  void newline(std::size_t depth) {
    if (indent_ < 0) return;
    // Usual margins are copied from a line of spaces, as short pieces.
    static constexpr std::string_view kSpaces = "                                ";
    const std::size_t margin = depth * static_cast<std::size_t>(indent_);
    out_.room(margin + 1);
    out_.put('\n');
    if (margin <= kSpaces.size()) {
      out_.put(kSpaces.substr(0, margin));
    } else {
      out_.put(margin, ' ');
    }
  }

  // As dump writes strings: the escapes JSON requires, other text as UTF-8,
  // a lone surrogate as U+FFFD. Reads the text in place. Inlined: it is
  // called for every key.
  [[gnu::always_inline]] void string(PyObject* str) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(str) < 0) py::raise();
#endif
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    if (PyUnicode_IS_ASCII(str)) {
      ascii_string({static_cast<const char*>(PyUnicode_DATA(str)), length});
    } else {
      unicode_string(str, length);
    }
  }

  [[gnu::noinline]] void unicode_string(PyObject* str, std::size_t length) {
    const void* data = PyUnicode_DATA(str);
    if (PyUnicode_KIND(str) == PyUnicode_1BYTE_KIND) {
      wide_string(static_cast<const Py_UCS1*>(data), length);
    } else if (PyUnicode_KIND(str) == PyUnicode_2BYTE_KIND) {
      wide_string(static_cast<const Py_UCS2*>(data), length);
    } else {
      wide_string(static_cast<const Py_UCS4*>(data), length);
    }
  }

  void ascii_string(std::string_view text) {
    out_.room(text.size() + 2);
    out_.put('"');
    for (;;) {
      // The room made holds the rest of the text and the closing quote.
      const std::size_t plain = copy_plain(text, out_.cursor());
      out_.advance(out_.cursor() + plain);
      if (plain == text.size()) break;
      out_.room(text.size() - plain + 6);  // the escape, the rest and the quote
      escape(static_cast<unsigned char>(text[plain]));
      text.remove_prefix(plain + 1);
    }
    out_.put('"');
  }

  template <class Char>
  void wide_string(const Char* text, std::size_t length) {
    out_.room(length + 2);
    out_.put('"');
    for (std::size_t i = 0; i < length; ++i) {
      const Py_UCS4 c = text[i];
      if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
        out_.put(static_cast<char>(c));
        continue;
      }
      out_.room(length - i + 6);  // this character, the rest and the quote
      if (c < 0x80) {
        escape(static_cast<unsigned char>(c));
      } else {
        out_.advance(encode_utf8(c, out_.cursor()));
      }
    }
    out_.put('"');
  }

  // A byte below 0x20, '"' or '\\', within room made for 6 bytes.
  void escape(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
      case '"':
        out_.put("\\\"");
        break;
      case '\\':
        out_.put("\\\\");
        break;
      case '\b':
        out_.put("\\b");
        break;
      case '\f':
        out_.put("\\f");
        break;
      case '\n':
        out_.put("\\n");
        break;
      case '\r':
        out_.put("\\r");
        break;
      case '\t':
        out_.put("\\t");
        break;
      default:
        out_.put("\\u00");
        out_.put(kHex[c >> 4]);
        out_.put(kHex[c & 0xF]);
    }
  }

  // dump's text of the value, its lines indented to this depth.
  void converted(py::Handle value, std::size_t depth) {
    const Json json = to_json(sort_sets_ ? SetSorter().sorted(value) : py::Ref::borrow(value));
    if (indent_ < 0) {
      out_.append(dump(json));
      return;
    }
    const std::string text = json.dump(indent_, ' ', false, Json::error_handler_t::replace);
    std::string_view rest = text;
    for (std::size_t line = rest.find('\n'); line != std::string_view::npos; line = rest.find('\n')) {
      out_.append(rest.substr(0, line));
      newline(depth);
      rest.remove_prefix(line + 1);
    }
    out_.append(rest);
  }
};

}  // namespace

py::Ref ordered_json_bytes(py::Handle value, int indent, bool sort_sets) {
  py::Ref bytes = OrderedWriter(indent, sort_sets).bytes(value);
  if (PyErr_Occurred()) py::clear_ordinary_error();
  return bytes;
}

}  // namespace ovra::upload
