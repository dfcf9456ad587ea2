// The `routes` of a handler: every way a Flask, FastAPI, Sanic, Django or
// Pyramid application reaches it, with the full URL a test client requests.
// Read statically from the project's modules; no project code is run.
#pragma once

#include <filesystem>

#include "host/py.hpp"

namespace ovra::context::routes {

struct Handler {
  std::filesystem::path file;  // the handler's file
  py::Handle tree;             // that file's parsed module
  py::Handle function;         // the handler's def
  py::Handle owner;            // the class of a method, else empty
};

// One record per route, in source order: `framework`, `methods`, `path`,
// `full_path`, `path_params`, `endpoint`, `status_code`, `response_model`,
// `app`, `client`. Modules are named from `import_root`; nothing outside
// `project_root` is walked. A step that fails on odd input is left out;
// interrupts propagate.
py::List routes_of(const Handler& handler, const std::filesystem::path& import_root,
                   const std::filesystem::path& project_root);

}  // namespace ovra::context::routes
