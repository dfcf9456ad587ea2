// The deep statement walk and a statement's call, over trees the embedded
// interpreter's `ast.parse` builds.
#include <cstdio>
#include <string>
#include <vector>

#include "common/statement_walk.hpp"

namespace {

using namespace ovra;

// Counts failed expectations; main returns 1 when it is not zero.
int failures = 0;

// A failure is reported and counted, and the remaining cases still run.
void expect(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

// The body of the first statement (a function) of `source`.
py::Ref function_body(const char* source) {
  py::Ref ast = py::Ref::checked(PyImport_ImportModule("ast"));
  // Parses the C string with the interpreter's ast module; the result is the Module node.
  py::Ref tree = py::Ref::checked(PyObject_CallMethod(ast.get(), "parse", "s", source));
  py::Ref body = py::attr<"body">(tree);
  // PyList_GET_ITEM gives a borrowed reference without a bounds check, so the source must hold at
  // least one statement, and that statement must have a body.
  return py::attr<"body">(py::Ref::borrow(PyList_GET_ITEM(body.get(), 0)));
}

std::string block_name(common::Block b) {
  switch (b) {
    case common::Block::body:
      return "body";
    case common::Block::orelse:
      return "orelse";
    case common::Block::handlers:
      return "handlers";
    case common::Block::finalbody:
      return "finalbody";
    case common::Block::cases:
      return "cases";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// "line:Kind[<chain>]" for each statement of the walk, the chain written as
// Kind.block entries; a statement with a call adds "call".
std::vector<std::string> walk(const char* source) {
  std::vector<std::string> out;
  // The chain is given outermost first: an elif body reads "If.orelse If.body", the elif's If
  // being inside the outer If's orelse.
  common::for_each_statement(
      function_body(source), [&](py::Handle node, Kind kind, std::span<const common::Enclosing> chain) {
        py::Ref line = py::attr<"lineno">(node);
        std::string entry = std::to_string(PyLong_AsLong(line.get())) + ":" + std::string(py::type_name(node));
        for (const common::Enclosing& e : chain)
          entry += " " + std::string(py::type_name(e.node)) + "." + block_name(e.block);
        // From the cases below, an expression statement, assignment or return whose value is a
        // call, or one await of a call, counts; a nested await, an attribute on a call and a
        // lambda do not.
        if (common::statement_call(node, kind)) entry += " call";
        out.push_back(entry);
      });
  return out;
}

// The whole walk must match exactly, in order; on a mismatch, the entries produced are printed one
// per line.
void check(const char* name, const char* source, const std::vector<std::string>& expected) {
  const std::vector<std::string> got = walk(source);
  std::string text;
  for (const std::string& g : got) text += "\n  " + g;
  expect(got == expected, std::string(name) + ": got" + text);
}

}  // namespace

int main() {
  // The interpreter must be running before function_body imports ast.
  Py_Initialize();
  int status = 0;
  try {
    check("blocks in source order", R"(def f():
    a()
    if x:
        b()
    elif y:
        c = d()
    else:
        return e()
    for i in z:
        f()
    else:
        g()
    while w:
        h()
    with m() as n:
        n.k()
)",
          {"2:Expr call", "3:If", "4:Expr If.body call", "5:If If.orelse", "6:Assign If.orelse If.body call",
           "8:Return If.orelse If.orelse call", "9:For", "10:Expr For.body call", "12:Expr For.orelse call", "13:While",
           "14:Expr While.body call", "15:With", "16:Expr With.body call"});

    // Each except clause shows up as ExceptHandler.body inside Try.handlers; else is Try.orelse.
    check("try: body, handlers, else, finally", R"(def f():
    try:
        a()
    except ValueError:
        raise
    except (KeyError, OSError) as e:
        b()
    else:
        c()
    finally:
        d()
)",
          {"2:Try", "3:Expr Try.body call", "5:Raise Try.handlers ExceptHandler.body",
           "7:Expr Try.handlers ExceptHandler.body call", "9:Expr Try.orelse call", "11:Expr Try.finalbody call"});

    check("async forms, try*, match", R"(async def f():
    async for a in b:
        await g()
    async with h():
        x: int = await k()
    try:
        n += m()
    except* E:
        pass
    match v:
        case 1:
            p()
        case _:
            q = await r
)",
          {"2:AsyncFor", "3:Expr AsyncFor.body call", "4:AsyncWith", "5:AnnAssign AsyncWith.body call", "6:TryStar",
           "7:AugAssign TryStar.body call", "9:Pass TryStar.handlers ExceptHandler.body", "10:Match",
           "12:Expr Match.cases match_case.body call", "14:Assign Match.cases match_case.body"});

    check("definitions not entered; calls unwrapped once", R"(def f():
    def inner():
        a()
    class C:
        b()
    await (await c())
    x = y
    return
    d().e
    lambda: f()
)",
          {"2:FunctionDef", "4:ClassDef", "6:Expr", "7:Assign", "8:Return", "9:Expr", "10:Expr"});
  } catch (const py::ErrorAlreadySet&) {
    // Prints and clears the pending Python error, then the run fails.
    PyErr_Print();
    status = 1;
  }
  if (Py_FinalizeEx() < 0) status = 1;
  if (failures == 0 && status == 0) std::puts("statement walk: all cases hold");
  // Expectation failures and interpreter errors both give exit status 1.
  return failures > 0 ? 1 : status;
}
