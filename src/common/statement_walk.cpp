/*
 * Walks a statement list deeply and reports each statement to a StatementVisitor together with the
 * chain of statements that enclose it. Walk keeps that chain in one vector: entering a compound
 * statement's block pushes an entry, and leaving the block pops it. As a result, the chain a
 * visitor receives holds only the statements currently open around the reported one.
 * statement_call is separate from the walk and picks the Call out of a simple statement.
 */
#include "common/statement_walk.hpp"

#include <vector>

namespace ovra::common {

namespace {

class Walk {
 public:
  explicit Walk(StatementVisitor& visitor) : visitor_(visitor) {}

  void statements(py::Handle list) {
    if (!py::is_list(list)) return;
    py::DepthGuard guard;
    for (py::Handle stmt : py::items(list)) {
      const Kind kind = kind_of(stmt);
      // The visitor sees a statement before any of its blocks are walked, so an enclosing
      // statement is always reported before the statements inside it.
      visitor_.statement(stmt, kind, chain_);
      enter(stmt, kind);
    }
  }

 private:
  void block(py::Handle node, Kind kind, Block which, py::Ref list) {
    // The entry lives only while the block is walked, so the span passed to the visitor must not
    // be kept after its call returns.
    chain_.push_back({node, kind, which});
    statements(list);
    chain_.pop_back();
  }

  void enter(py::Handle stmt, Kind kind) {
    switch (kind) {
      case Kind::If:
      case Kind::For:
      case Kind::AsyncFor:
      case Kind::While:
        block(stmt, kind, Block::body, py::attr<"body">(stmt));
        block(stmt, kind, Block::orelse, py::attr<"orelse">(stmt));
        break;
      case Kind::With:
      case Kind::AsyncWith:
        block(stmt, kind, Block::body, py::attr<"body">(stmt));
        break;
      case Kind::Try:
      case Kind::TryStar: {
        block(stmt, kind, Block::body, py::attr<"body">(stmt));
        py::Ref handlers = py::attr<"handlers">(stmt);
        if (py::is_list(handlers)) {
          // A single handlers entry brackets all handlers, so a statement inside a handler gets
          // [..., {try, Try, handlers}, {handler, ExceptHandler, body}].
          chain_.push_back({stmt, kind, Block::handlers});
          for (py::Handle handler : py::items(handlers)) {
            block(handler, Kind::ExceptHandler, Block::body, py::attr<"body">(handler));
          }
          chain_.pop_back();
        }
        block(stmt, kind, Block::orelse, py::attr<"orelse">(stmt));
        block(stmt, kind, Block::finalbody, py::attr<"finalbody">(stmt));
        break;
      }
      case Kind::Match: {
        py::Ref cases = py::attr<"cases">(stmt);
        // When cases is not a list, nothing below the match is walked and no chain entry is
        // pushed.
        if (!py::is_list(cases)) break;
        chain_.push_back({stmt, kind, Block::cases});
        for (py::Handle match_case : py::items(cases)) {
          block(match_case, Kind::match_case, Block::body, py::attr<"body">(match_case));
        }
        chain_.pop_back();
        break;
      }
      // Function and class definitions, and simple statements, are reported but their bodies are
      // not walked.
      default:
        break;
    }
  }

  StatementVisitor& visitor_;
  std::vector<Enclosing> chain_;
};

}  // namespace

void walk_statements(py::Handle statements, StatementVisitor& visitor) { Walk(visitor).statements(statements); }

py::Ref statement_call(py::Handle node, Kind kind) {
  switch (kind) {
    case Kind::Expr:
    case Kind::Assign:
    case Kind::AnnAssign:
    case Kind::AugAssign:
    case Kind::Return:
      break;
    default:
      return {};
  }
  py::Ref value = py::attr<"value">(node);
  Kind value_kind = kind_of(value);
  // The await is unwrapped only once: `x = await f()` yields f(), while `await await f()` leaves
  // an Await and so yields empty.
  if (value_kind == Kind::Await) {
    value = py::attr<"value">(value);
    value_kind = kind_of(value);
  }
  return value_kind == Kind::Call ? value : py::Ref();
}

}  // namespace ovra::common
