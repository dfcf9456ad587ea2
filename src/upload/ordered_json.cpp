#include "upload/ordered_json.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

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

// Records as JSON text in their own key order. Dicts with str keys and lists
// are walked as they are, and the values JSON holds as they are (str, an int
// of 64 bits, bool, None) are written directly; every other value, and
// a container nested in itself or deeper than kOrderedDepth, is converted by
// to_json.
class OrderedWriter {
 public:
  OrderedWriter(int indent, bool sort_sets) : indent_(indent), sort_sets_(sort_sets) {}

  std::string text(py::Handle value) {
    write(value, 0);
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kOrderedDepth = 64;
  int indent_;      // < 0: compact
  bool sort_sets_;  // sets as their elements in the order of their JSON text
  std::string out_;
  std::vector<PyObject*> open_;  // containers being written, outermost first

  void write(py::Handle value, std::size_t depth) {
    PyObject* p = value.get();
    if (PyUnicode_CheckExact(p)) {
      string(value);
    } else if (p == Py_None || p == Py_True || p == Py_False) {
      out_.append(p == Py_None ? "null" : p == Py_True ? "true" : "false");
    } else if (!integer(p)) {
      const bool walked = depth < kOrderedDepth && std::find(open_.begin(), open_.end(), p) == open_.end();
      if (walked && PyDict_CheckExact(p) && has_str_keys(p)) {
        object(p, depth);
      } else if (walked && PyList_CheckExact(p)) {
        array(p, depth);
      } else if (walked && sort_sets_ && PySet_Check(p)) {
        py::Ref elements = SetSorter().sorted(value);
        if (PyList_CheckExact(elements.get())) {
          array(elements.get(), depth);
        } else {
          converted(elements, depth);
        }
      } else {
        converted(value, depth);
      }
    }
  }

  // Writes an exact int from -2**63 to 2**64 - 1; false for any other value.
  bool integer(PyObject* p) {
    if (!PyLong_CheckExact(p)) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
    char digits[24];
    if (overflow == 0) {
      out_.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
      return true;
    }
    if (overflow < 0) return false;
    const unsigned long long u = PyLong_AsUnsignedLongLong(p);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      py::clear_ordinary_error();  // OverflowError: beyond 64 bits
      return false;
    }
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, u).ptr);
    return true;
  }

  void object(PyObject* dict, std::size_t depth) {
    open_.push_back(dict);
    out_ += '{';
    bool first = true;
    PyObject *key = nullptr, *item = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &item)) {
      // Owned: converting a value may run code that changes the dict.
      py::Ref k = py::Ref::borrow(key), v = py::Ref::borrow(item);
      if (!PyUnicode_Check(k.get())) continue;
      separate(first, depth + 1);
      string(k);
      out_.append(indent_ < 0 ? ":" : ": ");
      write(v, depth + 1);
    }
    close(first, depth, '}');
    open_.pop_back();
  }

  void array(PyObject* list, std::size_t depth) {
    open_.push_back(list);
    out_ += '[';
    bool first = true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      py::Ref element = py::Ref::borrow(PyList_GET_ITEM(list, i));
      separate(first, depth + 1);
      write(element, depth + 1);
    }
    close(first, depth, ']');
    open_.pop_back();
  }

  void separate(bool& first, std::size_t depth) {
    if (!first) out_ += ',';
    first = false;
    newline(depth);
  }

  void close(bool empty, std::size_t depth, char bracket) {
    if (!empty) newline(depth);
    out_ += bracket;
  }

  void newline(std::size_t depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
  }

  // As dump writes strings: the escapes JSON requires, other text as UTF-8.
  // ASCII text is read in place.
  void string(py::Handle str) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string copy;
    std::string_view text;
    if (PyUnicode_IS_ASCII(str.get())) {
      text = {static_cast<const char*>(PyUnicode_DATA(str.get())),
              static_cast<std::size_t>(PyUnicode_GET_LENGTH(str.get()))};
    } else {
      copy = utf8_text(str);
      text = copy;
    }
    out_ += '"';
    std::size_t plain = 0;  // start of the text not written yet
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(text, plain, i - plain);
      plain = i + 1;
      switch (c) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\b':
          out_.append("\\b");
          break;
        case '\f':
          out_.append("\\f");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\r':
          out_.append("\\r");
          break;
        case '\t':
          out_.append("\\t");
          break;
        default:
          out_.append("\\u00");
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
      }
    }
    out_.append(text.substr(plain));
    out_ += '"';
  }

  // dump's text of the value, its lines indented to this depth.
  void converted(py::Handle value, std::size_t depth) {
    const Json json = to_json(sort_sets_ ? SetSorter().sorted(value) : py::Ref::borrow(value));
    if (indent_ < 0) {
      out_.append(dump(json));
      return;
    }
    const std::string text = json.dump(indent_, ' ', false, Json::error_handler_t::replace);
    const std::string margin(depth * static_cast<std::size_t>(indent_), ' ');
    for (char c : text) {
      out_ += c;
      if (c == '\n') out_.append(margin);
    }
  }

  static bool has_str_keys(PyObject* dict) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) return false;
    }
    return true;
  }
};

}  // namespace

std::string ordered_json_text(py::Handle value, int indent, bool sort_sets) {
  std::string text = OrderedWriter(indent, sort_sets).text(value);
  if (PyErr_Occurred()) py::clear_ordinary_error();
  return text;
}

}  // namespace ovra::upload
