// Uploading a job to the job server.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "host/py.hpp"
#include "upload/payload.hpp"

namespace ovra::upload {

// Checks the request, builds the job's payload and posts it, compressed, to
// `submit_url` with the caller's headers, then reads the job id from the
// answer. The result dict holds `success` and `job_id` or `error`; nothing is
// sent when the request is refused (a URL that is not http:// or https://, a
// header that frames the request) or the payload cannot be built (see
// build_payload). `timeout` (seconds) bounds the exchange with the server.
// The interpreter lock is released while the client waits on the network; a
// signal whose handler raises (Ctrl-C) cancels the upload and its exception
// is raised.
py::Dict submit_job(const std::string& submit_url, std::map<std::string, std::string> headers, const JobRequest& job,
                    std::optional<double> timeout);

}  // namespace ovra::upload
