// Detects: Tornado request-handler methods, their decorators (authenticated,
// asynchronous, run_on_executor) and Tornado calls made at the top level of
// the body.
// Flag `is_tornado`, record `tornado_info` (tornado_record).
// Example:
//   @tornado.web.authenticated        -> is_authenticated
//   async def get(self):              -> is_handler_method, http_method "GET", is_async
//       loop = tornado.ioloop.IOLoop.current()   -> handler_operations ["tornado.ioloop.IOLoop.current"]
#include <string>
#include <string_view>
#include <vector>

#include "frameworks/record_keys.hpp"
#include "frameworks/sections.hpp"
#include "frameworks/web.hpp"

namespace ovra::frameworks {

namespace {

// The section fires when a decorator name contains one of these.
constexpr auto kTornadoDecorators = words<NameWord>(has("tornado", "authenticated", "asynchronous", "run_on_executor"));
constexpr auto kAuthenticated = words<NameWord>(has("authenticated"));
constexpr auto kExecutor = words<NameWord>(has("run_on_executor"));

// Request-handler method names: an HTTP verb serves that method, a hook "HANDLER".
constexpr auto kHandlerVerbs = words<NameWord>(is("get", "post", "put", "delete", "patch", "head", "options"));
constexpr auto kHandlerHooks =
    words<NameWord>(is("prepare", "initialize", "on_finish", "write_error", "set_default_headers"));

// The HTTP method a handler method serves, or None.
py::Ref handler_method(std::string_view name) {
  if (kHandlerHooks.any(name)) return py::str("HANDLER");
  if (!kHandlerVerbs.any(name)) return py::none();
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  return py::str(upper);
}

// A call is a Tornado call when its callee contains one of these.
constexpr auto kTornadoCalls = words<CallWord>(has("tornado.", "RequestHandler", "IOLoop."));

struct TornadoState {
  bool is_handler_method = false, is_authenticated = false, is_async = false, uses_executor = false;
  py::Ref http_method;
  std::vector<std::string> handler_operations;
};

}  // namespace

py::Ref tornado_record(const FunctionFacts& facts, derived::Inputs& in) {
  const bool handler = kHandlerVerbs.any(facts.name) || kHandlerHooks.any(facts.name);
  const bool fires =
      any_untyped_decorator(facts, kTornadoDecorators) || handler || any_top_level_callee(facts, kTornadoCalls);
  if (!fires) return {};
  TornadoState s;
  s.is_handler_method = handler;
  s.http_method = handler_method(facts.name);
  s.is_authenticated = any_untyped_decorator(facts, kAuthenticated);
  s.is_async = facts.is_async;
  s.uses_executor = any_untyped_decorator(facts, kExecutor);
  for (const std::string& callee : facts.top_level_callees) {
    if (kTornadoCalls.any(callee)) s.handler_operations.push_back(callee);
  }
  using S = TornadoState;
  return state_record<Field<"is_handler_method", &S::is_handler_method>, Field<"http_method", &S::http_method>,
                      Field<"is_authenticated", &S::is_authenticated>, Field<"is_async", &S::is_async>,
                      Field<"uses_executor", &S::uses_executor>, Field<"handler_operations", &S::handler_operations>>(
      s, in);
}

}  // namespace ovra::frameworks
