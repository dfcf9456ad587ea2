// Argument binding and conversion for the module's functions.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/py.hpp"

namespace ovra::module {

// A keyword-only parameter: its name, the value it takes when not given (an
// immortal singleton such as None or False) and that value's text in the
// signature.
struct KeywordOnly {
  const char* name;
  PyObject* fallback;
  const char* fallback_text;
};

// Binds fast-call arguments: the `count` required parameters by position or
// keyword, then the keyword-only ones by keyword, each taking its fallback
// when not given. Raises the interpreter's usual TypeErrors for missing,
// surplus, unknown or repeated arguments. `out` holds count + keyword_count
// values.
void bind_arguments(const char* function, const char* const* names, std::size_t count, const KeywordOnly* keyword_only,
                    std::size_t keyword_count, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);

// The text signature of a function: "name(a, b, *, k=None)".
std::string signature_text(const char* function, const char* const* names, std::size_t count,
                           const KeywordOnly* keyword_only, std::size_t keyword_count);

// A function's parameters: N required ones, then K keyword-only ones.
template <std::size_t N, std::size_t K = 0>
struct Signature {
  const char* function;
  std::array<const char*, N> names;
  std::array<KeywordOnly, K> keyword_only{};

  std::array<PyObject*, N + K> bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    std::array<PyObject*, N + K> out{};
    bind_arguments(function, names.data(), N, keyword_only.data(), K, args, nargs, kwnames, out.data());
    return out;
  }

  // The start of the function's docstring, from which the interpreter takes
  // its __text_signature__.
  std::string doc_header() const {
    return signature_text(function, names.data(), N, keyword_only.data(), K) + "\n--\n\n";
  }
};

// The signature of `function` with the parameters of two arrays (either may
// grow by a line without another change).
template <std::size_t N, std::size_t K>
Signature<N, K> make_signature(const char* function, const char* const (&names)[N],
                               const KeywordOnly (&keyword_only)[K]) {
  Signature<N, K> s{function, {}, {}};
  std::copy_n(names, N, s.names.begin());
  std::copy_n(keyword_only, K, s.keyword_only.begin());
  return s;
}

template <std::size_t N>
std::array<PyObject*, N> bind(const char* function, const std::array<const char*, N>& names, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  return Signature<N>{function, names}.bind(args, nargs, kwnames);
}

// The calling convention of every function that takes arguments.
inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// A fast-call function as a method table stores it.
template <auto F>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Conversions; each failure raises TypeError "argument 'NAME': ...".
std::string_view to_str(PyObject* value, const char* name);
std::optional<std::string_view> to_optional_str(PyObject* value, const char* name);
std::map<std::string, std::string> to_headers(PyObject* value, const char* name);
// What open() takes: str (surrogate escapes included), bytes or os.PathLike.
// A str the file system encoding cannot encode raises UnicodeEncodeError.
py::FsPath to_path(PyObject* value, const char* name);
std::optional<py::FsPath> to_optional_path(PyObject* value, const char* name);
// Seconds: None (no limit) or a positive int or float; ValueError for a
// number that is not positive.
std::optional<double> to_timeout(PyObject* value, const char* name);
// True or False only.
bool to_bool(PyObject* value, const char* name);

// Binds the arguments (file_path, method_name) of `function`, then runs
// `run(path, method)`.
template <class Run>
PyObject* on_method(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Run run) {
  return py::guarded([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> names{"file_path", "method_name"};
    auto a = bind(function, names, args, nargs, kwnames);
    const py::FsPath path = to_path(a[0], names[0]);
    std::string_view method = to_str(a[1], names[1]);
    return run(path, method);
  });
}

}  // namespace ovra::module
