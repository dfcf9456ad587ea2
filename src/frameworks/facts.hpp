// The facts about one function that the framework sections read, gathered
// once per function so that no section re-reads the node for them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frameworks/route_model.hpp"
#include "host/kinds.hpp"
#include "host/py.hpp"

namespace ovra::frameworks {

using routes::WebFramework;

// A statement met by the block walk: the statements of a body and, in place,
// those of the `body` and then `orelse` of each if, for, while and try
// (not handlers, `finalbody`, with blocks or nested definitions).
struct BlockStatement {
  Kind kind = Kind::Other;  // Return, Expr, Assign, Raise or Try; others are not kept
  py::Ref value;            // Return/Expr/Assign: `value`; Raise: `exc`; Try: empty
  Kind value_kind = Kind::Other;
  // The dotted name of the value's `func` for a Call; for Expr/Assign, the
  // dotted name of an Attribute value; empty otherwise.
  std::string name;
  bool has_handlers = false;  // a Try with a non-empty `handlers` list
};

// Walks a statement list (anything else gives nothing).
std::vector<BlockStatement> block_statements(py::Handle statements);

// Whether some Expr or Assign statement of the walk has a name (the callee of
// a Call value, or the dotted name of an Attribute value) that passes `test`.
template <class Test>
bool any_statement_name(std::span<const BlockStatement> block, Test&& test) {
  for (const BlockStatement& s : block) {
    if ((s.kind == Kind::Expr || s.kind == Kind::Assign) &&
        (s.value_kind == Kind::Call || s.value_kind == Kind::Attribute) && test(std::string_view(s.name))) {
      return true;
    }
  }
  return false;
}

// Calls `visit` with the callee of each Expr or Assign statement of the walk
// whose value is a Call, in walk order.
template <class Visit>
void for_each_statement_call(std::span<const BlockStatement> block, Visit&& visit) {
  for (const BlockStatement& s : block) {
    if ((s.kind == Kind::Expr || s.kind == Kind::Assign) && s.value_kind == Kind::Call) visit(s.name);
  }
}

// The flags of a section's state, indexed by a scoped enum whose last member is `count`.
template <class Enum>
class FlagSet {
 public:
  constexpr bool& operator[](Enum e) { return flags_[static_cast<std::size_t>(e)]; }
  constexpr bool operator[](Enum e) const { return flags_[static_cast<std::size_t>(e)]; }

 private:
  std::array<bool, static_cast<std::size_t>(Enum::count)> flags_{};
};

// A list of str, for the text lists of framework records.
template <class Texts>
py::List text_list(const Texts& texts) {
  py::List list = py::List::make();
  for (std::string_view t : texts) list.append_str(t);
  return list;
}

// An ordinary parameter (an element of the `args` list of the node's `args`).
struct Parameter {
  std::string name;    // `arg`
  py::Ref annotation;  // None when absent
};

class FunctionFacts {
 public:
  // `bindings`: the names the module has bound so far, or null.
  FunctionFacts(py::Handle node, std::string_view name, bool is_async, std::vector<std::string> decorator_names,
                const routes::ModuleBindings* bindings = nullptr);

  py::Handle node;
  std::string_view name;  // the function name
  bool is_async;
  std::vector<std::string> decorator_names;  // `name` of each decorator record, in order
  const routes::ModuleBindings* bindings;
  // Per decorator, the route object it is called on (`@app.get(...)` with
  // `app = Flask(...)` bound in the module), else nothing; empty when no
  // decorator is on a route object.
  std::vector<std::optional<routes::ObjectType>> decorator_objects;
  py::Ref body;                              // the node's `body` (may not be a list)
  bool body_is_list;
  std::vector<BlockStatement> block;  // the block walk of `body`
  // The callee (dotted name of `func`) of each top-level statement whose
  // `value` is a Call, in statement order.
  std::vector<std::string> top_level_callees;

  // The framework of decorator i's route object, or nothing.
  std::optional<WebFramework> framework_of(std::size_t i) const {
    if (i >= decorator_objects.size() || !decorator_objects[i]) return std::nullopt;
    return decorator_objects[i]->framework;
  }
  // Whether the section of `own` reads decorator i: a decorator on a route
  // object is read by its framework's section alone.
  bool reads(std::size_t i, std::optional<WebFramework> own) const {
    const std::optional<WebFramework> f = framework_of(i);
    return !f || f == own;
  }

  // The first method route decorator i declares (see routes::declared_methods),
  // when it is an HTTP verb.
  std::optional<std::string_view> declared_method(std::size_t i, const routes::RouteDecorator& rule) const;

  // The decorator names the web sections of no route framework read: those
  // on no route object.
  std::span<const std::string> untyped_decorator_names() const {
    return decorator_objects.empty() ? std::span<const std::string>(decorator_names) : untyped_names_;
  }

  // The ordinary parameters; nothing when the `args` list is not a list. Read
  // on first use (a failed read propagates).
  const std::optional<std::vector<Parameter>>& parameters() const;
  // An annotation as written in source (`ast.unparse`), cached per parameter.
  std::string_view annotation_text(std::size_t parameter) const;
  // The source text of any expression node (`ast.unparse`).
  static std::string source_of(py::Handle expr);

 private:
  void type_decorators();

  std::vector<std::string> untyped_names_;
  py::Ref decorator_list_;  // kept when some decorator is on a route object
  mutable bool parameters_read_ = false;
  mutable std::optional<std::vector<Parameter>> parameters_;
  mutable std::vector<std::optional<std::string>> annotation_texts_;
};

// Whether some decorator name matches the vocabulary (a rules::Table).
template <class Vocabulary>
bool any_decorator(const FunctionFacts& facts, const Vocabulary& vocabulary) {
  for (const std::string& name : facts.decorator_names) {
    if (vocabulary.any(name)) return true;
  }
  return false;
}

// Whether some decorator on no route object matches the vocabulary.
template <class Vocabulary>
bool any_untyped_decorator(const FunctionFacts& facts, const Vocabulary& vocabulary) {
  for (const std::string& name : facts.untyped_decorator_names()) {
    if (vocabulary.any(name)) return true;
  }
  return false;
}

// Whether some decorator the section of `own` reads matches the vocabulary.
template <class Vocabulary>
bool any_read_decorator(const FunctionFacts& facts, const Vocabulary& vocabulary, WebFramework own) {
  for (std::size_t i = 0; i < facts.decorator_names.size(); ++i) {
    if (facts.reads(i, own) && vocabulary.any(facts.decorator_names[i])) return true;
  }
  return false;
}

// Whether the web section of `own` fires on the decorators: some decorator is
// on a route object of `own`, or a decorator on no route object matches the
// vocabulary.
template <class Vocabulary>
bool fires_on_decorators(const FunctionFacts& facts, const Vocabulary& vocabulary, WebFramework own) {
  for (std::size_t i = 0; i < facts.decorator_names.size(); ++i) {
    const std::optional<WebFramework> f = facts.framework_of(i);
    if (f ? *f == own : vocabulary.any(facts.decorator_names[i])) return true;
  }
  return false;
}

// Whether the callee of some top-level call statement matches the vocabulary.
template <class Vocabulary>
bool any_top_level_callee(const FunctionFacts& facts, const Vocabulary& vocabulary) {
  for (const std::string& callee : facts.top_level_callees) {
    if (vocabulary.any(callee)) return true;
  }
  return false;
}

}  // namespace ovra::frameworks
