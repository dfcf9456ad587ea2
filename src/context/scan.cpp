// One walk over a method body (or a module's top level): the calls in source
// order, the names bound to their results, subscripts, comparisons,
// constants, raises with their guards, and the method's local names.
#include <cmath>
#include <string>

#include "common/naming.hpp"
#include "common/rules.hpp"
#include "context/parts.hpp"

namespace ovra::context {

namespace {

using namespace ovra::rules;

// Calls whose first argument they iterate over, and the one that sorts it.
constexpr auto kIterates = words<CallWord>(is("list", "tuple"), ends(".join"));
// In Scanner::call, these mark a call's first argument, so a call nested there carries the sorted
// or iterated flag.
constexpr auto kSorts = words<CallWord>(is("sorted"));

// A field of a node type, and whether it may hold a statement list (walked
// by the statement walk, not here).
struct Field {
  // The field name is kept as a Python string, so each lookup needs no conversion.
  py::Ref name;
  bool statements = false;
};

// The fields of a node type worth descending into: all but the expression
// context, type comments and decorators.
class Fields {
 public:
  // Empty for an object that is not a node.
  const std::vector<Field>* of(py::Handle node) {
    // Fields are computed once per AST node type and cached under the type's address.
    PyTypeObject* type = Py_TYPE(node.get());
    if (auto it = cache_.find(type); it != cache_.end()) return it->second ? &*it->second : nullptr;
    py::Ref fields = py::opt_attr<"_fields">(reinterpret_cast<PyObject*>(type));
    if (PyErr_Occurred()) py::raise();
    // The entry is created before the tuple check, so a type without `_fields` is cached as empty
    // and is not looked up again.
    std::optional<std::vector<Field>>& entry = cache_[type];
    if (!fields || !PyTuple_Check(fields.get())) return nullptr;
    entry.emplace();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) {
      PyObject* name = PyTuple_GET_ITEM(fields.get(), i);
      if (!PyUnicode_Check(name)) continue;
      const std::string_view n = py::utf8(name);
      if (n == "ctx" || n == "type_comment" || n == "decorator_list") continue;
      // Statement-list fields are flagged so that children() skips them; the statement walk
      // reaches those statements, and scanning them here too would record their calls twice.
      const bool statements = n == "body" || n == "orelse" || n == "finalbody" || n == "handlers" || n == "cases";
      entry->push_back({py::Ref::borrow(name), statements});
    }
    return &*entry;
  }

 private:
  std::unordered_map<PyTypeObject*, std::optional<std::vector<Field>>> cache_;
};

// These field values cannot hold nodes (e.g. a Name's id or a Constant's value), so expression()
// stops at them without a type lookup.
bool is_primitive(py::Handle o) {
  PyObject* p = o.get();
  return p == Py_None || PyUnicode_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyBytes_Check(p) ||
         PyTuple_Check(p) || p == Py_Ellipsis || PyComplex_Check(p) || PyFrozenSet_Check(p);
}

std::string id_of(py::Handle name_node) { return std::string(py::utf8(py::attr<"id">(name_node))); }

// Names a target binds: a name, or the names in a tuple, list or starred target.
template <class Add>
void target_names(py::Handle target, Add&& add) {
  // DepthGuard bounds the recursion through deeply nested targets.
  py::DepthGuard guard;
  switch (kind_of(target)) {
    case Kind::Name:
      add(id_of(target));
      break;
    case Kind::Tuple:
    case Kind::List: {
      py::Ref elts = py::attr<"elts">(target);
      if (py::is_list(elts)) {
        // A nested target such as `a, (b, *c)` yields a, b and c.
        for (py::Handle e : py::items(elts)) target_names(e, add);
      }
      break;
    }
    case Kind::Starred:
      target_names(py::attr<"value">(target), add);
      break;
    // Attribute and subscript targets bind no local name.
    default:
      break;
  }
}

// Only the last statement is checked: `if x: log(); return` terminates, while an empty body or one
// ending in a call does not.
bool terminates(py::Handle body) {
  if (!py::is_list(body)) return false;
  py::List list = py::List::borrow_list(body);
  if (list.size() == 0) return false;
  switch (kind_of(list[list.size() - 1])) {
    case Kind::Return:
    case Kind::Raise:
    case Kind::Continue:
    case Kind::Break:
      return true;
    default:
      return false;
  }
}

// This returns the statement list of the enclosing node that a chain entry points into.
py::Ref block_list(const common::Enclosing& e) {
  switch (e.block) {
    case common::Block::body:
      return py::attr<"body">(e.node);
    case common::Block::orelse:
      return py::attr<"orelse">(e.node);
    case common::Block::finalbody:
      return py::attr<"finalbody">(e.node);
    case common::Block::handlers:
      return py::attr<"handlers">(e.node);
    case common::Block::cases:
      return py::attr<"cases">(e.node);
  }
  return {};
}

class Scanner {
 public:
  // `constants` decides whether Constant nodes are collected: a method scan collects them, a
  // module scan does not.
  Scanner(Facts& facts, std::unordered_set<std::string>& locals, bool constants)
      : facts_(facts), locals_(locals), constants_(constants) {}

  void expression(py::Handle node) {
    // Null and primitive values end the recursion at once.
    if (!node || is_primitive(node)) return;
    py::DepthGuard guard;
    const Kind kind = kind_of(node);
    switch (kind) {
      case Kind::Name:
      // Lambda bodies are not descended into, so calls inside a lambda produce no events.
      case Kind::Lambda:
        return;
      case Kind::Constant:
        if (constants_) facts_.constants.push_back(py::Ref::borrow(node));
        return;
      case Kind::UnaryOp:
        // A negative literal such as -1 is recorded as one constant, and its operand is not
        // recorded on its own.
        if (constant_value(node)) {
          if (constants_) facts_.constants.push_back(py::Ref::borrow(node));
          return;
        }
        break;
      // Only the formatted parts of an f-string are scanned, so its literal pieces are never
      // recorded as constants.
      case Kind::JoinedStr: {
        py::Ref values = py::attr<"values">(node);
        if (!py::is_list(values)) return;
        for (py::Handle v : py::items(values)) {
          if (kind_of(v) == Kind::FormattedValue) expression(py::attr<"value">(v));
        }
        return;
      }
      // call() visits the children itself, after reading its flags.
      case Kind::Call:
        call(node);
        return;
      // Subscripts and comparisons are recorded and then descended into through the `break`.
      case Kind::Subscript:
        facts_.subscripts.push_back(py::Ref::borrow(node));
        break;
      case Kind::Compare:
        facts_.compares.push_back(py::Ref::borrow(node));
        break;
      case Kind::NamedExpr:
        target_names(py::attr<"target">(node), [&](std::string n) { locals_.insert(std::move(n)); });
        break;
      case Kind::ListComp:
      case Kind::SetComp:
      case Kind::DictComp:
      case Kind::GeneratorExp: {
        py::Ref generators = py::attr<"generators">(node);
        if (py::is_list(generators)) {
          for (py::Handle g : py::items(generators)) {
            target_names(py::attr<"target">(g), [&](std::string n) { locals_.insert(std::move(n)); });
            // A comprehension's iterable is marked before children() visits it, so a call there
            // carries `iterated`.
            iterated_.insert(py::attr<"iter">(g).get());
          }
        }
        break;
      }
      // Match patterns arrive as Other kinds, so their capture names are told apart by the node's
      // type name.
      case Kind::Other: {
        // Capture names of match patterns.
        const std::string_view type = py::type_name(node);
        if (type == "MatchAs" || type == "MatchStar") {
          if (py::Ref name = py::attr<"name">(node); py::is_str(name)) locals_.insert(std::string(py::utf8(name)));
        } else if (type == "MatchMapping") {
          if (py::Ref rest = py::attr<"rest">(node); py::is_str(rest)) locals_.insert(std::string(py::utf8(rest)));
        }
        break;
      }
      default:
        break;
    }
    // Every case that breaks instead of returning descends into the node's fields here.
    children(node);
  }

  void children(py::Handle node) {
    const std::vector<Field>* fields = fields_.of(node);
    if (!fields) return;
    for (const Field& field : *fields) {
      py::Ref value = py::Ref::checked(PyObject_GetAttr(node.get(), field.name.get()));
      if (py::is_list(value)) {
        // Statement lists are left to the statement walk.
        if (field.statements) continue;
        for (py::Handle item : py::items(value)) expression(item);
      } else {
        expression(value);
      }
    }
  }

  void mark_iterated(py::Handle node) { iterated_.insert(node.get()); }
  void mark_raised(py::Handle node) { raised_.insert(node.get()); }

 private:
  void call(py::Handle node) {
    Event e{Event::Type::call, py::Ref::borrow(node)};
    e.callee = common::dotted_name(py::attr<"func">(node));
    e.line = line_of(node);
    // The flags come from sets that enclosing nodes filled before their children were visited; for
    // example, in `sorted(f())`, sorted marks f() before call() reaches it.
    e.sorted_arg = sorted_args_.contains(node.get());
    e.iterated = iterated_.contains(node.get());
    e.raised = raised_.contains(node.get());
    py::Ref args = py::attr<"args">(node);
    if (py::is_list(args) && py::List::borrow_list(args).size() > 0) {
      py::Handle first = py::List::borrow_list(args)[0];
      if (kSorts.any(e.callee)) sorted_args_.insert(first.get());
      if (kIterates.any(e.callee)) iterated_.insert(first.get());
    }
    // In the order calls run: what a call's callee and arguments call comes first.
    children(node);
    facts_.events.push_back(std::move(e));
  }

  Facts& facts_;
  std::unordered_set<std::string>& locals_;
  bool constants_;
  Fields fields_;
  std::unordered_set<PyObject*> sorted_args_, iterated_, raised_;
};

// The statements of one list, with the positions of the `if`s whose body
// always ends in return, raise, continue or break.
struct ListFacts {
  // This maps each statement's address to its index in the list.
  std::unordered_map<PyObject*, std::size_t> positions;  // of each statement
  std::size_t size = 0;
  // The pairs give each terminating if's index and its test, in list order.
  std::vector<std::pair<std::size_t, py::Ref>> terminating_ifs;
};

// Earlier sibling clauses a raise lists before the rest is cut.
constexpr std::size_t kSiblingGuards = 16;

// Feeds each statement to a Scanner and records what the statement walk alone can tell: local
// names, bind and unbind events, imports and raise sites with their guards. `method_` is null for
// a module scan, and no imports are recorded then.
class MethodWalk {
 public:
  MethodWalk(MethodScope* method, const ModuleScope* module, Facts& facts, std::unordered_set<std::string>& locals,
             bool constants)
      : method_(method), module_(module), facts_(facts), locals_(locals), scan_(facts, locals, constants) {}

  void statement(py::Handle node, Kind kind, std::span<const common::Enclosing> chain, py::Handle top) {
    switch (kind) {
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef:
      case Kind::ClassDef:
        // A nested def or class only makes its name local; its decorators, defaults and bases are
        // not scanned here.
        locals_.insert(std::string(py::utf8(py::attr<"name">(node))));
        return;
      case Kind::Import:
      case Kind::ImportFrom:
        if (method_) add_imports(node, kind, *module_, method_->local_imports);
        return;
      case Kind::Global:
      case Kind::Nonlocal: {
        py::Ref names = py::attr<"names">(node);
        if (py::is_list(names)) {
          for (py::Handle n : py::items(names)) {
            // Global and nonlocal names are only collected here; finish() removes them from locals
            // once the walk is over, so a later assignment cannot leave them local.
            if (py::is_str(n)) globals_.insert(std::string(py::utf8(n)));
          }
        }
        return;
      }
      case Kind::Raise:
      case Kind::Assert:
        // An assert is a raise site too. A raise's exception is marked before children() runs, so
        // its call event is flagged as raised.
        raise_site(node, kind, chain, top);
        if (kind == Kind::Raise) scan_.mark_raised(py::attr<"exc">(node));
        scan_.children(node);
        return;
      case Kind::Assign: {
        py::Ref targets = py::attr<"targets">(node);
        // Children are scanned first, so calls in the value come before the unbind and bind
        // events. Every target name is unbound, but only a single plain name is bound: `x =
        // make()` binds x to make, while `a, b = f()` binds nothing.
        scan_.children(node);
        if (!py::is_list(targets)) return;
        py::List list = py::List::borrow_list(targets);
        for (py::Handle t : py::items(list)) target_names(t, [&](std::string n) { unbind(std::move(n)); });
        if (list.size() == 1 && kind_of(list[0]) == Kind::Name) bind(id_of(list[0]), py::attr<"value">(node));
        return;
      }
      case Kind::AnnAssign:
      case Kind::AugAssign:
        scan_.children(node);
        // An annotated or augmented assignment unbinds its target and never binds it, even to a
        // call.
        target_names(py::attr<"target">(node), [&](std::string n) { unbind(std::move(n)); });
        return;
      case Kind::For:
      case Kind::AsyncFor:
        // The iterable is marked before it is scanned, so a call there carries `iterated`.
        scan_.mark_iterated(py::attr<"iter">(node));
        scan_.children(node);
        target_names(py::attr<"target">(node), [&](std::string n) { unbind(std::move(n)); });
        return;
      case Kind::With:
      case Kind::AsyncWith: {
        scan_.children(node);
        py::Ref items = py::attr<"items">(node);
        if (!py::is_list(items)) return;
        for (py::Handle item : py::items(items)) {
          py::Ref vars = py::attr<"optional_vars">(item);
          if (!vars || vars.is_none()) continue;
          target_names(vars, [&](std::string n) { unbind(std::move(n)); });
          // For example, `with open(p) as f` binds f to the open call.
          if (kind_of(vars) == Kind::Name) bind(id_of(vars), py::attr<"context_expr">(item));
        }
        return;
      }
      case Kind::Try:
      case Kind::TryStar: {
        py::Ref handlers = py::attr<"handlers">(node);
        if (!py::is_list(handlers)) return;
        for (py::Handle h : py::items(handlers)) {
          // Only the handlers' `as` names are taken here; the statements inside are reached by the
          // statement walk.
          if (py::Ref name = py::attr<"name">(h); py::is_str(name)) locals_.insert(std::string(py::utf8(name)));
        }
        return;
      }
      case Kind::Match: {
        // Patterns go through expression(), which picks up their capture names.
        scan_.expression(py::attr<"subject">(node));
        py::Ref cases = py::attr<"cases">(node);
        if (!py::is_list(cases)) return;
        for (py::Handle c : py::items(cases)) {
          scan_.expression(py::attr<"pattern">(c));
          scan_.expression(py::attr<"guard">(c));
        }
        return;
      }
      default:
        scan_.children(node);
        return;
    }
  }

  // This must run after the last statement, since a `global` may follow an assignment to the same
  // name.
  void finish() {
    for (const std::string& g : globals_) locals_.erase(g);
  }

 private:
  // The unbind event lets resolved_calls forget what the name held before.
  void unbind(std::string name) {
    locals_.insert(name);
    Event e{Event::Type::unbind};
    e.name = std::move(name);
    facts_.events.push_back(std::move(e));
  }

  // A local bound to a call's result (awaited or not).
  void bind(std::string name, py::Ref value) {
    // `x = await f()` is bound to the call just like `x = f()`.
    if (kind_of(value) == Kind::Await) value = py::attr<"value">(value);
    if (kind_of(value) != Kind::Call) return;
    Event e{Event::Type::bind, value};
    e.callee = common::dotted_name(py::attr<"func">(value));
    e.name = std::move(name);
    facts_.events.push_back(std::move(e));
  }

  const ListFacts& list_facts(py::Handle list) {
    // The facts of each list are computed once, keyed by the list's address.
    auto [it, inserted] = lists_.try_emplace(list.get());
    if (!inserted) return it->second;
    ListFacts& f = it->second;
    if (!py::is_list(list)) return f;
    for (py::Handle stmt : py::items(list)) {
      // try_emplace keeps a statement's first index.
      f.positions.try_emplace(stmt.get(), f.size);
      if (kind_of(stmt) == Kind::If && terminates(py::attr<"body">(stmt))) {
        f.terminating_ifs.emplace_back(f.size, py::attr<"test">(stmt));
      }
      ++f.size;
    }
    return f;
  }

  void raise_site(py::Handle node, Kind kind, std::span<const common::Enclosing> chain, py::Handle top) {
    RaiseSite site{py::Ref::borrow(node), kind, line_of(node)};
    std::vector<py::Ref> keep;  // the lists read, alive while their facts are used
    // Level 0 is the top list; each further level is the block of one enclosing statement, from
    // the outermost inward.
    for (std::size_t level = 0; level <= chain.size(); ++level) {
      // Handler and case lists hold clauses, not statements, so they have no sibling ifs to list.
      const bool statement_block = level == 0 || (chain[level - 1].block != common::Block::handlers &&
                                                  chain[level - 1].block != common::Block::cases);
      if (statement_block) {
        py::Ref list = level == 0 ? py::Ref::borrow(top) : block_list(chain[level - 1]);
        keep.push_back(list);
        const ListFacts& f = list_facts(list);
        PyObject* element = level < chain.size() ? chain[level].node.get() : node.get();
        const auto found = f.positions.find(element);
        // An element not found in the list counts as lying after all of the list's terminating
        // ifs.
        const std::size_t index = found == f.positions.end() ? f.size : found->second;
        // Only the first earlier clauses are listed: the rest would make the
        // guards of a long run of clauses grow with the square of its length.
        for (const auto& [at, test] : f.terminating_ifs) {
          // The ifs are in list order, so the first one at or after the element ends the scan.
          if (at >= index) break;
          // The cut counts every guard already listed, including those from outer levels; for
          // example, 20 earlier ifs at one level give 16 guards and set guard_cut.
          if (site.guard.size() >= kSiblingGuards) {
            site.guard_cut = true;
            break;
          }
          // `false`: reaching the raise requires this earlier if's test to have failed.
          site.guard.emplace_back(test, false);
        }
      }
      if (level == chain.size()) break;
      const common::Enclosing& e = chain[level];
      if (e.kind == Kind::If || e.kind == Kind::While) {
        // `if a: raise E` adds (a, true); a raise in the else branch adds (a, false).
        site.guard.emplace_back(py::attr<"test">(e.node), e.block == common::Block::body);
      } else if ((e.kind == Kind::Try || e.kind == Kind::TryStar) && e.block == common::Block::body) {
        site.tries.push_back(py::Ref::borrow(e.node));
      } else if (e.kind == Kind::ExceptHandler) {
        site.handlers.push_back(py::Ref::borrow(e.node));
      }
    }
    // The lists read stay referenced for the whole walk, because lists_ is keyed by their
    // addresses.
    lists_keep_.insert(lists_keep_.end(), keep.begin(), keep.end());
    facts_.raises.push_back(std::move(site));
  }

  MethodScope* method_;
  const ModuleScope* module_;
  Facts& facts_;
  std::unordered_set<std::string>& locals_;
  Scanner scan_;
  std::unordered_set<std::string> globals_;
  std::unordered_map<PyObject*, ListFacts> lists_;
  std::vector<py::Ref> lists_keep_;
};

bool is_main_guard(py::Handle if_node) {
  const std::string test = unparse(py::attr<"test">(if_node));
  // The unparsed test is compared as text, so only these two spellings of the main check are
  // recognised.
  return test == "__name__ == '__main__'" || test == "'__main__' == __name__";
}

// Module statements under the body of a main guard are skipped, class bodies are scanned as their
// own blocks with that body as the top list, and function bodies are left out.
void scan_module_block(py::Handle statements, MethodWalk& walk, std::unordered_map<PyObject*, bool>& guards) {
  common::for_each_statement(statements, [&](py::Handle node, Kind kind, std::span<const common::Enclosing> chain) {
    for (const common::Enclosing& e : chain) {
      if (e.kind != Kind::If || e.block != common::Block::body) continue;
      auto [it, inserted] = guards.try_emplace(e.node.get(), false);
      // Each if is classified once and cached by its address.
      if (inserted) it->second = is_main_guard(e.node);
      // This skips only the current statement; the walk goes on with the next one.
      if (it->second) return;
    }
    if (kind == Kind::ClassDef) {
      scan_module_block(py::attr<"body">(node), walk, guards);
    } else if (kind != Kind::FunctionDef && kind != Kind::AsyncFunctionDef) {
      walk.statement(node, kind, chain, statements);
    }
  });
}

}  // namespace

// Scans one method body in source order into Facts, adding its local names and local imports to
// the MethodScope as it goes.
Facts scan_method(MethodScope& m) {
  Facts facts;
  MethodWalk walk(&m, m.module, facts, m.locals, true);
  py::Ref body = py::attr<"body">(m.node);
  py::Ref docstring;
  if (py::is_list(body) && py::List::borrow_list(body).size() > 0) {
    py::Handle first = py::List::borrow_list(body)[0];
    if (kind_of(first) == Kind::Expr) {
      py::Ref value = py::attr<"value">(first);
      // A leading string statement is the docstring; it is skipped so that it is not recorded as a
      // constant.
      if (kind_of(value) == Kind::Constant && py::is_str(py::attr<"value">(value))) docstring = py::Ref::borrow(first);
    }
  }
  common::for_each_statement(body, [&](py::Handle node, Kind kind, std::span<const common::Enclosing> chain) {
    if (docstring && node.is(docstring)) return;
    walk.statement(node, kind, chain, body);
  });
  walk.finish();
  return facts;
}

// The module scan collects no constants and no imports; the local names it finds go into a set
// that is thrown away.
Facts scan_module(py::Handle module_body) {
  Facts facts;
  std::unordered_set<std::string> names;
  MethodWalk walk(nullptr, nullptr, facts, names, false);
  std::unordered_map<PyObject*, bool> guards;
  scan_module_block(module_body, walk, guards);
  return facts;
}

// This accepts None, str, int and float constants (bool too, as a Python int). A unary minus
// applies only to an int or float literal, so `-3` gives -3, while `+3`, `-x` and `-True` give
// nothing.
py::Ref constant_value(py::Handle node) {
  const Kind kind = kind_of(node);
  if (kind == Kind::Constant) {
    py::Ref v = py::attr<"value">(node);
    PyObject* p = v.get();
    if (p == Py_None || PyUnicode_Check(p) || PyLong_Check(p) || PyFloat_Check(p)) return v;
    return {};
  }
  if (kind != Kind::UnaryOp || kind_of(py::attr<"op">(node)) != Kind::Other ||
      py::type_name(py::attr<"op">(node)) != "USub") {
    return {};
  }
  py::Ref operand = py::attr<"operand">(node);
  if (kind_of(operand) != Kind::Constant) return {};
  py::Ref v = py::attr<"value">(operand);
  if (PyBool_Check(v.get()) || !(PyLong_Check(v.get()) || PyFloat_Check(v.get()))) return {};
  return py::Ref::checked(PyNumber_Negative(v.get()));
}

std::string unparse(py::Handle node) {
  // The ast module is imported through the interpreter on each call; a result that is not a str
  // gives an empty string.
  py::Ref ast = py::Ref::checked(PyImport_ImportModule("ast"));
  py::Ref unparse = py::attr<"unparse">(ast);
  py::Ref text = py::Ref::checked(PyObject_CallOneArg(unparse.get(), node.get()));
  return py::is_str(text) ? py::source_text(text) : std::string();
}

namespace {

// An int position attribute of a node; 0 when the node has none.
template <py::Name N>
long long position(py::Handle node) {
  py::Ref value = py::opt_attr<N>(node);
  // A missing or non-int attribute gives 0, but a pending Python error is raised instead.
  if (!value || !PyLong_Check(value.get())) {
    if (PyErr_Occurred()) py::raise();
    return 0;
  }
  const long long v = PyLong_AsLongLong(value.get());
  if (v == -1 && PyErr_Occurred()) py::raise();
  return v;
}

}  // namespace

long long line_of(py::Handle node) { return position<"lineno">(node); }
long long column_of(py::Handle node) { return position<"col_offset">(node); }

// Walks the events in order, keeping a map from each local name to the resolved name of the call
// bound to it, so that a call on that local is named after the call: `p = Path(s)` followed by
// `p.read_text()` gives "pathlib.Path.read_text". Each ResolvedCall points into facts.events, so
// it is valid only while facts lives.
std::vector<ResolvedCall> resolved_calls(
    const Facts& facts, const std::function<std::optional<std::string>(std::string_view)>& resolve_chain) {
  std::vector<ResolvedCall> calls;
  std::unordered_map<std::string, std::string> typed;  // local name → the call it holds
  auto name_of = [&](std::string_view callee, bool& through_local) -> std::string {
    through_local = false;
    // A callee containing "unknown" anywhere gets an empty name.
    if (callee.find("unknown") != std::string_view::npos) return {};
    const std::size_t dot = callee.find('.');
    if (auto it = typed.find(std::string(callee.substr(0, dot))); it != typed.end()) {
      through_local = true;
      // A call of the local itself, `x()`, gets an empty name but is still marked as going through
      // a local.
      return dot == std::string_view::npos ? std::string() : it->second + std::string(callee.substr(dot));
    }
    // Any other callee is resolved through resolve_chain, giving an empty name when that fails.
    return resolve_chain(callee).value_or(std::string());
  };
  // A method called on a call's result, `Path(p).read_text()`, is named after
  // that call: "pathlib.Path.read_text".
  std::function<std::string(py::Handle, bool&)> call_name = [&](py::Handle call, bool& through) -> std::string {
    py::DepthGuard guard;
    py::Ref func = py::attr<"func">(call);
    std::string attributes;
    // The attribute chain is stripped off, e.g. `Path(p).read_text` leaves ".read_text" and the
    // inner call.
    while (kind_of(func) == Kind::Attribute) {
      attributes.insert(0, "." + std::string(py::utf8(py::attr<"attr">(func))));
      func = py::attr<"value">(func);
    }
    // When no call lies at the base, the call's own dotted name is resolved instead.
    if (kind_of(func) != Kind::Call) return name_of(common::dotted_name(py::attr<"func">(call)), through);
    std::string inner = call_name(func, through);
    // The name derives from another call's result, so it is marked like a call through a local.
    through = true;
    return inner.empty() || attributes.empty() ? std::string() : inner + attributes;
  };
  for (const Event& e : facts.events) {
    bool through_local = false;
    switch (e.type) {
      case Event::Type::call: {
        std::string name =
            e.callee.starts_with("unknown.") ? call_name(e.node, through_local) : name_of(e.callee, through_local);
        calls.push_back({&e, std::move(name), through_local});
        break;
      }
      case Event::Type::bind: {
        std::string name =
            e.callee.starts_with("unknown.") ? call_name(e.node, through_local) : name_of(e.callee, through_local);
        // Binding a call that cannot be resolved forgets any earlier name held by that local.
        if (name.empty()) {
          typed.erase(e.name);
        } else {
          typed[e.name] = std::move(name);
        }
        break;
      }
      case Event::Type::unbind:
        // Any other rebinding drops what the name held.
        typed.erase(e.name);
        break;
    }
  }
  return calls;
}

}  // namespace ovra::context
