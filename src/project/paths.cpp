/*
 * Turns path bytes into UTF-8 text and does purely lexical work on "/"-separated paths: splitting
 * into components, stripping a leading path, finding a parent and joining. None of the lexical
 * functions touch the file system. components and strip_prefix return views into the caller's
 * text, so that text must outlive the result. Only the two text conversions call into Python.
 */
#include "project/paths.hpp"

#include "common/utf8.hpp"
#include "host/py.hpp"

namespace ovra::project {

std::string path_text(std::string_view bytes) {
  if (common::valid_utf8(bytes)) return std::string(bytes);
  // Invalid bytes go to Python's UTF-8 decoder with the "replace" handler; valid text never
  // reaches the interpreter.
  py::Ref text = py::Ref::checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
  return std::string(py::utf8(text));
}

std::string fs_text(std::string_view bytes) {
  if (common::is_ascii(bytes)) return std::string(bytes);
  return py::source_text(py::fs_str(bytes));
}

Components components(std::string_view path) {
  Components out;
  out.absolute = path.starts_with('/');
  std::size_t start = 0;
  // The <= allows one last pass for the text after the final slash; e.g. "./a//b/" gives ".", "a",
  // "b", and "/./a" gives "a" with absolute set.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    const bool leading_dot = part == "." && start == 0;
    if (!part.empty() && (part != "." || leading_dot)) out.parts.push_back(part);
    start = end + 1;
  }
  return out;
}

std::optional<std::vector<std::string_view>> strip_prefix(std::string_view path, std::string_view prefix) {
  Components whole = components(path);
  Components head = components(prefix);
  // A relative prefix never strips an absolute path. E.g. "/a/b/c" less "/a/b/" leaves "c", while
  // "a/b" less "./a" fails because the leading "." is kept as a part.
  if (whole.absolute != head.absolute || head.parts.size() > whole.parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < head.parts.size(); ++i) {
    if (head.parts[i] != whole.parts[i]) return std::nullopt;
  }
  whole.parts.erase(whole.parts.begin(), whole.parts.begin() + static_cast<std::ptrdiff_t>(head.parts.size()));
  return whole.parts;
}

namespace {

std::string_view without_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

std::optional<std::string_view> lexical_parent(std::string_view path) {
  // Trailing slashes are dropped before and after the cut, so "a//b/" yields "a"; "//" trims to
  // "/" and has no parent.
  path = without_trailing_slashes(path);
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return path.substr(0, 0);
  if (slash == 0) return path.substr(0, 1);
  return without_trailing_slashes(path.substr(0, slash));
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string join_parts(const std::vector<std::string_view>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace ovra::project
