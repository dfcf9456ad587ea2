/*
 * Finds every route that reaches one Python handler by reading the project's source, and returns
 * them as a list of Python dicts. routes_of first picks framework finders through cheap checks on
 * the handler's own nodes and stops if none apply. Otherwise it takes a ProjectReads (the Project
 * plus its ProjectFiles) shared through the index for the same resolved roots, or builds one. It
 * then runs each finder against one Search with a shrinking room budget and converts the entries
 * through route_record. factory_scope and defines place the handler inside an application factory
 * function when it has one.
 */
#include "context/routes/routes.hpp"

#include "common/statement_walk.hpp"
#include "context/routes/search.hpp"

namespace ovra::context::routes {

namespace {

// Absent values become None, so a missing path is not confused with an empty string.
py::Ref optional_str(const std::optional<std::string>& text) { return text ? py::str(*text) : py::none(); }

py::List params_record(const RouteEntry& e) {
  py::List out = py::List::make();
  // full_path is preferred since it carries the prefixes; without either pattern the record gets
  // an empty list.
  const std::optional<std::string>& pattern = e.full_path ? e.full_path : e.path;
  if (!pattern) return out;
  // Each parameter becomes a dict whose converter is None when the pattern names none.
  for (const PathParam& p : path_params(*pattern, e.style)) {
    py::Dict param = py::Dict::make();
    param.set_str<"name">(p.name);
    param.set<"converter">(optional_str(p.converter));
    out.append(param);
  }
  return out;
}

// Whether `target` is one of the statements, or defined anywhere below them.
bool defines(py::Handle statements, py::Handle target) {
  // A missing or non-list body holds nothing; DepthGuard bounds the recursion through nested
  // definitions.
  if (!py::is_list(statements)) return false;
  py::DepthGuard guard;
  bool found = false;
  common::for_each_statement(statements, [&](py::Handle node, Kind kind, auto) {
    // Once the target is found, the remaining statements are skipped.
    if (found) return;
    if (node.get() == target.get()) {
      found = true;
    } else if (kind == Kind::FunctionDef || kind == Kind::AsyncFunctionDef || kind == Kind::ClassDef) {
      // Nested function and class bodies are searched, so a def at any depth under these
      // statements counts.
      found = defines(py::attr<"body">(node), target);
    }
  });
  return found;
}

// The scope of the top-level function a handler is defined in (an
// application factory's), else the module's.
int factory_scope(const Module& module, const Handler& handler) {
  // For a method, the class is the node that can sit at the top level; for a plain function, the
  // def itself.
  py::Handle defined = handler.owner ? handler.owner : handler.function;
  py::Ref body = py::attr<"body">(handler.tree);
  if (!py::is_list(body)) return 0;
  // A handler defined directly at module level keeps scope 0, the module's.
  for (py::Handle stmt : py::items(body)) {
    if (stmt.get() == defined.get()) return 0;
  }
  // Otherwise the first top-level function that encloses it at any depth names the scope, e.g. a
  // view defined inside `def create_app():` takes the scope of create_app.
  for (py::Handle stmt : py::items(body)) {
    const Kind kind = kind_of(stmt);
    if ((kind == Kind::FunctionDef || kind == Kind::AsyncFunctionDef) && defines(py::attr<"body">(stmt), defined)) {
      return module.scope_of_function(py::source_text(py::attr<"name">(stmt)));
    }
  }
  // A handler found in no top-level function, such as one in a class body, falls back to the
  // module scope.
  return 0;
}

py::Dict route_record(const RouteEntry& e) {
  py::Dict r = py::Dict::make();
  r.set_str<"framework">(e.framework);
  r.set_str<"kind">(e.kind);
  py::List methods = py::List::make();
  for (const std::string& m : e.methods) methods.append_str(m);
  r.set<"methods">(methods);
  r.set<"path">(optional_str(e.path));
  r.set<"full_path">(optional_str(e.full_path));
  r.set<"path_params">(params_record(e));
  r.set<"endpoint">(optional_str(e.endpoint));
  // The status code goes out as a Python int, or None when none was given.
  r.set<"status_code">(e.status_code ? py::integer(*e.status_code) : py::none());
  r.set<"response_model">(optional_str(e.response_model));
  r.set<"app">(optional_str(e.app));
  r.set_str<"client">(e.client);
  return r;
}

}  // namespace

// The modules and texts read below one import root of a project.
class ProjectReads {
 public:
  // A walk made already is reused; without one, ProjectFiles walks the project root only when
  // first asked for its files.
  ProjectReads(const fs::path& import_root, const fs::path& project_root, const ProjectTree* walked)
      : project(import_root, project_root),
        files(walked ? ProjectFiles(project_root, project, walked->python_files)
                     : ProjectFiles(project_root, project)) {}
  Project project;
  ProjectFiles files;
};

void ProjectReadsDeleter::operator()(ProjectReads* reads) const { delete reads; }

Routes routes_of(const Handler& handler, const std::filesystem::path& import_root,
                 const std::filesystem::path& project_root, const ProjectTree* walked, ProjectIndex* index) {
  using Find = void (*)(Search&, std::vector<RouteEntry>&);
  std::vector<Find> finders;
  // The checks push directly into finders, so if a check fails, the finders it pushed before the
  // failure are kept.
  py::optional_step([&] {
    if (may_declare_routes(handler.function)) finders.push_back(decorator_routes);
    if (may_be_registered(handler.tree, handler.function, handler.owner)) finders.push_back(registered_routes);
    if (may_name_pyramid_route(handler.function)) finders.push_back(pyramid_routes);
    if (may_hold_django_views(handler.tree)) finders.push_back(django_routes);
    return true;
  });
  Routes out{py::List::make()};
  // No finder applies, so the project is never read.
  if (finders.empty()) return out;

  // Names are compared as paths: links resolved, so a walked file and the
  // handler's file agree on the import root they sit below.
  auto resolved = [](const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path out = std::filesystem::weakly_canonical(p, ec);
    // If canonicalisation fails, the path is used as spelled.
    return ec ? p : out;
  };
  // A walk's relative names do not depend on how its root is spelled.
  SharedReads own;
  // With an index, handlers of the same resolved roots share one set of reads; without one, `own`
  // holds them only for this call.
  SharedReads& reads = index ? index->route_reads(resolved(import_root), resolved(project_root)) : own;
  // Reads are created on first use only, so `walked` matters only for the first handler of a
  // project.
  if (!reads) reads.reset(new ProjectReads(resolved(import_root), resolved(project_root), walked));
  Project& project = reads->project;
  ProjectFiles& files = reads->files;
  // The handler's module is registered under its resolved file name from the tree it was parsed
  // into.
  const Module& module = project.adopt(resolved(handler.file), handler.tree);
  py::Ref name = py::attr<"name">(handler.function);
  Search search{project, files, module, handler.function, handler.owner, py::source_text(name)};
  search.scope = factory_scope(module, handler);

  std::vector<RouteEntry> entries;
  // Each framework's search stands alone: one that fails on odd input adds nothing.
  for (Find find : finders) {
    // More than kMaxRoutes entries already proves truncation, so no further finder runs.
    if (entries.size() > kMaxRoutes) break;
    // For example, with 10 entries room is 64 + 1 - 10 = 55, so the total can reach 65 at most:
    // one more than the limit, which marks the list as cut.
    search.room = kMaxRoutes + 1 - entries.size();
    std::vector<RouteEntry> found;
    // Entries are kept only when the finder completes; anything a failing finder put into `found`
    // is discarded.
    if (py::optional_step([&] {
          find(search, found);
          return true;
        })) {
      entries.insert(entries.end(), found.begin(), found.end());
    }
  }
  if (entries.size() > kMaxRoutes) {
    // For example, 65 entries are cut to 64 and the result is flagged truncated.
    entries.resize(kMaxRoutes);
    out.truncated = true;
  }
  for (const RouteEntry& e : entries) out.list.append(route_record(e));
  return out;
}

}  // namespace ovra::context::routes
