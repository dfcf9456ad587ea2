// Detects: Tornado request-handler methods, their decorators (authenticated,
// asynchronous, run_on_executor) and Tornado calls made at the top level of
// the body.
// Flag `is_tornado`, record `tornado_info` (tornado_record).
// Example:
//   @tornado.web.authenticated        -> is_authenticated
//   async def get(self):              -> is_handler_method, http_method "GET", is_async
//       loop = tornado.ioloop.IOLoop.current()   -> handler_operations ["tornado.ioloop.IOLoop.current"]
#include <string_view>

#include "frameworks/sections.hpp"
#include "frameworks/web.hpp"

namespace ovra::frameworks {

namespace {

// The section fires when a decorator name contains one of these.
constexpr auto kTornadoDecorators = words<NameWord>(has("tornado", "authenticated", "asynchronous", "run_on_executor"));
constexpr auto kAuthenticated = words<NameWord>(has("authenticated"));
constexpr auto kExecutor = words<NameWord>(has("run_on_executor"));

// Request-handler method names (equals), with the HTTP method each one serves.
constexpr auto kHandlerMethods = table<NameWord, std::string_view>({
    {is("get"), "GET"},
    {is("post"), "POST"},
    {is("put"), "PUT"},
    {is("delete"), "DELETE"},
    {is("patch"), "PATCH"},
    {is("head"), "HEAD"},
    {is("options"), "OPTIONS"},
    {is("prepare", "initialize", "on_finish", "write_error", "set_default_headers"), "HANDLER"},
});

// A call is a Tornado call when its callee contains one of these.
constexpr auto kTornadoCalls = words<CallWord>(has("tornado.", "RequestHandler", "IOLoop."));

}  // namespace

py::Ref tornado_record(const FunctionFacts& facts) {
  const std::string_view* method = kHandlerMethods.first(facts.name);
  const bool fires = any_decorator(facts, kTornadoDecorators) || method != nullptr ||
                     any_top_level_callee(facts, kTornadoCalls);
  if (!fires) return {};
  py::List operations = py::List::make();
  for (const std::string& callee : facts.top_level_callees) {
    if (kTornadoCalls.any(callee)) operations.append_str(callee);
  }

  py::Dict info = py::Dict::make();
  info.set_bool<"is_handler_method">(method != nullptr);
  info.set<"http_method">(method ? py::str(*method) : py::none());
  info.set_bool<"is_authenticated">(any_decorator(facts, kAuthenticated));
  info.set_bool<"is_async">(facts.is_async);
  info.set_bool<"uses_executor">(any_decorator(facts, kExecutor));
  info.set<"handler_operations">(operations);

  return info;
}

}  // namespace ovra::frameworks
