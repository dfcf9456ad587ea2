// The `routes` of a handler: every way a Flask, FastAPI, Sanic, Django or
// Pyramid application reaches it, with the full URL a test client requests.
// Read statically from the project's modules; no project code is run.
#pragma once

#include <filesystem>

#include "context/project/project_index.hpp"
#include "context/project/project_tree.hpp"
#include "host/py.hpp"

namespace ovra::context::routes {

struct Handler {
  std::filesystem::path file;  // the handler's file
  py::Handle tree;             // that file's parsed module
  py::Handle function;         // the handler's def
  py::Handle owner;            // the class of a method, else empty
};

// The most routes listed for one handler.
inline constexpr std::size_t kMaxRoutes = 64;

struct Routes {
  py::List list;
  bool truncated = false;  // more ways reach the handler than the list holds
};

// One record per route, in source order: `framework`, `methods`, `path`,
// `full_path`, `path_params`, `endpoint`, `status_code`, `response_model`,
// `app`, `client`; at most kMaxRoutes. Modules are named from `import_root`;
// nothing outside `project_root` is walked (a walk of it already made may be
// handed over, else one is made when needed). With an index, the modules
// and texts read are kept there for the next handler of the project. A step
// that fails on odd input is left out; interrupts propagate.
Routes routes_of(const Handler& handler, const std::filesystem::path& import_root,
                 const std::filesystem::path& project_root, const ProjectTree* walked = nullptr,
                 ProjectIndex* index = nullptr);

}  // namespace ovra::context::routes
