// Small text helpers for reading the system's own files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace ovra::machine {

using common::valid_utf8;

// The start of a file: read until its end, until `limit` bytes, or until the
// text read holds `stop` (when given). Nothing when it cannot be opened or read.
std::optional<std::string> read_file_prefix(const char* path, std::size_t limit, std::string_view stop = {});

// `s` without leading and trailing blanks (spaces, tabs, CR, LF).
std::string_view trim(std::string_view s);

}  // namespace ovra::machine
