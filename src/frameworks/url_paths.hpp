// URL texts: prefixes joined as each framework joins them, and the
// parameters a URL pattern declares (the one reader of them, for the records
// and the routes alike).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::frameworks::routes {

// A blueprint prefix applied to a rule: "/".join((prefix.rstrip("/"),
// rule.lstrip("/"))) for a non-empty rule, the prefix for an empty one.
std::string join_prefix(std::string_view prefix, std::string_view rule);

// A nested blueprint's prefix under its parent's: both joined as above when
// both are set, else whichever is set (nothing when neither is).
std::optional<std::string> nest_prefix(const std::optional<std::string>& outer,
                                       const std::optional<std::string>& inner);

// How a framework writes a parameter in a URL pattern.
enum class ParamStyle : unsigned char {
  converter_first,  // <converter:name> or <name>; a converter may take arguments: <string(length=2):code>
  name_first,       // <name:type> or <name>
  braces,           // {name} or {name:converter}; the converter may hold balanced braces
  regex,            // (?P<name>...)
};

struct PathParam {
  std::string name;
  std::optional<std::string> converter;  // nothing when none is written
};

// The parameters of a pattern, in path order.
std::vector<PathParam> path_params(std::string_view pattern, ParamStyle style);

}  // namespace ovra::frameworks::routes
