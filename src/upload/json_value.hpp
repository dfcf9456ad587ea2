// Python values to JSON values, and the compact JSON text of a value.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "host/py.hpp"

namespace ovra::upload {

// Objects keep their members in ascending byte order of the keys.
using Json = nlohmann::json;

// Any Python object as a JSON value: what JSON cannot hold becomes a tagged
// object or a text. Ordinary errors raised by the value's own code are
// absorbed; an interrupt (KeyboardInterrupt, SystemExit ...) propagates.
Json to_json(py::Handle value);

// UTF-8 of a str, each lone surrogate written as U+FFFD.
std::string utf8_text(py::Handle str);

// Compact text: no whitespace, members in key order, non-ASCII as UTF-8.
std::string dump(const Json& value);

}  // namespace ovra::upload
