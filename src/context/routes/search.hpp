// What the framework route finders share: the handler being looked for, the
// project around it, and the route entries they produce.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/routes/modules.hpp"
#include "frameworks/route_model.hpp"
#include "frameworks/url_paths.hpp"
#include "host/py.hpp"

namespace ovra::context::routes {

namespace fs = std::filesystem;

using frameworks::routes::add_methods;
using frameworks::routes::join_prefix;
using frameworks::routes::nest_prefix;
using frameworks::routes::ParamStyle;
using frameworks::routes::path_params;
using frameworks::routes::PathParam;

// One way a handler is reached.
struct RouteEntry {
  std::string_view framework;
  std::string_view kind = "http";  // or "websocket"
  std::vector<std::string> methods;
  std::optional<std::string> path;
  std::optional<std::string> full_path;
  ParamStyle style = ParamStyle::converter_first;  // how `path` and `full_path` write parameters
  std::optional<std::string> endpoint;
  std::optional<long long> status_code;
  std::optional<std::string> response_model;
  std::optional<std::string> app;
  std::string_view client;
};

// The project's Python files, walked once when first asked for, each named
// by its "/"-separated path below the root; the texts of those that are no
// tests and that `project` can import are read once, when a word is first
// looked for (no other file can configure a route).
class ProjectFiles {
 public:
  ProjectFiles(fs::path root, const Project& project) : root_(std::move(root)), project_(project) {}
  // The files of a walk already made.
  ProjectFiles(fs::path root, const Project& project, std::vector<std::string> walked)
      : root_(std::move(root)), project_(project), walked_(true), files_(std::move(walked)) {}

  // Every file, in path order.
  const std::vector<std::string>& all();
  // The importable files (tests aside) whose text holds the word, in path order.
  std::vector<std::string> holding(std::string_view word);
  // The same for files that hold any of the words, each text searched once
  // for the words' common beginning.
  std::vector<std::string> holding_any(std::span<const std::string_view> words);
  fs::path path_of(std::string_view relative) const { return root_ / relative; }

  // Django's ROOT_URLCONF as the settings give it, once looked for (empty: none).
  std::optional<std::optional<std::string>> root_urlconf;

 private:
  fs::path root_;
  const Project& project_;
  bool walked_ = false;
  bool read_ = false;
  std::vector<std::string> files_;
  void read_texts();

  std::vector<std::string> texts_;  // per file; "" for a test or a file that does not read
};

// A test module (`test_*.py`, `*_test.py`, `conftest.py`) or a file in a
// test directory: tests build applications and settings of their own.
bool is_test_file(std::string_view relative);

// The last component of a "/"-separated path, and the one before it ("" when none).
std::string_view file_name(std::string_view relative);
std::string_view directory_name(std::string_view relative);

struct Search {
  Project& project;
  ProjectFiles& files;
  const Module& module;  // the handler's module
  py::Handle function;   // the handler's def
  py::Handle owner;      // the class of a method, else empty
  std::string function_name;
  int scope = 0;  // the module's scope the handler is defined in: a factory's, else the module's
  // The most entries a finder may still add: one more than a handler lists,
  // so that a list that was cut is known.
  std::size_t room = 0;

  // The modules that may configure routes: the handler's module, the
  // packages above it, and the project's files that hold `word`; each once.
  std::vector<const Module*> configuring_modules(std::string_view word);
  // The same for files that hold any of the words.
  std::vector<const Module*> configuring_modules(std::span<const std::string_view> words);
};

// "module:variable", or "module:function()" for a name bound in a function.
std::string app_text(const Module& module, int scope, std::string_view name);


// Routes declared by decorators on a Flask, FastAPI or Sanic object.
void decorator_routes(Search& search, std::vector<RouteEntry>& out);
// Routes added by calls that name the handler as their view:
// `app.add_url_rule(rule, view_func=f)`, `View.as_view(name)`, FastAPI's
// `add_api_route`, Sanic's `add_route`, ...
void registered_routes(Search& search, std::vector<RouteEntry>& out);
// Routes of Pyramid views (`view_config`) through `config.add_route`.
void pyramid_routes(Search& search, std::vector<RouteEntry>& out);
// Routes of a Django view through the URL configuration.
void django_routes(Search& search, std::vector<RouteEntry>& out);

// Cheap tests, on the handler's own nodes, of whether each search can find
// anything: most methods are no handler, and those never read the project.
// A decorator call named as a route decorator on some object.
bool may_declare_routes(py::Handle function);
// A function (or a class view's dispatch or verb method) in a module that
// imports from Flask, FastAPI or Sanic.
bool may_be_registered(py::Handle tree, py::Handle function, py::Handle owner);
// A decorator call named `view_config`.
bool may_name_pyramid_route(py::Handle function);
// A module that imports from Django or the REST framework at its top level.
bool may_hold_django_views(py::Handle tree);

}  // namespace ovra::context::routes
