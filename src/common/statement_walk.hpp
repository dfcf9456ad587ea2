// The deep statement walk of a function body: its statements and,
// recursively, those in the blocks of if, for, async for, while, try and
// try* (body, handlers, else, finally), with, async with and match cases, in
// source order. Nested function and class definitions are visited but not
// entered. Each statement comes with the chain of statements that enclose it
// (outermost first), so a visitor sees the if, try or handler it sits in:
//
//   try:                       chain of `x()`:  []
//       x()                    ...              [{try, Try, body}]
//   except E:
//       if c:                                    [{try, Try, handlers}, {handler, ExceptHandler, body}]
//           raise              chain of `raise`: [..., {if, If, body}]
#pragma once

#include <span>
#include <utility>

#include "host/kinds.hpp"
#include "host/py.hpp"

namespace ovra::common {

// The block of an enclosing statement that holds the statements below it.
enum class Block : unsigned char { body, orelse, handlers, finalbody, cases };

struct Enclosing {
  py::Handle node;
  Kind kind;    // If, For, AsyncFor, While, Try, TryStar, With, AsyncWith, Match, ExceptHandler or match_case
  Block block;  // an ExceptHandler and a match_case hold theirs in `body`
};

class StatementVisitor {
 public:
  // Each statement of the walk, in source order, with its enclosing chain.
  virtual void statement(py::Handle node, Kind kind, std::span<const Enclosing> chain) = 0;

 protected:
  ~StatementVisitor() = default;
};

// Walks a statement list (anything else gives nothing). A failed read of a
// block propagates.
void walk_statements(py::Handle statements, StatementVisitor& visitor);

// The walk with a callable `visit(node, kind, chain)`.
template <class Visit>
void for_each_statement(py::Handle statements, Visit&& visit) {
  struct Adapter final : StatementVisitor {
    explicit Adapter(Visit& v) : v_(v) {}
    void statement(py::Handle node, Kind kind, std::span<const Enclosing> chain) override { v_(node, kind, chain); }
    Visit& v_;
  } adapter(visit);
  walk_statements(statements, adapter);
}

// A statement's call: the value of an Expr, Assign, AnnAssign, AugAssign or
// Return when it is a Call, or the Call of an Await value (unwrapped once);
// empty otherwise.
py::Ref statement_call(py::Handle node, Kind kind);

}  // namespace ovra::common
