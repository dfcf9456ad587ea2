// UTF-8 well-formedness of byte strings.
#pragma once

#include <string_view>

namespace ovra::common {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF), i.e. text the interpreter decodes strictly.
bool valid_utf8(std::string_view s);

}  // namespace ovra::common
