// Reading a source file whole as text: UTF-8, or the encoding its coding
// declaration names when the bytes are not UTF-8. Every source file read
// goes through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/py.hpp"

namespace ovra::analysis {

struct SourceFile {
  py::Ref text;       // the file's text as a str, empty on failure
  std::string error;  // the reason when `text` is empty
};

// Only regular files (or links to them) are read; anything else gives the
// reason "not a regular file".
SourceFile read_source_file(std::string_view path);

// The bytes of a regular file (or a link to one), read whole into `data`;
// the reason when it cannot be (a pipe or a device could block or never end).
std::optional<std::string> read_bytes(std::string_view path, std::string& data);

// The file's text as UTF-8, read as read_source_file reads it; nothing when
// that fails. Spares making a str when the text is only searched.
std::optional<std::string> read_source_utf8(std::string_view path);

// Imports `ast` (a failure propagates) and calls `parse(text)`. When `parse`
// raises an ordinary error (an Exception, MemoryError included), the result is
// empty and the error stays set for the caller to report or clear; any other
// error (KeyboardInterrupt, SystemExit ...) propagates.
py::Ref parse_source(py::Handle text);

}  // namespace ovra::analysis
