/*
 * Extracts the source text of one function definition from module text and its parsed tree. A
 * plain name triggers a depth-first search through module, class and function bodies, which takes
 * the first definition with that name. A name that split_method_name marks as qualified is looked
 * up as the last matching top-level class, then the last matching function directly in that class.
 * The text is cut by indentation from the definition's lineno. An empty string means nothing
 * matched.
 */
#include "upload/method_source.hpp"

#include <vector>

#include "analysis/lookup.hpp"
#include "host/kinds.hpp"

namespace ovra::upload {

namespace {

using Lines = std::vector<std::string_view>;

// Split at "\n"; a final line feed does not start a further line.
Lines split_lines(std::string_view text) {
  Lines lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Bytes of leading white space; the whole line when it is blank.
std::size_t indentation(std::string_view line) {
  // Carriage return counts as white space, so a CRLF blank line is blank.
  const std::size_t n = line.find_first_not_of(" \t\f\v\r");
  return n == std::string_view::npos ? line.size() : n;
}

std::string cut(const Lines& lines, long lineno) {
  // A line number outside the text gives an empty string.
  if (lineno < 1 || static_cast<std::size_t>(lineno) > lines.size()) return {};
  const std::size_t start = static_cast<std::size_t>(lineno - 1);
  const std::size_t indent = indentation(lines[start]);
  std::size_t end = start + 1;
  for (; end < lines.size(); ++end) {
    const std::string_view line = lines[end];
    const std::size_t n = indentation(line);
    // Blank and comment lines at any indentation stay inside the definition. For example, "    def
    // f():", "        return 1", "", "    def g():" cuts the first three lines, keeping the
    // trailing blank line.
    if (n < line.size() && n <= indent && line[n] != '#') break;
  }
  std::string source(lines[start]);
  for (std::size_t i = start + 1; i < end; ++i) {
    source += '\n';
    source += lines[i];
  }
  return source;
}

bool has_name(py::Handle function, std::string_view name) {
  py::Ref own = py::attr<"name">(function);
  return py::is_str(own) && py::source_text(own) == name;
}

std::string search(py::Handle node, std::string_view name, const Lines& lines);

std::string search_body(py::Handle node, std::string_view name, const Lines& lines) {
  py::Ref body = py::attr<"body">(node);
  if (!py::is_list(body)) return {};
  for (py::Handle stmt : py::items(body)) {
    std::string found = search(stmt, name, lines);
    if (!found.empty()) return found;
  }
  return {};
}

std::string cut_definition(py::Handle function, const Lines& lines) {
  const long lineno = PyLong_AsLong(py::attr<"lineno">(function).get());
  // -1 is also a valid return value, so only a pending error marks a failed conversion.
  if (lineno == -1 && PyErr_Occurred()) py::raise();
  return cut(lines, lineno);
}

std::string search(py::Handle node, std::string_view name, const Lines& lines) {
  py::DepthGuard guard;
  switch (kind_of(node)) {
    case Kind::Module:
    case Kind::ClassDef:
      return search_body(node, name, lines);
    case Kind::FunctionDef:
    case Kind::AsyncFunctionDef:
      // A function that is not the one sought is still searched, so nested definitions are found;
      // the first match in body order wins.
      return has_name(node, name) ? cut_definition(node, lines) : search_body(node, name, lines);
    default:
      return {};
  }
}

bool is_function(Kind kind) { return kind == Kind::FunctionDef || kind == Kind::AsyncFunctionDef; }

// The last statement directly in `node`'s body that `is_wanted` accepts and
// that is named `name`: the one whose record the analysis keeps.
template <class Wanted>
py::Ref last_named(py::Handle node, std::string_view name, Wanted is_wanted) {
  py::Ref body = py::attr<"body">(node);
  if (!py::is_list(body)) return {};
  py::Ref found;
  for (py::Handle stmt : py::items(body)) {
    // Each later match replaces the earlier one, so the last definition wins.
    if (is_wanted(kind_of(stmt)) && has_name(stmt, name)) found = py::Ref::borrow(stmt);
  }
  return found;
}

}  // namespace

std::string method_source(py::Handle text, py::Handle tree, std::string_view method_name) {
  if (!tree) return {};
  const std::string source = py::source_text(text);
  const Lines lines = split_lines(source);
  const analysis::MethodName wanted = analysis::split_method_name(method_name);
  // An unqualified name searches the whole tree.
  if (!wanted.qualified) return search(tree, method_name, lines);
  py::Ref owner = last_named(tree, wanted.owner, [](Kind kind) { return kind == Kind::ClassDef; });
  if (!owner) return {};
  py::Ref method = last_named(owner, wanted.name, is_function);
  return method ? cut_definition(method, lines) : std::string();
}

}  // namespace ovra::upload
