// Uploading a job payload to the job server.
#pragma once

#include <map>
#include <string>

#include "host/py.hpp"
#include "upload/json_value.hpp"

namespace ovra::upload {

// Posts the payload, compressed, to `submit_url` with the caller's headers
// and reads the job id from the answer. The result dict holds `success` and
// `job_id` or `error`. The interpreter lock is released while the client
// waits on the network; a signal whose handler raises (Ctrl-C) cancels the
// upload and its exception is raised.
py::Dict submit_payload(const std::string& submit_url, std::map<std::string, std::string> headers,
                        const Json& payload);

}  // namespace ovra::upload
