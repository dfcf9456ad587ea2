// The job payload: one method of one file with what a test writer needs.
#pragma once

#include <optional>
#include <string_view>

#include "host/py.hpp"
#include "upload/json_value.hpp"

namespace ovra::upload {

struct JobRequest {
  std::string_view file_path;
  std::string_view method;
  py::Handle user_config;  // empty when the caller passed None
  std::optional<std::string_view> dependency_content;
  std::optional<std::string_view> dependency_filename;
};

// The file is read and parsed once; every member is built from that one text,
// tree and record.
Json build_payload(const JobRequest& job);

// `import_instructions`: import lines for the generated test, from the file's
// import resolution and its ModuleRecord.
Json import_instructions(const Json& resolution, std::string_view method, const py::Dict& record);

}  // namespace ovra::upload
