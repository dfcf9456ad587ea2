#include "analysis/source_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "common/utf8.hpp"

namespace ovra::analysis {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kCodingWord = "coding";
// Room kept free in the read buffer for each read call.
constexpr std::size_t kReadChunk = 64 * 1024;

std::string os_error(int err) {
  std::string s = std::strerror(err);
  s += " (os error ";
  s += std::to_string(err);
  s += ')';
  return s;
}

// Reads the opened file whole into `data`; the reason when it cannot.
// Only regular files are read: a pipe or a device could block or never end.
std::optional<std::string> read_regular_file(int fd, std::string& data) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return os_error(errno);
  if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(info.st_mode)) return std::string("not a regular file");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Read straight into `data` (never a buffer on the stack: callers may run
  // on small thread stacks). The size is a hint; the file may grow or shrink.
  // One byte past the size: a read that fills it shows the file grew, and
  // only then is more room made (every byte of it is zeroed first).
  std::size_t used = 0;
  data.resize(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1);
  for (;;) {
    if (used == data.size()) data.resize(std::max(data.size() * 2, kReadChunk));
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  return std::nullopt;
}

// The first line of `text` (without its end: LF, CR or CR LF) and the rest.
std::pair<std::string_view, std::string_view> split_line(std::string_view text) {
  const std::size_t end = text.find_first_of("\r\n");
  if (end == std::string_view::npos) return {text, {}};
  const std::size_t next = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
  return {text.substr(0, end), text.substr(next)};
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
}

// The encoding a line's coding declaration names ("# -*- coding: latin-1 -*-"):
// a comment holding "coding", then ":" or "=", blanks and the name.
std::optional<std::string_view> line_declaration(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i == line.size() || line[i] != '#') return std::nullopt;
  for (std::size_t at = line.find(kCodingWord, i); at != std::string_view::npos; at = line.find(kCodingWord, at + 1)) {
    std::size_t p = at + kCodingWord.size();
    if (p >= line.size() || (line[p] != ':' && line[p] != '=')) continue;
    ++p;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    std::size_t end = p;
    while (end < line.size() && is_name_char(line[end])) ++end;
    if (end > p) return line.substr(p, end - p);
  }
  return std::nullopt;
}

// True for a line holding nothing but blanks and maybe a comment.
bool blank_or_comment(std::string_view line) {
  for (char c : line) {
    if (c == '#') return true;
    if (!is_blank(c)) return false;
  }
  return true;
}

// The source's coding declaration, read as the interpreter reads it: on the
// first line, or on the second when the first holds only blanks or a comment.
std::optional<std::string_view> declared_encoding(std::string_view text) {
  const auto [first, rest] = split_line(text);
  if (std::optional<std::string_view> name = line_declaration(first)) return name;
  if (!blank_or_comment(first)) return std::nullopt;
  return line_declaration(split_line(rest).first);
}

// Declarations the interpreter takes for UTF-8 ("utf_8", "UTF-8-sig" ...),
// judged on the first twelve characters as it does.
bool names_utf8(std::string_view name) {
  std::string head;
  for (char c : name.substr(0, 12)) {
    head += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return head == "utf-8" || head.starts_with("utf-8-");
}

// Text that is not UTF-8, decoded strictly with the codec its coding
// declaration names. Empty when there is none, the codec is unknown or fails,
// or the decoded text does not declare the same encoding (a codec that does
// not keep ASCII, such as UTF-16, cannot have been meant).
py::Ref decode_declared(std::string_view bytes) {
  const std::optional<std::string_view> declared = declared_encoding(bytes);
  if (!declared || names_utf8(*declared)) return {};
  const std::string encoding(*declared);
  py::Ref text =
      py::Ref::steal(PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), encoding.c_str(), "strict"));
  if (!text) {
    py::clear_skippable_error();
    return {};
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) {  // lone surrogates: not source text
    py::clear_skippable_error();
    return {};
  }
  if (declared_encoding({utf8, static_cast<std::size_t>(size)}) != declared) return {};
  return text;
}

}  // namespace

std::optional<std::string> read_bytes(std::string_view path, std::string& data) {
  if (path.find('\0') != std::string_view::npos) return std::string("file name contained an unexpected NUL byte");
  std::string p(path);
  int fd = -1;
  do {
    // Non-blocking: opening a named pipe must not wait for a writer.
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  std::optional<std::string> failure = read_regular_file(fd, data);
  ::close(fd);
  return failure;
}

SourceFile read_source_file(std::string_view path) {
  SourceFile out;
  std::string data;
  if (std::optional<std::string> failure = read_bytes(path, data)) {
    out.error = std::move(*failure);
    return out;
  }
  // A byte order mark is an encoding marker, not source text (as for the interpreter).
  std::string_view bytes = data;
  const bool marked = bytes.starts_with(kByteOrderMark);
  if (marked) bytes.remove_prefix(kByteOrderMark.size());
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (text != nullptr) {
    out.text = py::Ref::steal(text);
    return out;
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) py::raise();
  PyErr_Clear();
  // A marked file is UTF-8 whatever it declares.
  if (!marked) out.text = decode_declared(bytes);
  if (!out.text) out.error = kNotUtf8;
  return out;
}

std::optional<std::string> read_source_utf8(std::string_view path) {
  std::string data;
  if (read_bytes(path, data)) return std::nullopt;
  if (data.starts_with(kByteOrderMark)) {
    data.erase(0, kByteOrderMark.size());
    if (common::valid_utf8(data)) return data;
    return std::nullopt;
  }
  if (common::valid_utf8(data)) return data;
  py::Ref text = decode_declared(data);
  if (!text) return std::nullopt;
  return py::source_text(text);
}

// The tree ast.parse(text) gives. When the ast module is not loaded (so
// nothing replaced its parse), the compile() call it makes, without loading
// it: its classes take a few milliseconds a process to make.
py::Ref parse_source(py::Handle text) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  const int loaded = PyDict_Contains(modules, py::interned<"ast">());
  if (loaded < 0) py::raise();
  py::Ref tree;
  if (loaded) {
    py::Ref ast = py::Ref::checked(PyImport_ImportModule("ast"));
    py::Ref parse = py::attr<"parse">(ast);
    tree = py::Ref::steal(PyObject_CallOneArg(parse.get(), text.get()));
  } else {
    // ast.parse's own frame has no __future__ imports: none are inherited.
    py::Ref compile = py::attr<"compile">(py::Ref::checked(PyImport_ImportModule("builtins")));
    tree = py::Ref::steal(
        PyObject_CallFunction(compile.get(), "OssiO", text.get(), "<unknown>", "exec", PyCF_ONLY_AST, Py_True));
  }
  if (!tree && !py::ordinary_error_pending()) py::raise();
  return tree;
}

}  // namespace ovra::analysis
