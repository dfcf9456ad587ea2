#include "upload/ordered_json.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "upload/json_value.hpp"

namespace ovra::upload {

namespace {

// Records as JSON text in their own key order. Dicts with str keys and lists
// are walked as they are, and the values JSON holds as they are (str, an int
// of 64 bits, bool, None) are written directly; every other value, and
// a container nested in itself or deeper than kOrderedDepth, is converted by
// to_json.
class OrderedWriter {
 public:
  explicit OrderedWriter(int indent) : indent_(indent) {}

  std::string text(py::Handle value) {
    write(value, 0);
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kOrderedDepth = 64;
  int indent_;  // < 0: compact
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
      } else {
        converted(value, depth);
      }
    }
  }

  // Writes an exact int of 64 bits; false for any other value.
  bool integer(PyObject* p) {
    if (!PyLong_CheckExact(p)) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow) return false;
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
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
  void string(py::Handle str) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string text = utf8_text(str);
    out_ += '"';
    std::size_t plain = 0;  // start of the text not written yet
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(text, plain, i - plain);
      plain = i + 1;
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default:
          out_.append("\\u00");
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
      }
    }
    out_.append(text, plain);
    out_ += '"';
  }

  // dump's text of the value, its lines indented to this depth.
  void converted(py::Handle value, std::size_t depth) {
    const Json json = to_json(value);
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

std::string ordered_json_text(py::Handle value, int indent) {
  std::string text = OrderedWriter(indent).text(value);
  if (PyErr_Occurred()) py::clear_ordinary_error();
  return text;
}

}  // namespace ovra::upload
