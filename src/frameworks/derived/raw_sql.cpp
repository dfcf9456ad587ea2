// The SQL a function sends as text through an execute-like call.
//
//   cursor.execute("SELECT * FROM t WHERE id = %s", (i,))  -> "SELECT * FROM t WHERE id = %s"
//   session.execute(text("SELECT 1"))                      -> "SELECT 1"
//   conn.execute(f"DELETE FROM {table}")                   -> the source text, f"DELETE FROM {table}"
#include "common/naming.hpp"
#include "frameworks/derived/fillers.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks::derived {

namespace {

// The last component of a callee that sends SQL text.
constexpr auto kSqlCalls = words<NameWord>(is("execute", "executemany", "executescript", "exec_driver_sql", "raw"));
// ... and of a call that wraps SQL text (SQLAlchemy's `text`).
constexpr auto kSqlTextWrappers = words<NameWord>(is("text"));
constexpr auto kFormat = words<NameWord>(is("format"));

bool is_str_constant(py::Handle e) { return static_cast<bool>(str_arg(e)); }

// Text built from a str constant: an f-string, `"..." % args`, a `+` chain
// whose leftmost operand is a str constant, or `"...".format(...)`.
bool is_built_text(py::Handle e) {
  switch (kind_of(e)) {
    case Kind::JoinedStr:
      return true;
    case Kind::BinOp: {
      const Kind op = kind_of(py::attr<"op">(e));
      if (op == Kind::Mod) return is_str_constant(py::attr<"left">(e));
      if (op != Kind::Add) return false;
      py::Ref left = py::attr<"left">(e);
      // `a + b + c` nests on the left.
      while (kind_of(left) == Kind::BinOp && kind_of(py::attr<"op">(left)) == Kind::Add) left = py::attr<"left">(left);
      return is_str_constant(left);
    }
    case Kind::Call: {
      py::Ref func = py::attr<"func">(e);
      if (kind_of(func) != Kind::Attribute) return false;
      py::Ref attr = py::attr<"attr">(func);
      return py::is_str(attr) && kFormat.any(py::source_text(attr)) && is_str_constant(py::attr<"value">(func));
    }
    default:
      return false;
  }
}

// The SQL text a call sends as its first positional argument, or nothing.
py::Ref sql_text(py::Handle call) {
  py::Ref first = first_arg(call);
  if (!first) return {};
  if (py::Ref text = str_arg(first)) return text;
  if (kind_of(first) == Kind::Call &&
      kSqlTextWrappers.any(last_component(common::dotted_name(py::attr<"func">(first))))) {
    return str_arg(first_arg(first));
  }
  return is_built_text(first) ? py::str(FunctionFacts::source_of(first)) : py::Ref();
}

}  // namespace

void fill_database(Inputs& in, py::Dict& info) {
  // Both keys come from one list: filled together or not at all.
  py::Ref queries = py::optional_step([&]() -> py::Ref {
    DistinctList found;
    for (const DeepCall& c : in.deep_calls()) {
      if (!kSqlCalls.any(c.last())) continue;
      if (py::Ref text = sql_text(c.call())) found.add(text);
    }
    return unless_empty(found);
  });
  if (!queries) return;
  info.set<"sql_queries">(queries);
  info.set_bool<"uses_raw_sql">(true);
}

}  // namespace ovra::frameworks::derived
