/*
 * Binds fast-call arguments into an output array and converts the bound objects to C++ values for
 * the module's functions. bind_arguments uses the first `count` slots for the required parameters
 * and the next `keyword_count` slots for the keyword-only ones. It copies the positional
 * arguments, places each keyword through slot_of, checks for missing required parameters, and then
 * fills in the keyword-only fallbacks. The to_* converters check each bound object's type and
 * raise TypeError naming the parameter when it does not fit.
 */
#include "module/binding.hpp"

#include <string>
#include <vector>

namespace ovra::module {

namespace {

// Separators depend on position. For {x, y, z}: i=1 adds ", " and i=2 is last with more than two
// names, so it adds ", and ", giving 'x', 'y', and 'z'. Two names give 'x' and 'y'.
std::string quoted_list(const std::vector<const char*>& names) {
  // 'a', 'b' and 'c'
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    s += '\'';
    s += names[i];
    s += '\'';
  }
  return s;
}

}  // namespace

namespace {

// The slot of the parameter named `key`, or `total` when there is none.
std::size_t slot_of(PyObject* key, const char* const* names, std::size_t count, const KeywordOnly* keyword_only,
                    std::size_t keyword_count) {
  // Compares without encoding, so any keyword name binds or is refused.
  for (std::size_t i = 0; i < count; ++i) {
    // Required names are searched before keyword-only ones, so the slot index matches the layout
    // of `out`.
    if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) return i;
  }
  for (std::size_t i = 0; i < keyword_count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, keyword_only[i].name) == 0) return count + i;
  }
  // One past the last slot means "no such parameter"; bind_arguments compares the result against
  // `total` to detect it.
  return count + keyword_count;
}

}  // namespace

void bind_arguments(const char* function, const char* const* names, std::size_t count, const KeywordOnly* keyword_only,
                    std::size_t keyword_count, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
  // Surplus positionals are refused before anything is copied, so positional copying never writes
  // past the required slots.
  if (static_cast<std::size_t>(nargs) > count) {
    py::raise_format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", function, count,
                     count == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
  }
  const std::size_t total = count + keyword_count;
  // Every slot of `out` must arrive null. A null slot marks "not given", which the repeated-value
  // check, the missing check and the fallback step all rely on.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  // In a fast call the keyword values come after the positional ones in `args`, which is why
  // keyword k is read from args[nargs + k].
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const std::size_t slot = slot_of(key, names, count, keyword_only, keyword_count);
    if (slot == total) {
      py::raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
    }
    // A keyword naming a slot already filled by position or by an earlier keyword ends up here.
    // For example, f(1, a=2) with names {a} finds slot 0 set and reports multiple values for 'a'.
    if (out[slot] != nullptr) {
      py::raise_format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                       slot < count ? names[slot] : keyword_only[slot - count].name);
    }
    out[slot] = args[nargs + k];
  }
  // Only required slots are checked. Keyword-only slots are filled with their fallbacks
  // afterwards, so they can never be missing.
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < count; ++i) {
    if (out[i] == nullptr) missing.push_back(names[i]);
  }
  if (!missing.empty()) {
    std::string list = quoted_list(missing);
    py::raise_format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", function, missing.size(),
                     missing.size() == 1 ? "" : "s", list.c_str());
  }
  for (std::size_t i = 0; i < keyword_count; ++i) {
    // Fallbacks are stored without taking new references, as KeywordOnly's immortal-singleton rule
    // allows.
    if (out[count + i] == nullptr) out[count + i] = keyword_only[i].fallback;
  }
}

// For example, "f" with names {a, b} and keyword-only {k, None} gives "f(a, b, *, k=None)". With
// no required names the result is "f(*, k=None)".
std::string signature_text(const char* function, const char* const* names, std::size_t count,
                           const KeywordOnly* keyword_only, std::size_t keyword_count) {
  std::string text = function;
  text += '(';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  if (keyword_count > 0) text += count > 0 ? ", *" : "*";
  for (std::size_t i = 0; i < keyword_count; ++i) {
    text += ", ";
    text += keyword_only[i].name;
    text += '=';
    text += keyword_only[i].fallback_text;
  }
  return text + ')';
}

std::string_view to_str(PyObject* value, const char* name) {
  if (!PyUnicode_Check(value)) {
    py::raise_format(PyExc_TypeError, "argument '%s': expected str, got %.200s", name, Py_TYPE(value)->tp_name);
  }
  return py::utf8(value);
}

std::optional<std::string_view> to_optional_str(PyObject* value, const char* name) {
  // None is checked before the type test, so it is accepted without being a str.
  if (value == Py_None) return std::nullopt;
  if (!PyUnicode_Check(value)) {
    py::raise_format(PyExc_TypeError, "argument '%s': expected str or None, got %.200s", name, Py_TYPE(value)->tp_name);
  }
  return py::utf8(value);
}

std::map<std::string, std::string> to_headers(PyObject* value, const char* name) {
  std::map<std::string, std::string> headers;
  // None gives an empty map, the same as an empty dict.
  if (value == Py_None) return headers;
  if (!PyDict_Check(value)) {
    py::raise_format(PyExc_TypeError, "argument '%s': expected dict or None, got %.200s", name,
                     Py_TYPE(value)->tp_name);
  }
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value, &pos, &key, &item)) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(item)) {
      // The error names the type of whichever member of the pair is not a str, preferring the key
      // when neither is.
      PyObject* bad = PyUnicode_Check(key) ? item : key;
      py::raise_format(PyExc_TypeError, "argument '%s': expected a dict of str to str, found %.200s", name,
                       Py_TYPE(bad)->tp_name);
    }
    // Keep both alive across the UTF-8 conversions.
    py::Ref k = py::Ref::borrow(key);
    py::Ref v = py::Ref::borrow(item);
    headers[std::string(py::utf8(k))] = std::string(py::utf8(v));
  }
  return headers;
}

py::FsPath to_path(PyObject* value, const char* name) {
  // PyOS_FSPath accepts str, bytes or os.PathLike and returns a new str or bytes object. A
  // TypeError from it is replaced with a message naming the argument; any other error, such as one
  // raised by __fspath__, propagates unchanged.
  py::Ref path = py::Ref::steal(PyOS_FSPath(value));
  if (!path) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::raise();
    PyErr_Clear();
    py::raise_format(PyExc_TypeError, "argument '%s': expected str, bytes or os.PathLike object, got %.200s", name,
                     Py_TYPE(value)->tp_name);
  }
  py::FsPath out;
  py::Ref bytes;
  // A str is encoded with the file system encoding and kept as the text form. For bytes, the text
  // form is built with py::fs_str. In both cases out.bytes receives the encoded bytes.
  if (PyUnicode_Check(path.get())) {
    bytes = py::Ref::checked(PyUnicode_EncodeFSDefault(path.get()));
    out.text = path;
  } else {
    bytes = path;
    out.text = py::fs_str({PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))});
  }
  out.bytes.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return out;
}

std::optional<py::FsPath> to_optional_path(PyObject* value, const char* name) {
  if (value == Py_None) return std::nullopt;
  return to_path(value, name);
}

std::optional<double> to_timeout(PyObject* value, const char* name) {
  if (value == Py_None) return std::nullopt;
  // bool is a subclass of int, so it has to be excluded explicitly. An int too large for a double
  // makes PyFloat_AsDouble fail, and that error is raised on the next line.
  if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value))) {
    py::raise_format(PyExc_TypeError, "argument '%s': expected int, float or None, got %.200s", name,
                     Py_TYPE(value)->tp_name);
  }
  const double seconds = PyFloat_AsDouble(value);
  if (seconds == -1.0 && PyErr_Occurred()) py::raise();
  // The negated comparison also rejects NaN, because every comparison with NaN is false. Infinity
  // passes the check.
  if (!(seconds > 0)) py::raise_format(PyExc_ValueError, "argument '%s': must be a positive number of seconds", name);
  return seconds;
}

bool to_bool(PyObject* value, const char* name) {
  if (!PyBool_Check(value)) {
    py::raise_format(PyExc_TypeError, "argument '%s': expected bool, got %.200s", name, Py_TYPE(value)->tp_name);
  }
  // Comparing identity with Py_True is enough, because bool has only the two singleton instances.
  return value == Py_True;
}

}  // namespace ovra::module
