// zlib streams (RFC 1950) of the upload body.
#pragma once

#include <string>
#include <string_view>

namespace ovra::upload {

struct Compressed {
  std::string data;
  std::string error;  // "Compression failed: ..." or "Compression finish failed: ..."; empty on success
};

Compressed zlib_compress(std::string_view data, int level);

}  // namespace ovra::upload
