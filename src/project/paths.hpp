// Path text and lexical path operations on "/"-separated paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::project {

// UTF-8 text of path bytes: each invalid sequence becomes U+FFFD.
std::string path_text(std::string_view bytes);

// UTF-8 text of `os.fsdecode(bytes)`: bytes the file system encoding cannot
// decode become the `\udcXX` escapes, encoded as `py::str` takes them back.
std::string fs_text(std::string_view bytes);

// The path's components: empty and "." parts are dropped, except a leading
// "." of a relative path. `absolute` when it starts with "/".
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};
Components components(std::string_view path);

// The components of `path` after `prefix`, compared component by component;
// nothing when `prefix` does not start `path`.
std::optional<std::vector<std::string_view>> strip_prefix(std::string_view path, std::string_view prefix);

// The lexical parent of a path (a prefix of its text): "a" for "a/b", "" for
// "a", "/" for "/a"; nothing for "" and "/".
std::optional<std::string_view> lexical_parent(std::string_view path);

// `dir` + "/" + `name` ("name" alone for an empty `dir`).
std::string join(std::string_view dir, std::string_view name);

// `parts` joined with `separator`.
std::string join_parts(const std::vector<std::string_view>& parts, std::string_view separator);

}  // namespace ovra::project
