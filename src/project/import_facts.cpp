#include "project/import_facts.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "analysis/source_file.hpp"
#include "common/naming.hpp"
#include "common/rules.hpp"
#include "host/kinds.hpp"
#include "project/file_system.hpp"
#include "project/module_paths.hpp"
#include "project/paths.hpp"

namespace ovra::project {

namespace {

// Callees whose first argument names a module imported at run time.
constexpr auto kDynamicImporters =
    rules::words<rules::CallWord>(rules::is("importlib.import_module", "import_module", "__import__"));

template <class T>
void add_once(std::vector<T>& list, T item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The text of a str field, nothing for None; TypeError for anything else.
std::optional<std::string> optional_text(py::Handle value) {
  if (value.is_none()) return std::nullopt;
  return py::source_text(value);
}

// ---------------------------------------------------------------- module-level statements

// Where a module-level statement sits.
struct Placement {
  bool conditional = false;    // inside an if or try block
  bool type_checking = false;  // inside the body of `if TYPE_CHECKING:`
};

bool is_type_checking(py::Handle test) {
  switch (kind_of(test)) {
    case Kind::Name:
      return py::source_text(py::attr<"id">(test)) == "TYPE_CHECKING";
    case Kind::Attribute:
      return py::source_text(py::attr<"attr">(test)) == "TYPE_CHECKING";
    default:
      return false;
  }
}

// Calls `visit(statement, kind, placement)` for each statement of a module
// body and, recursively, of its if, try and with blocks, in source order.
// Function and class bodies are not entered.
template <class Visit>
void for_each_module_statement(py::Handle statements, Placement at, Visit& visit) {
  if (!py::is_list(statements)) return;
  py::DepthGuard guard;
  for (py::Handle stmt : py::items(statements)) {
    const Kind kind = kind_of(stmt);
    visit(stmt, kind, at);
    const Placement inside{true, at.type_checking};
    switch (kind) {
      case Kind::If: {
        const Placement body{true, at.type_checking || is_type_checking(py::attr<"test">(stmt))};
        for_each_module_statement(py::attr<"body">(stmt), body, visit);
        for_each_module_statement(py::attr<"orelse">(stmt), inside, visit);
        break;
      }
      case Kind::Try:
      case Kind::TryStar: {
        for_each_module_statement(py::attr<"body">(stmt), inside, visit);
        py::Ref handlers = py::attr<"handlers">(stmt);
        if (py::is_list(handlers)) {
          for (py::Handle handler : py::items(handlers)) {
            for_each_module_statement(py::attr<"body">(handler), inside, visit);
          }
        }
        for_each_module_statement(py::attr<"orelse">(stmt), inside, visit);
        for_each_module_statement(py::attr<"finalbody">(stmt), inside, visit);
        break;
      }
      case Kind::With:
      case Kind::AsyncWith:
        for_each_module_statement(py::attr<"body">(stmt), at, visit);
        break;
      default:
        break;
    }
  }
}

struct Alias {
  std::string name;
  std::optional<std::string> asname;
};

struct ImportStatement {
  bool from = false;
  std::optional<std::string> module;  // of a from-import, as written after its dots
  long long level = 0;
  std::vector<Alias> aliases;

  bool is_future() const { return from && level == 0 && module == "__future__"; }
};

ImportStatement read_import(py::Handle stmt, Kind kind) {
  ImportStatement s;
  s.from = kind == Kind::ImportFrom;
  if (s.from) {
    s.module = optional_text(py::attr<"module">(stmt));
    if (py::Ref level = py::attr<"level">(stmt); !level.is_none()) {
      s.level = PyLong_AsLongLong(level.get());
      if (s.level == -1 && PyErr_Occurred()) py::raise();
    }
  }
  py::Ref names = py::attr<"names">(stmt);
  if (!py::is_list(names)) return s;
  for (py::Handle alias : py::items(names)) {
    s.aliases.push_back({py::source_text(py::attr<"name">(alias)), optional_text(py::attr<"asname">(alias))});
  }
  return s;
}

bool is_import(Kind kind) { return kind == Kind::Import || kind == Kind::ImportFrom; }

// ---------------------------------------------------------------- cycles

// The file of a dotted module under the root: its package's __init__.py,
// else its .py file.
std::optional<std::string> project_file(const std::string& root, std::string_view module) {
  if (module.empty()) return std::nullopt;
  std::string base = root;
  for (std::string_view part : split_dots(module)) {
    if (part.empty()) return std::nullopt;
    base = join(base, part);
  }
  if (std::string init = join(base, "__init__.py"); path_exists(init)) return init;
  if (std::string file = base + ".py"; path_exists(file)) return file;
  return std::nullopt;
}

// The modules a module imports when it runs: its module-level imports outside
// `if TYPE_CHECKING:` blocks, relative ones made absolute against `package`.
// `from M import n` names M.n when that is a module of the project, else M.
std::vector<std::string> runtime_imports(py::Handle tree, const std::string& root, const std::string& package) {
  std::vector<std::string> modules;
  auto visit = [&](py::Handle stmt, Kind kind, Placement at) {
    if (at.type_checking || !is_import(kind)) return;
    const ImportStatement s = read_import(stmt, kind);
    if (s.is_future()) return;
    if (!s.from) {
      for (const Alias& alias : s.aliases) add_once(modules, alias.name);
      return;
    }
    const std::optional<std::string> base = resolve_module(s.module, s.level, package);
    for (const Alias& alias : s.aliases) {
      if (alias.name != "*") {
        std::string sub = base ? *base + "." + alias.name : alias.name;
        if (project_file(root, sub)) {
          add_once(modules, std::move(sub));
          continue;
        }
      }
      if (base && !base->empty()) add_once(modules, *base);
    }
  };
  for_each_module_statement(py::attr<"body">(tree), Placement{}, visit);
  return modules;
}

// The module parsed from a project file; empty when it cannot be read or parsed.
py::Ref parse_file(const std::string& path) {
  analysis::SourceFile source = analysis::read_source_file(path);
  if (!source.text) return {};
  py::Ref tree = analysis::parse_source(source.text);
  if (!tree) py::clear_ordinary_error();
  return tree;
}

// "A -> B -> A" for each project module B that the file's module A imports at
// run time and that imports A back, in the order of A's imports.
std::vector<std::string> circular_imports(const Location& at, py::Handle tree) {
  if (!at.under_root) return {};
  const std::string self = module_path(at);
  if (self.empty()) return {};
  std::vector<std::string> cycles;
  for (const std::string& other : runtime_imports(tree, at.root, at.package)) {
    if (other == self) continue;
    const std::optional<std::string> file = project_file(at.root, other);
    if (!file) continue;
    py::Ref other_tree = parse_file(*file);
    if (!other_tree) continue;
    // A package's relative imports start from the package itself.
    const bool is_package = file->ends_with("/__init__.py") || *file == "__init__.py";
    const std::size_t dot = other.rfind('.');
    const std::string other_package = is_package ? other : dot == std::string::npos ? "" : other.substr(0, dot);
    if (holds(runtime_imports(other_tree, at.root, other_package), self)) {
      add_once(cycles, self + " -> " + other + " -> " + self);
    }
  }
  return cycles;
}

// ---------------------------------------------------------------- names read

// One walk over every node of the module: the names it reads (also inside
// string annotations) and the modules it imports by name.
class UseWalk {
 public:
  UseWalk() {
    py::Ref ast = py::Ref::checked(PyImport_ImportModule("ast"));
    node_type_ = py::attr<"AST">(ast);
    if (!PyType_Check(node_type_.get())) py::raise(PyExc_TypeError, "ast.AST is not a type");
    parse_ = py::attr<"parse">(ast);
    eval_mode_ = py::Ref::checked(Py_BuildValue("{s:s}", "mode", "eval"));
  }

  std::unordered_set<std::string> loaded;
  std::vector<std::string> dynamic;

  void visit(py::Handle node) { visit(node, node_type(node)); }

 private:
  // What the walk needs of a node class, looked up once per class.
  struct NodeType {
    Kind kind = Kind::Other;
    py::Ref fields;     // `_fields` when it is a non-empty tuple
    bool load = false;  // the Load context
  };

  py::Ref node_type_;
  py::Ref parse_;
  py::Ref eval_mode_;
  std::unordered_map<PyTypeObject*, NodeType> types_;
  std::vector<py::Ref> held_types_;  // keeps each class of `types_` alive
  int in_string_ = 0;                // > 0 while walking an annotation parsed from a string

  const NodeType& node_type(py::Handle node) {
    PyTypeObject* type = Py_TYPE(node.get());
    if (auto it = types_.find(type); it != types_.end()) return it->second;
    NodeType t;
    const std::string_view name = py::type_name(node);
    t.kind = kind_from_name(name);
    t.load = name == "Load";
    py::Ref fields = py::Ref::checked(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), py::interned<"_fields">()));
    if (PyTuple_Check(fields.get()) && PyTuple_GET_SIZE(fields.get()) > 0) t.fields = std::move(fields);
    held_types_.push_back(py::Ref::borrow(reinterpret_cast<PyObject*>(type)));
    return types_.emplace(type, std::move(t)).first->second;
  }

  void visit(py::Handle node, const NodeType& type) {
    py::DepthGuard guard;
    switch (type.kind) {
      case Kind::Name:
        if (node_type(py::attr<"ctx">(node)).load) loaded.insert(py::source_text(py::attr<"id">(node)));
        return;
      case Kind::Constant:
        return;
      case Kind::Call:
        if (in_string_ == 0) dynamic_import(node);
        break;
      case Kind::arg:
      case Kind::AnnAssign:
        string_annotations(py::attr<"annotation">(node));
        break;
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef:
        string_annotations(py::attr<"returns">(node));
        break;
      default:
        break;
    }
    if (type.fields) children(node, type.fields);
  }

  bool is_node(py::Handle o) const {
    return PyObject_TypeCheck(o.get(), reinterpret_cast<PyTypeObject*>(node_type_.get()));
  }

  // Visits the nodes among the fields' values; classes without fields
  // (contexts, operators) hold nothing to visit.
  void child(py::Handle value) {
    if (!is_node(value)) return;
    const NodeType& type = node_type(value);
    if (type.fields) visit(value, type);
  }

  void children(py::Handle node, const py::Ref& fields) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) {
      PyObject* value = PyObject_GetAttr(node.get(), PyTuple_GET_ITEM(fields.get(), i));
      if (value == nullptr) {
        // A field the node does not carry (hand-made nodes) holds nothing.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise();
        PyErr_Clear();
        continue;
      }
      py::Ref owned = py::Ref::steal(value);
      if (py::is_list(owned)) {
        for (py::Handle item : py::items(owned)) child(item);
      } else {
        child(owned);
      }
    }
  }

  // The first argument of import_module / __import__: its text when a str
  // constant, else "<dynamic>".
  void dynamic_import(py::Handle call) {
    if (!kDynamicImporters.any(common::dotted_name(py::attr<"func">(call)))) return;
    py::Ref first;
    py::Ref args = py::attr<"args">(call);
    if (py::is_list(args) && PyList_GET_SIZE(args.get()) > 0) {
      first = py::Ref::borrow(PyList_GET_ITEM(args.get(), 0));
    } else if (py::Ref keywords = py::attr<"keywords">(call); py::is_list(keywords)) {
      for (py::Handle keyword : py::items(keywords)) {
        py::Ref arg = py::attr<"arg">(keyword);
        if (py::is_str(arg) && py::source_text(arg) == "name") {
          first = py::attr<"value">(keyword);
          break;
        }
      }
    }
    if (first && kind_of(first) == Kind::Constant) {
      if (py::Ref value = py::attr<"value">(first); py::is_str(value)) {
        add_once(dynamic, py::source_text(value));
        return;
      }
    }
    add_once(dynamic, std::string("<dynamic>"));
  }

  // The str constants of an annotation, each parsed and walked for the names
  // it reads. Literal[...] holds values, not types; Annotated[...] holds a
  // type and then metadata.
  void string_annotations(py::Handle annotation) {
    if (!annotation || annotation.is_none()) return;
    py::DepthGuard guard;
    switch (kind_of(annotation)) {
      case Kind::Constant:
        if (py::Ref value = py::attr<"value">(annotation); py::is_str(value)) parse_annotation(value);
        return;
      case Kind::Subscript: {
        py::Ref value = py::attr<"value">(annotation);
        const std::string name = common::dotted_name(value);
        const std::string_view last = std::string_view(name).substr(name.rfind('.') + 1);
        if (last == "Literal") return;
        py::Ref slice = py::attr<"slice">(annotation);
        if (last == "Annotated" && kind_of(slice) == Kind::Tuple) {
          py::Ref elements = py::attr<"elts">(slice);
          if (py::is_list(elements) && PyList_GET_SIZE(elements.get()) > 0) {
            string_annotations(PyList_GET_ITEM(elements.get(), 0));
          }
          return;
        }
        string_annotations(slice);
        return;
      }
      case Kind::Tuple:
      case Kind::List: {
        py::Ref elements = py::attr<"elts">(annotation);
        if (!py::is_list(elements)) return;
        for (py::Handle element : py::items(elements)) string_annotations(element);
        return;
      }
      case Kind::BinOp:
        string_annotations(py::attr<"left">(annotation));
        string_annotations(py::attr<"right">(annotation));
        return;
      default:
        return;
    }
  }

  // Parses an annotation string as an expression; one that does not parse
  // reads no names.
  void parse_annotation(py::Handle text) {
    py::Ref stripped = py::Ref::checked(PyObject_CallMethodNoArgs(text.get(), py::interned<"strip">()));
    py::Ref args = py::Ref::checked(PyTuple_Pack(1, stripped.get()));
    py::Ref tree = py::Ref::steal(PyObject_Call(parse_.get(), args.get(), eval_mode_.get()));
    if (!tree) {
      py::clear_ordinary_error();
      return;
    }
    py::Ref body = py::attr<"body">(tree);
    struct InString {
      int& depth;
      explicit InString(int& d) : depth(++d) {}
      ~InString() { --depth; }
    } in_string(in_string_);
    visit(body);
    string_annotations(body);
  }
};

// ---------------------------------------------------------------- the module's own imports

struct ModuleImports {
  std::vector<std::string> bound;        // names the imports bind, first binding first
  std::vector<std::string> exported;     // str entries of __all__
  bool defines_all = false;              // __all__ is assigned at module level
  std::vector<std::string> conditional;  // modules as written
};

// The str constants of a List or Tuple, or of each List or Tuple of a "+"
// chain (`__all__ = base.__all__ + ["x"]`).
void add_strings(py::Handle value, std::vector<std::string>& out) {
  py::DepthGuard guard;
  const Kind kind = kind_of(value);
  if (kind == Kind::BinOp) {
    if (kind_of(py::attr<"op">(value)) != Kind::Add) return;
    add_strings(py::attr<"left">(value), out);
    add_strings(py::attr<"right">(value), out);
    return;
  }
  if (kind != Kind::List && kind != Kind::Tuple) return;
  py::Ref elements = py::attr<"elts">(value);
  if (!py::is_list(elements)) return;
  for (py::Handle element : py::items(elements)) {
    if (kind_of(element) != Kind::Constant) continue;
    if (py::Ref text = py::attr<"value">(element); py::is_str(text)) out.push_back(py::source_text(text));
  }
}

bool is_all(py::Handle target) {
  return kind_of(target) == Kind::Name && py::source_text(py::attr<"id">(target)) == "__all__";
}

ModuleImports module_imports(py::Handle tree) {
  ModuleImports m;
  auto visit = [&](py::Handle stmt, Kind kind, Placement at) {
    switch (kind) {
      case Kind::Import:
      case Kind::ImportFrom: {
        const ImportStatement s = read_import(stmt, kind);
        if (at.conditional) {
          if (s.from) {
            add_once(m.conditional, std::string(static_cast<std::size_t>(std::max(0LL, s.level)), '.') +
                                        s.module.value_or(""));
          } else {
            for (const Alias& alias : s.aliases) add_once(m.conditional, alias.name);
          }
        }
        if (s.is_future()) return;
        for (const Alias& alias : s.aliases) {
          if (alias.asname) {
            add_once(m.bound, *alias.asname);
          } else if (s.from) {
            if (alias.name != "*") add_once(m.bound, alias.name);
          } else {
            add_once(m.bound, alias.name.substr(0, alias.name.find('.')));
          }
        }
        return;
      }
      case Kind::Assign: {
        py::Ref targets = py::attr<"targets">(stmt);
        if (!py::is_list(targets)) return;
        for (py::Handle target : py::items(targets)) {
          if (is_all(target)) {
            m.defines_all = true;
            add_strings(py::attr<"value">(stmt), m.exported);
            return;
          }
        }
        return;
      }
      case Kind::AugAssign:
      case Kind::AnnAssign: {
        if (!is_all(py::attr<"target">(stmt))) return;
        py::Ref value = py::attr<"value">(stmt);
        if (value.is_none()) return;
        m.defines_all = m.defines_all || kind == Kind::AnnAssign;
        add_strings(value, m.exported);
        return;
      }
      case Kind::Expr: {
        // __all__.extend([...]) and __all__.append("name")
        py::Ref call = py::attr<"value">(stmt);
        if (kind_of(call) != Kind::Call) return;
        const std::string callee = common::dotted_name(py::attr<"func">(call));
        if (callee != "__all__.extend" && callee != "__all__.append") return;
        py::Ref args = py::attr<"args">(call);
        if (!py::is_list(args) || PyList_GET_SIZE(args.get()) != 1) return;
        py::Handle arg = PyList_GET_ITEM(args.get(), 0);
        if (callee == "__all__.extend") {
          add_strings(arg, m.exported);
        } else if (kind_of(arg) == Kind::Constant) {
          if (py::Ref text = py::attr<"value">(arg); py::is_str(text)) m.exported.push_back(py::source_text(text));
        }
        return;
      }
      default:
        return;
    }
  };
  for_each_module_statement(py::attr<"body">(tree), Placement{}, visit);
  return m;
}

bool is_package_init(const Location& at, std::string_view file_path) {
  if (!at.parts.empty()) return at.parts.back() == "__init__.py";
  const Components c = components(file_path);
  return !c.parts.empty() && c.parts.back() == "__init__.py";
}

// ---------------------------------------------------------------- names a package passes on

// A module that holds the name, with its parsed text.
struct Source {
  std::string module;
  py::Handle tree;
};

// Whether `from <module> import *` binds the name: it is in the module's
// __all__, or public when there is none.
bool star_binds(py::Handle tree, std::string_view name) {
  const ModuleImports m = module_imports(tree);
  return m.defines_all ? holds(m.exported, name) : !name.starts_with('_');
}

// The name or attribute chain assigned ends in `name` (`f = mod.f`).
bool names_the_same(py::Handle value, std::string_view name) {
  const Kind kind = kind_of(value);
  if (kind == Kind::Name) return py::source_text(py::attr<"id">(value)) == name;
  if (kind == Kind::Attribute) return py::source_text(py::attr<"attr">(value)) == name;
  return false;
}

bool assigns_to(py::Handle stmt, std::string_view name) {
  py::Ref targets = py::attr<"targets">(stmt);
  if (!py::is_list(targets)) return false;
  for (py::Handle target : py::items(targets)) {
    if (kind_of(target) == Kind::Name && py::source_text(py::attr<"id">(target)) == name) return true;
  }
  return false;
}

// Whether, once the module-level statements of package `package` (its
// __init__.py parsed as `tree`) have run, `name` holds the object of one of
// `sources`: the last statement that binds the name decides.
bool package_binds(py::Handle tree, const std::string& package, std::string_view name,
                   const std::vector<Source>& sources) {
  bool bound = false;
  auto visit = [&](py::Handle stmt, Kind kind, Placement at) {
    if (at.type_checking) return;
    switch (kind) {
      case Kind::Assign:
        if (assigns_to(stmt, name)) bound = names_the_same(py::attr<"value">(stmt), name);
        return;
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef:
      case Kind::ClassDef:
        if (py::source_text(py::attr<"name">(stmt)) == name) bound = false;
        return;
      case Kind::Import:
        for (const Alias& alias : read_import(stmt, kind).aliases) {
          if (alias.asname.value_or(alias.name.substr(0, alias.name.find('.'))) == name) bound = false;
        }
        return;
      case Kind::ImportFrom: {
        const ImportStatement s = read_import(stmt, kind);
        const std::optional<std::string> module = resolve_module(s.module, s.level, package);
        auto source = std::find_if(sources.begin(), sources.end(),
                                   [&](const Source& x) { return module && x.module == *module; });
        const bool from_source = source != sources.end();
        for (const Alias& alias : s.aliases) {
          if (alias.name == "*") {
            // A star import of another module may or may not bind it.
            if (from_source && star_binds(source->tree, name)) bound = true;
          } else if (alias.asname.value_or(alias.name) == name) {
            bound = from_source && alias.name == name;
          }
        }
        return;
      }
      default:
        return;
    }
  };
  for_each_module_statement(py::attr<"body">(tree), Placement{}, visit);
  return bound;
}

}  // namespace

std::vector<std::string> packages_exporting(const ModuleLocation& at, std::string_view name, py::Handle tree) {
  std::vector<std::string> packages;
  if (at.module.empty() || !tree) return packages;
  const std::vector<std::string_view> parts = split_dots(at.module);
  std::vector<py::Ref> trees;  // keeps the sources' trees alive
  std::vector<Source> sources{{at.module, tree}};
  for (std::size_t k = parts.size() - 1; k >= 1; --k) {
    const std::vector<std::string_view> head(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(k));
    std::string init = at.root;
    for (std::string_view part : head) init = join(init, part);
    py::Ref package_tree = parse_file(join(init, "__init__.py"));
    if (!package_tree) continue;
    std::string package = join_parts(head, ".");
    if (!package_binds(package_tree, package, name, sources)) continue;
    packages.push_back(package);
    sources.push_back({std::move(package), package_tree});
    trees.push_back(std::move(package_tree));
  }
  return packages;
}

long long ImportFacts::quality_score() const {
  return std::max(0LL, 100 - 10 * static_cast<long long>(circular.size()) - 5 * static_cast<long long>(unused.size()));
}

ImportFacts import_facts(std::string_view file_path, py::Handle tree) {
  // The walk and the parses of imported modules make no cycles.
  py::GcPause pause;
  ImportFacts facts;
  const Location at = locate(file_path);
  ModuleImports imports = module_imports(tree);
  facts.conditional = std::move(imports.conditional);

  UseWalk uses;
  uses.visit(tree);
  facts.dynamic = std::move(uses.dynamic);

  // A package's __init__.py imports to export: nothing there counts as unused.
  if (!is_package_init(at, file_path)) {
    for (std::string& name : imports.bound) {
      if (!uses.loaded.contains(name) && !holds(imports.exported, name)) facts.unused.push_back(std::move(name));
    }
  }
  facts.circular = circular_imports(at, tree);
  return facts;
}

}  // namespace ovra::project
