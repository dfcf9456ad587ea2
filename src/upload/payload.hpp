// The job payload: one method of one file with what a test writer needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/py.hpp"
#include "upload/json_value.hpp"

namespace ovra::upload {

struct JobRequest {
  py::FsPath file;
  std::string_view method;  // a name, or "Class.name"
  py::Handle user_config;   // empty when the caller passed None
  std::optional<std::string_view> dependency_content;
  std::optional<std::string_view> dependency_filename;
  bool include_test_context = false;  // adds the method's test context as `test_context`
};

// A job's payload, or why there is none.
struct JobPayload {
  Json payload;
  std::string error;  // when not empty, there is no payload
};

// The file is read and parsed once; every member is built from that one text,
// tree and record. A file that cannot be read or parsed gives the error its
// analysis gives; a method it does not hold gives "Method '...' not found in
// file". `method` may be "Class.name": that method's record and source are
// sent, and its last component wherever else the method's name appears.
JobPayload build_payload(const JobRequest& job);

// `import_instructions`: import lines for the generated test, from the file's
// import resolution, its ModuleRecord and its parsed text (`tree`, empty when
// it did not parse). `method` may be "Class.name".
Json import_instructions(const Json& resolution, std::string_view method, const py::Dict& record,
                         std::string_view file_path, py::Handle tree);

}  // namespace ovra::upload
