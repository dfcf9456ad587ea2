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

}  // namespace

py::Ref tornado_record(const FunctionFacts& facts) {
  const bool handler = kHandlerVerbs.any(facts.name) || kHandlerHooks.any(facts.name);
  const bool fires =
      any_untyped_decorator(facts, kTornadoDecorators) || handler || any_top_level_callee(facts, kTornadoCalls);
  if (!fires) return {};
  py::List operations = py::List::make();
  for (const std::string& callee : facts.top_level_callees) {
    if (kTornadoCalls.any(callee)) operations.append_str(callee);
  }

  py::Dict info = py::Dict::make();
  info.set_bool<"is_handler_method">(handler);
  info.set<"http_method">(handler_method(facts.name));
  info.set_bool<"is_authenticated">(any_untyped_decorator(facts, kAuthenticated));
  info.set_bool<"is_async">(facts.is_async);
  info.set_bool<"uses_executor">(any_untyped_decorator(facts, kExecutor));
  info.set<"handler_operations">(operations);

  return info;
}

}  // namespace ovra::frameworks
