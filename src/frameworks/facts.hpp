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

#include "host/kinds.hpp"
#include "host/py.hpp"

namespace ovra::frameworks {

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
  FunctionFacts(py::Handle node, std::string_view name, bool is_async, std::vector<std::string> decorator_names);

  py::Handle node;
  std::string_view name;  // the function name
  bool is_async;
  std::vector<std::string> decorator_names;  // `name` of each decorator record, in order
  py::Ref body;                              // the node's `body` (may not be a list)
  bool body_is_list;
  std::vector<BlockStatement> block;  // the block walk of `body`
  // The callee (dotted name of `func`) of each top-level statement whose
  // `value` is a Call, in statement order.
  std::vector<std::string> top_level_callees;

  // The ordinary parameters; nothing when the `args` list is not a list. Read
  // on first use (a failed read propagates).
  const std::optional<std::vector<Parameter>>& parameters() const;
  // An annotation as written in source (`ast.unparse`), cached per parameter.
  std::string_view annotation_text(std::size_t parameter) const;
  // The source text of any expression node (`ast.unparse`).
  static std::string source_of(py::Handle expr);

 private:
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

// Whether the callee of some top-level call statement matches the vocabulary.
template <class Vocabulary>
bool any_top_level_callee(const FunctionFacts& facts, const Vocabulary& vocabulary) {
  for (const std::string& callee : facts.top_level_callees) {
    if (vocabulary.any(callee)) return true;
  }
  return false;
}

}  // namespace ovra::frameworks
