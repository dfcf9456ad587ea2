// Reading the job server's answer: status texts, body decoding, the job id.
#pragma once

#include <string>
#include <string_view>

namespace ovra::upload {

// "404 Not Found"; a code without a standard reason is followed by "<unknown status code>".
std::string status_text(long status);

// The body as UTF-8 text: a leading byte-order mark decides the encoding and
// is removed; otherwise the charset of `content_type`, else UTF-8. False with
// `error` set when the body cannot be decoded.
bool decode_body(std::string_view body, std::string_view content_type, std::string& text, std::string& error);

struct JobAnswer {
  bool success = false;
  std::string text;  // the job id, or the error
};

// The job id in a response text: a string, or a number's decimal text.
JobAnswer read_job_id(const std::string& text);

}  // namespace ovra::upload
