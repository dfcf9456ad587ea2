// The match-sense tests the detectors use.
#pragma once

#include <string_view>

#include "analysis/text_match.hpp"

namespace ovra::frameworks {

using match::contains;
using match::contains_any;
using match::ends_with_any;
using match::equals_any;
using match::starts_with_any;

}  // namespace ovra::frameworks
