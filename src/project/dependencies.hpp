// The dependencies a project declares (requirement files, pyproject.toml,
// setup.cfg, Pipfile) and the databases and web framework they name. These
// serve the dependency module `ovra_python.cli`, whose functions describe the
// project that job payload assembly makes known to it, else the working
// directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/py.hpp"

namespace ovra::project {

// The requirement lines declared at a root, source by source: requirements.txt;
// requirements-*.txt and requirements/*.txt in name order; pyproject.toml
// ([project] dependencies, each optional-dependencies list, poetry's
// dependency names but "python"); setup.cfg ([options] install_requires);
// Pipfile ([packages], then [dev-packages] names). Comments, blank lines and
// option lines are dropped. A source that cannot be read or parsed gives nothing.
std::vector<std::string> requirement_lines(const std::string& root);

// The package a requirement line names, normalised (lower case, each run of
// "-", "_", "." one "-"); "" when the line starts with no name.
std::string package_name(std::string_view line);

// The databases the packages of the lines point to, in line order, each once.
std::vector<std::string> detect_databases(const std::vector<std::string>& lines);

// The first web framework among the packages of the lines, or "unknown".
std::string detect_framework(const std::vector<std::string>& lines);

// The context variable of the dependency module that holds the root it
// describes: a str path, or None (or unset) for the working directory.
inline constexpr py::Name kRootVariable = "_project_root";

// The root the dependency module `module` describes now.
std::optional<std::string> described_root(py::Handle module);

// Makes `root` (nothing: the working directory) the root that `module`
// describes until the scope ends. A module without the variable (a stand-in
// installed in its place) is left alone.
class DescribedRootScope {
 public:
  DescribedRootScope(py::Handle module, const std::optional<std::string>& root);
  ~DescribedRootScope();
  DescribedRootScope(const DescribedRootScope&) = delete;
  DescribedRootScope& operator=(const DescribedRootScope&) = delete;

 private:
  py::Ref variable_;
  py::Ref token_;
};

}  // namespace ovra::project
