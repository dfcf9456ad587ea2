#include "upload/json_value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ovra::upload {

namespace {

// Containers nested deeper than this (or inside themselves) are written as
// their repr text.
constexpr std::size_t kMaxDepth = 512;

// The interpreter's repr of a container recurses through everything inside
// it, with no regard for the thread's stack: it is asked only with this much
// stack left, and the text is "<unserializable>" otherwise.
constexpr std::size_t kContainerReprStack = 512 * 1024;

// A pending ordinary error means the step did not apply; an interrupt propagates.
bool cleared_failure() {
  if (!PyErr_Occurred()) return false;
  py::clear_ordinary_error();
  return true;
}

std::optional<std::string> text_of(PyObject* (*render)(PyObject*), py::Handle o) {
  py::Ref s = py::Ref::steal(render(o.get()));
  if (!s) {
    py::clear_ordinary_error();
    return std::nullopt;
  }
  if (!PyUnicode_Check(s.get())) return std::nullopt;
  return utf8_text(s);
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 0x3F];
    out += kAlphabet[(n >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(n >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Json tagged(std::string_view type, std::string_view key, std::string value) {
  Json o = Json::object();
  o["__type__"] = type;
  o[std::string(key)] = std::move(value);
  return o;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

std::size_t skip_sign(std::string_view s, std::size_t i) {
  return i < s.size() && (s[i] == '+' || s[i] == '-') ? i + 1 : i;
}

// An optional sign and one or more digits that do not fit in 64 bits.
bool is_large_integer_text(std::string_view s) {
  const std::size_t start = skip_sign(s, 0);
  if (start == s.size() || skip_digits(s, start) != s.size()) return false;
  std::int64_t value = 0;
  std::string_view number = s[0] == '+' ? s.substr(1) : s;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  return error == std::errc::result_out_of_range;
}

// Digits with an optional fraction and exponent, or "inf", or "nan". Returns
// the index after it, or npos.
std::size_t skip_number(std::string_view s, std::size_t i) {
  for (std::string_view word : {"inf", "nan"}) {
    if (s.substr(i).starts_with(word)) return i + word.size();
  }
  std::size_t j = skip_digits(s, i);
  if (j == i) return std::string_view::npos;
  if (j < s.size() && s[j] == '.') {
    const std::size_t k = skip_digits(s, j + 1);
    if (k == j + 1) return std::string_view::npos;
    j = k;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    const std::size_t sign = skip_sign(s, j + 1);
    const std::size_t k = skip_digits(s, sign);
    if (k == sign) return std::string_view::npos;
    j = k;
  }
  return j;
}

// A complex literal as str() writes one: "(1+2j)", "2j", "(-0-1.5e-07j)", "(nan+infj)".
bool is_complex_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '(') ++i;
  i = skip_number(s, skip_sign(s, i));
  if (i == std::string_view::npos) return false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    i = skip_number(s, i + 1);
    if (i == std::string_view::npos) return false;
  }
  if (i == s.size() || (s[i] != 'j' && s[i] != 'J')) return false;
  ++i;
  if (i < s.size() && s[i] == ')') ++i;
  return i == s.size();
}

// isoformat() of an object with year, month and day.
std::optional<std::string> date_text(py::Handle o) {
  for (PyObject* name : {py::interned<"year">(), py::interned<"month">(), py::interned<"day">()}) {
    py::Ref part = py::Ref::steal(PyObject_GetAttr(o.get(), name));
    if (!part) {
      py::clear_ordinary_error();
      return std::nullopt;
    }
  }
  py::Ref iso = py::Ref::steal(PyObject_CallMethodNoArgs(o.get(), py::interned<"isoformat">()));
  if (!iso) {
    py::clear_ordinary_error();
    return std::nullopt;
  }
  if (!PyUnicode_Check(iso.get())) return std::nullopt;
  return utf8_text(iso);
}

// An int from -2**63 to 2**64 - 1 (signed below 2**63, unsigned from there)
// as a JSON integer; nothing for any other int.
std::optional<Json> int_value(PyObject* p) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(p, &overflow);
  if (overflow == 0) return Json(static_cast<std::int64_t>(value));
  if (overflow < 0) return std::nullopt;
  const unsigned long long large = PyLong_AsUnsignedLongLong(p);
  if (large == static_cast<unsigned long long>(-1) && cleared_failure()) return std::nullopt;
  return Json(static_cast<std::uint64_t>(large));
}

// An int, or an object whose __index__ gives one, within 64 bits.
std::optional<Json> integer(py::Handle o) {
  if (PyLong_Check(o.get())) return int_value(o.get());
  if (!PyIndex_Check(o.get())) return std::nullopt;
  py::Ref index = py::Ref::steal(PyNumber_Index(o.get()));
  if (!index) {
    cleared_failure();
    return std::nullopt;
  }
  return int_value(index.get());
}

class Converter {
 public:
  Json convert(py::Handle o) {
    PyObject* p = o.get();
    // Exact built-in containers and text skip the numeric steps they cannot take.
    if (PyUnicode_CheckExact(p)) return utf8_text(o);
    if (PyDict_CheckExact(p) || PyList_CheckExact(p) || PyTuple_CheckExact(p)) return container(o);
    if (p == Py_None) return nullptr;
    if (py::is_true_bool(o)) return true;
    if (py::is_false_bool(o)) return false;
    if (std::optional<Json> number = integer(o)) return std::move(*number);
    const double real = PyFloat_Check(p) ? PyFloat_AS_DOUBLE(p) : PyFloat_AsDouble(p);
    if (!(real == -1.0 && cleared_failure()) && std::isfinite(real)) return real;
    if (PyUnicode_Check(p)) return utf8_text(o);
    if (PyDict_Check(p) || PyList_Check(p) || PyTuple_Check(p) || PySet_Check(p)) return container(o);
    if (PyBytes_Check(p)) {
      return tagged("bytes", "data", base64({PyBytes_AS_STRING(p), static_cast<std::size_t>(PyBytes_GET_SIZE(p))}));
    }
    if (PyByteArray_Check(p)) {
      return tagged("bytearray", "data",
                    base64({PyByteArray_AS_STRING(p), static_cast<std::size_t>(PyByteArray_GET_SIZE(p))}));
    }
    return described(o);
  }

 private:
  std::vector<PyObject*> open_;  // containers being converted, outermost first

  // Marks a container as being converted for the lifetime of the mark.
  class Open {
   public:
    Open(std::vector<PyObject*>& open, PyObject* o) : open_(open) { open_.push_back(o); }
    ~Open() { open_.pop_back(); }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

   private:
    std::vector<PyObject*>& open_;
  };

  Json container(py::Handle o) {
    PyObject* p = o.get();
    if (open_.size() >= kMaxDepth || std::find(open_.begin(), open_.end(), p) != open_.end()) return unwalked(o);
    try {
      py::DepthGuard guard;  // keeps within this thread's stack
      Open mark(open_, p);
      if (PyDict_Check(p)) return object(o);
      if (PyList_CheckExact(p))
        return items(
            p, [](PyObject* l) { return PyList_GET_SIZE(l); },
            [](PyObject* l, Py_ssize_t i) { return PyList_GET_ITEM(l, i); });
      if (PyTuple_CheckExact(p))
        return items(
            p, [](PyObject* t) { return PyTuple_GET_SIZE(t); },
            [](PyObject* t, Py_ssize_t i) { return PyTuple_GET_ITEM(t, i); });
      return iterated(o);
    } catch (const py::ErrorAlreadySet&) {
      py::clear_ordinary_error();
      return unwalked(o);
    }
  }

  // A container that is not walked: too deep, or inside itself.
  static Json unwalked(py::Handle o) {
    if (py::stack_left() < kContainerReprStack) return "<unserializable>";
    return described(o);
  }

  Json object(py::Handle dict) {
    Json out = Json::object();
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.get(), &pos, &key, &value)) {
      // Owned: converting a value may run code that changes the dict.
      py::Ref k = py::Ref::borrow(key), v = py::Ref::borrow(value);
      std::string name =
          PyUnicode_Check(k.get()) ? utf8_text(k) : text_of(PyObject_Str, k).value_or(std::string("<key>"));
      out[std::move(name)] = convert(v);
    }
    return out;
  }

  // A list or tuple by index; the length is read again after every element.
  template <class Size, class Item>
  Json items(PyObject* seq, Size size, Item item) {
    Json out = Json::array();
    for (Py_ssize_t i = 0; i < size(seq); ++i) {
      py::Ref element = py::Ref::borrow(item(seq, i));
      out.push_back(convert(element));
    }
    return out;
  }

  // Subclasses and sets in their iteration order; an iteration that fails ends the array.
  Json iterated(py::Handle o) {
    Json out = Json::array();
    py::Ref it = py::Ref::steal(PyObject_GetIter(o.get()));
    if (!it) {
      py::clear_ordinary_error();
      return out;
    }
    while (py::Ref element = py::Ref::steal(PyIter_Next(it.get()))) out.push_back(convert(element));
    if (PyErr_Occurred()) py::clear_ordinary_error();
    return out;
  }

  // Values JSON cannot hold: tagged by what their text or attributes show,
  // else their repr.
  static Json described(py::Handle o) {
    const std::optional<std::string> text = text_of(PyObject_Str, o);
    if (text && is_large_integer_text(*text)) return tagged("large_int", "value", *text);
    if (text && is_complex_text(*text)) return tagged("complex", "value", *text);
    if (std::optional<std::string> iso = date_text(o)) return tagged("datetime", "value", std::move(*iso));
    if (text && py::type_name(o) == "Decimal") return tagged("decimal", "value", *text);
    return text_of(PyObject_Repr, o).value_or(std::string("<unserializable>"));
  }
};

}  // namespace

std::string utf8_text(py::Handle str) {
  Py_ssize_t size = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(str.get(), &size)) return {p, static_cast<std::size_t>(size)};
  py::clear_ordinary_error();
  // Only a lone surrogate stops the encoding of a str.
  const int kind = PyUnicode_KIND(str.get());
  const void* data = PyUnicode_DATA(str.get());
  const Py_ssize_t length = PyUnicode_GET_LENGTH(str.get());
  std::string out;
  out.reserve(static_cast<std::size_t>(length) * 2);
  for (Py_ssize_t i = 0; i < length; ++i) {
    char utf8[4];
    out.append(utf8, encode_utf8(PyUnicode_READ(kind, data, i), utf8));
  }
  return out;
}

Json to_json(py::Handle value) {
  Json out = Converter().convert(value);
  if (PyErr_Occurred()) py::clear_ordinary_error();
  return out;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace ovra::upload
