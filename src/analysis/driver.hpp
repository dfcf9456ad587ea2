// Module analysis driver: source text or file to ModuleRecord.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/py.hpp"

namespace ovra::analysis {

// `code` is a str. A missing path is recorded as "string".
py::Dict analyze_text(py::Handle code, std::optional<std::string_view> path);

// Reads the file (read_source_file); an unreadable file gives the read-failure dict.
py::Dict analyze_file(std::string_view path);

// The record's text for the parse error pending (set by parse_source):
// "Parse error: " + qualified type name + ": " + str(exception). Takes the error.
std::string parse_error_text();

// A file read and parsed once, for callers that need its text, tree and
// record together.
struct ParsedFile {
  py::Ref text;     // the file's text; the empty str when it cannot be read
  py::Ref tree;     // the module parsed from `text`; empty when parsing failed
  py::Dict record;  // what analyze_file gives for the file
};
ParsedFile analyze_file_once(std::string_view path);

}  // namespace ovra::analysis
