// Module analysis driver: source text or file to ModuleRecord.
#pragma once

#include <string>

#include "host/py.hpp"

namespace ovra::analysis {

// `code` is a str; `path` the str recorded as the file's path, or empty
// (recorded as "string").
py::Dict analyze_text(py::Handle code, py::Handle path);

// Reads the file (read_source_file); an unreadable file gives the read-failure dict.
py::Dict analyze_file(const py::FsPath& path);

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
ParsedFile analyze_file_once(const py::FsPath& path);

}  // namespace ovra::analysis
