/*
 * Compresses a byte string into one zlib stream at a chosen level. Deflater owns the z_stream and
 * ends it only when initialisation succeeded. zlib_compress feeds the input through run in chunks
 * of at most UINT_MAX bytes with Z_NO_FLUSH, then calls run once more with Z_FINISH. The output
 * starts at deflateBound's size and grows whenever it fills. Any failure returns an empty data
 * string with zlib's message in error.
 */
#include "upload/compress.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace ovra::upload {

namespace {

// One deflate stream, ended with the object.
class Deflater {
 public:
  explicit Deflater(int level) : status_(deflateInit(&stream_, level)) {}
  ~Deflater() {
    // deflateEnd runs only after a successful deflateInit.
    if (status_ == Z_OK) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  int status() const { return status_; }
  z_stream& stream() { return stream_; }

  std::string reason(int code) const {
    // The stream's own message is preferred, with zError's generic text as the fallback.
    return stream_.msg != nullptr ? std::string(stream_.msg) : std::string(zError(code));
  }

 private:
  z_stream stream_{};
  int status_;
};

// Runs deflate with `flush` until the input is consumed (and, for Z_FINISH,
// the stream has ended), growing `out` as needed. Returns the last code.
int run(Deflater& deflater, std::string& out, std::size_t& written, int flush) {
  z_stream& s = deflater.stream();
  for (;;) {
    // A full buffer doubles, to at least 1024 bytes.
    if (written == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 1024));
    // avail_out is a uInt, so the free space offered per call is capped at UINT_MAX.
    const std::size_t room = std::min<std::size_t>(out.size() - written, UINT_MAX);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    s.avail_out = static_cast<uInt>(room);
    const int code = deflate(&s, flush);
    written += room - s.avail_out;
    if (code == Z_STREAM_ERROR) return code;
    // Finishing ends at Z_STREAM_END. Otherwise a pass is done once all input is consumed and free
    // space is left over, which shows that deflate had no more output pending.
    if (flush == Z_FINISH ? code == Z_STREAM_END : (s.avail_in == 0 && s.avail_out > 0)) return Z_OK;
    // Z_BUF_ERROR with space still free means deflate cannot progress. With the buffer full, the
    // loop grows it and tries again.
    if (code == Z_BUF_ERROR && s.avail_out > 0) return code;  // no progress possible
  }
}

}  // namespace

Compressed zlib_compress(std::string_view data, int level) {
  Compressed result;
  Deflater deflater(level);
  if (deflater.status() != Z_OK) {
    result.error = "Compression failed: " + deflater.reason(deflater.status());
    return result;
  }
  z_stream& s = deflater.stream();
  // written marks the valid prefix of out; the rest is spare room.
  std::string out(deflateBound(&s, static_cast<uLong>(std::min<std::size_t>(data.size(), ULONG_MAX))), '\0');
  std::size_t written = 0;
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t chunk = std::min<std::size_t>(data.size() - offset, UINT_MAX);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
    s.avail_in = static_cast<uInt>(chunk);
    const int code = run(deflater, out, written, Z_NO_FLUSH);
    if (code != Z_OK) {
      result.error = "Compression failed: " + deflater.reason(code);
      return result;
    }
    offset += chunk;
  }
  s.next_in = nullptr;
  s.avail_in = 0;
  const int code = run(deflater, out, written, Z_FINISH);
  if (code != Z_OK) {
    result.error = "Compression finish failed: " + deflater.reason(code);
    return result;
  }
  // Trims the buffer to the bytes deflate actually produced.
  out.resize(written);
  result.data = std::move(out);
  return result;
}

}  // namespace ovra::upload
