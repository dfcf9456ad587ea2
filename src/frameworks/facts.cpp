/*
 * Gathers, once per function, the facts that framework sections read. Construction walks the body
 * into `BlockStatement`s and top-level callees, and types the decorators against the module's
 * bindings when those bindings import route names. `walk_block` keeps Return, Expr, Assign, Raise
 * and Try statements and descends into the `body` and `orelse` of if, for, while and try.
 * Parameters and their annotation texts are read lazily and cached: `annotation_text` needs
 * `parameters()` first, and it prints common annotation shapes natively before falling back to
 * Python's `ast.unparse`.
 */
#include "frameworks/facts.hpp"

#include "common/naming.hpp"

namespace ovra::frameworks {

namespace {

// The callee of a Call value, or nothing.
std::optional<std::string> callee_of(py::Handle value) {
  if (kind_of(value) != Kind::Call) return std::nullopt;
  return common::dotted_name(py::attr<"func">(value));
}

// Walks `statements` into `out`. For the top level, `callees` (else null)
// receives the callee of each statement whose `value` is a Call.
void walk_block(py::Handle statements, std::vector<BlockStatement>& out, std::vector<std::string>* callees) {
  py::DepthGuard guard;
  // A missing or non-list `orelse` or `body` simply contributes nothing.
  if (!py::is_list(statements)) return;
  for (py::Handle stmt : py::items(statements)) {
    const Kind kind = kind_of(stmt);
    switch (kind) {
      case Kind::Return:
      case Kind::Expr:
      case Kind::Assign:
      case Kind::Raise: {
        BlockStatement s;
        s.kind = kind;
        // A bare `raise` has a None `exc`, so its `value_kind` is not Call and its name stays
        // empty.
        s.value = kind == Kind::Raise ? py::attr<"exc">(stmt) : py::attr<"value">(stmt);
        s.value_kind = kind_of(s.value);
        if (s.value_kind == Kind::Call) {
          s.name = common::dotted_name(py::attr<"func">(s.value));
          // Callees are collected only at the top level, and a raise is excluded: `return f()`
          // adds "f", but `raise Error()` adds nothing.
          if (callees && kind != Kind::Raise) callees->push_back(s.name);
        } else if (s.value_kind == Kind::Attribute && (kind == Kind::Expr || kind == Kind::Assign)) {
          s.name = common::dotted_name(s.value);
        }
        out.push_back(std::move(s));
        break;
      }
      case Kind::Try: {
        BlockStatement s;
        s.kind = kind;
        py::Ref handlers = py::attr<"handlers">(stmt);
        s.has_handlers = py::is_list(handlers) && PyList_GET_SIZE(handlers.get()) > 0;
        out.push_back(std::move(s));
        // The Try record is pushed first, then its `body` and `orelse` are walked like an if.
        // `handlers` and `finalbody` are never walked.
        [[fallthrough]];
      }
      case Kind::If:
      case Kind::For:
      case Kind::While:
        // Nested walks pass null, so `top_level_callees` never holds a call from inside a branch
        // or loop.
        walk_block(py::attr<"body">(stmt), out, nullptr);
        walk_block(py::attr<"orelse">(stmt), out, nullptr);
        break;
      case Kind::AugAssign:
      case Kind::AnnAssign:
      case Kind::TypeAlias:
        // Call statements too, though not part of the walk.
        if (callees) {
          if (std::optional<std::string> callee = callee_of(py::attr<"value">(stmt)))
            callees->push_back(std::move(*callee));
        }
        break;
      default:
        break;
    }
  }
}

// A Name or a dotted chain of Attributes over a Name, as ast.unparse writes it.
bool dotted_source(py::Handle expr, std::string& out) {
  py::DepthGuard guard;
  const Kind kind = kind_of(expr);
  if (kind == Kind::Name) {
    py::Ref id = py::opt_attr<"id">(expr);
    if (!py::is_str(id)) return false;
    out += py::source_text(id);
    return true;
  }
  if (kind != Kind::Attribute) return false;
  py::Ref value = py::opt_attr<"value">(expr);
  py::Ref attr = py::opt_attr<"attr">(expr);
  if (!value || !py::is_str(attr) || !dotted_source(value, out)) return false;
  out += '.';
  out += py::source_text(attr);
  return true;
}

// ast.unparse's text for the common annotation shapes, written here without
// the call: names, dotted names, None, `...`, subscripts of a (dotted) name
// and `|` unions of these. False for any other shape, leaving `out` unfinished.
bool plain_source(py::Handle expr, std::string& out) {
  py::DepthGuard guard;
  switch (kind_of(expr)) {
    case Kind::Name:
    case Kind::Attribute:
      return dotted_source(expr, out);
    case Kind::Constant: {
      py::Ref value = py::opt_attr<"value">(expr);
      // Only None and Ellipsis are written here. Any other constant returns false and is left to
      // `ast.unparse`.
      if (value.is_none()) {
        out += "None";
      } else if (value.get() == Py_Ellipsis) {
        out += "...";
      } else {
        return false;
      }
      return true;
    }
    case Kind::Subscript: {
      py::Ref value = py::opt_attr<"value">(expr);
      py::Ref slice = py::opt_attr<"slice">(expr);
      if (!value || !slice || !dotted_source(value, out)) return false;
      out += '[';
      // For example, `Dict[str, int]` has a Tuple slice and is written "Dict[str, int]".
      if (kind_of(slice) == Kind::Tuple) {
        // The elements of a tuple slice are written without parentheses; a
        // single one would take a trailing comma.
        py::Ref elements = py::opt_attr<"elts">(slice);
        if (!py::is_list(elements) || PyList_GET_SIZE(elements.get()) < 2) return false;
        bool first = true;
        for (py::Handle element : py::items(elements)) {
          if (!first) out += ", ";
          first = false;
          if (!plain_source(element, out)) return false;
        }
      } else if (!plain_source(slice, out)) {
        return false;
      }
      out += ']';
      return true;
    }
    case Kind::BinOp: {
      // `a | b | c` nests on the left; a union on the right takes parentheses.
      py::Ref op = py::opt_attr<"op">(expr);
      py::Ref left = py::opt_attr<"left">(expr);
      py::Ref right = py::opt_attr<"right">(expr);
      // Anything but `|` is rejected. For example, `int | str | None` is BinOp(BinOp(int, str),
      // None), written "int | str" then " | None".
      if (!op || kind_of(op) != Kind::BitOr || !left || !right || kind_of(right) == Kind::BinOp) return false;
      if (!plain_source(left, out)) return false;
      out += " | ";
      return plain_source(right, out);
    }
    default:
      return false;
  }
}

}  // namespace

// Has no callee list, for callers such as class bodies.
std::vector<BlockStatement> block_statements(py::Handle statements) {
  std::vector<BlockStatement> out;
  walk_block(statements, out, nullptr);
  return out;
}

// The body is walked eagerly here. Decorators are typed only when `bindings` is non-null and it
// imports route names; otherwise `decorator_objects` stays empty.
FunctionFacts::FunctionFacts(py::Handle node_, std::string_view name_, bool is_async_,
                             std::vector<std::string> decorator_names_, const routes::ModuleBindings* bindings_)
    : node(node_),
      name(name_),
      is_async(is_async_),
      decorator_names(std::move(decorator_names_)),
      bindings(bindings_),
      body(py::attr<"body">(node_)),
      body_is_list(py::is_list(body)) {
  walk_block(body, block, &top_level_callees);
  if (bindings && bindings->imports_route_names()) type_decorators();
}

// Each decorator's lookup runs through `py::optional_step`, and an empty result counts as no route
// object.
void FunctionFacts::type_decorators() {
  py::Ref list = py::opt_attr<"decorator_list">(node);
  if (!py::is_list(list)) return;
  std::vector<std::optional<routes::ObjectType>> objects;
  bool any = false;
  for (py::Handle decorator : py::items(list)) {
    // `object.name(...)` or `object.name` with `object` a name the module bound.
    std::optional<routes::ObjectType> f = py::optional_step([&]() -> std::optional<routes::ObjectType> {
      // For example, `@app.get("/")` gives func `app.get`, its value is the Name `app`, and
      // `bindings->object_type("app")` decides its type.
      py::Ref target = kind_of(decorator) == Kind::Call ? py::attr<"func">(decorator) : py::Ref::borrow(decorator);
      if (kind_of(target) != Kind::Attribute) return std::nullopt;
      py::Ref object = py::attr<"value">(target);
      if (kind_of(object) != Kind::Name) return std::nullopt;
      py::Ref id = py::attr<"id">(object);
      if (!py::is_str(id)) return std::nullopt;
      return bindings->object_type(py::utf8(id));
    });
    any = any || f;
    objects.push_back(f);
  }
  // The result is stored only if some decorator is typed and the list lines up with
  // `decorator_names`. Otherwise `untyped_decorator_names` returns every name and `framework_of`
  // returns nothing for each.
  if (!any || objects.size() != decorator_names.size()) return;
  decorator_objects = std::move(objects);
  // The list is kept so that `declared_method` can reread decorator i later.
  decorator_list_ = std::move(list);
  for (std::size_t i = 0; i < decorator_names.size(); ++i) {
    if (!decorator_objects[i]) untyped_names_.push_back(decorator_names[i]);
  }
}

// A rule's fixed method wins. Otherwise decorator i is reread from the kept list, which exists
// only when some decorator was typed. The first declared method counts only if `known_verb`
// accepts it.
std::optional<std::string_view> FunctionFacts::declared_method(std::size_t i,
                                                               const routes::RouteDecorator& rule) const {
  if (!rule.method.empty()) return rule.method;
  if (!py::is_list(decorator_list_) || i >= static_cast<std::size_t>(PyList_GET_SIZE(decorator_list_.get()))) {
    return std::nullopt;
  }
  py::Handle decorator = PyList_GET_ITEM(decorator_list_.get(), static_cast<Py_ssize_t>(i));
  std::optional<std::vector<std::string>> methods =
      py::optional_step([&] { return routes::declared_methods(decorator, rule); });
  if (!methods || methods->empty()) return std::nullopt;
  return routes::known_verb(methods->front());
}

// Reads only the `args` list, so positional-only, keyword-only and star parameters are excluded.
// The read flag is set only after a successful read, so a failure in `require_str` propagates and
// the next call retries.
const std::optional<std::vector<Parameter>>& FunctionFacts::parameters() const {
  if (parameters_read_) return parameters_;
  py::Ref arguments = py::attr<"args">(node);
  py::Ref args = py::attr<"args">(arguments);
  if (py::is_list(args)) {
    std::vector<Parameter> list;
    for (py::Handle arg : py::items(args)) {
      Parameter p;
      p.name = std::string(py::utf8(py::require_str(py::attr<"arg">(arg), "parameter name")));
      p.annotation = py::attr<"annotation">(arg);
      list.push_back(std::move(p));
    }
    // Gives `annotation_text` one cache slot per parameter. When `args` is not a list, no slots
    // exist.
    annotation_texts_.resize(list.size());
    parameters_ = std::move(list);
  }
  parameters_read_ = true;
  return parameters_;
}

// Requires an earlier `parameters()` that produced a list. Without one, `at()` throws because the
// cache is empty, and an index past the last parameter throws as well.
std::string_view FunctionFacts::annotation_text(std::size_t parameter) const {
  std::optional<std::string>& text = annotation_texts_.at(parameter);
  if (!text) text = source_of((*parameters_)[parameter].annotation);
  return *text;
}

// The text declared in the if condition drops any partial output from a failed `plain_source`
// before the fallback imports `ast` and calls `unparse`.
std::string FunctionFacts::source_of(py::Handle expr) {
  if (std::string text; plain_source(expr, text)) return text;
  py::Ref ast = py::Ref::checked(PyImport_ImportModule("ast"));
  py::Ref unparse = py::attr<"unparse">(ast);
  py::Ref text = py::Ref::checked(PyObject_CallOneArg(unparse.get(), py::present(expr.get())));
  return py::source_text(py::require_str(std::move(text), "source text"));
}

}  // namespace ovra::frameworks
