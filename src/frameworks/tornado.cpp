// Tornado section: Tornado request-handler methods, their decorators
// (authenticated, asynchronous, run_on_executor) and Tornado calls made at
// the top level of the body. Flag `is_tornado`, record `tornado_info`.
//
//   @tornado.web.authenticated        -> is_authenticated
//   async def get(self):              -> is_handler_method, http_method "GET", is_async
//       loop = tornado.ioloop.IOLoop.current()   -> handler_operations ["tornado.ioloop.IOLoop.current"]
#include <array>
#include <string_view>

#include "frameworks/sections.hpp"
#include "frameworks/web.hpp"

namespace ovra::frameworks {

namespace {

// The section fires when a decorator name contains one of these.
constexpr std::array<NameWord, 4> kTornadoDecoratorFragments{
    "tornado", "authenticated", "asynchronous", "run_on_executor",
};
static_assert(minimal_contains(kTornadoDecoratorFragments));

struct HandlerMethod {
  NameWord name;                // equals the function name
  std::string_view http_method;
};
// Request-handler method names, with the HTTP method each one serves.
constexpr std::array<HandlerMethod, 12> kHandlerMethods{{
    {"get", "GET"},
    {"post", "POST"},
    {"put", "PUT"},
    {"delete", "DELETE"},
    {"patch", "PATCH"},
    {"head", "HEAD"},
    {"options", "OPTIONS"},
    {"prepare", "HANDLER"},
    {"initialize", "HANDLER"},
    {"on_finish", "HANDLER"},
    {"write_error", "HANDLER"},
    {"set_default_headers", "HANDLER"},
}};

// A call is a Tornado call when its callee contains one of these.
constexpr std::array<CallWord, 3> kTornadoCallFragments{"tornado.", "RequestHandler", "IOLoop."};
static_assert(minimal_contains(kTornadoCallFragments));

const HandlerMethod* handler_method(std::string_view name) {
  for (const HandlerMethod& m : kHandlerMethods) {
    if (name == m.name.text) return &m;
  }
  return nullptr;
}

bool is_tornado_call(std::string_view callee) { return contains_any(callee, kTornadoCallFragments); }

}  // namespace

void tornado_section(const FunctionFacts& facts, py::Dict& record) {
  const HandlerMethod* method = handler_method(facts.name);
  const bool fires = any_decorator(facts, [](std::string_view name) {
                       return contains_any(name, kTornadoDecoratorFragments);
                     }) ||
                     method != nullptr || any_top_level_callee(facts, is_tornado_call);
  if (!fires) {
    record.set_bool<"is_tornado">(false);
    return;
  }
  bool authenticated = false, executor = false;
  for (const std::string& name : facts.decorator_names) {
    authenticated = authenticated || match::contains(name, "authenticated");
    executor = executor || match::contains(name, "run_on_executor");
  }
  py::List operations = py::List::make();
  for (const std::string& callee : facts.top_level_callees) {
    if (is_tornado_call(callee)) operations.append_str(callee);
  }

  py::Dict info = py::Dict::make();
  info.set_bool<"is_handler_method">(method != nullptr);
  info.set<"http_method">(method ? py::str(method->http_method) : py::none());
  info.set_bool<"is_authenticated">(authenticated);
  info.set_bool<"is_async">(facts.is_async);
  info.set_bool<"uses_executor">(executor);
  info.set<"handler_operations">(operations);

  record.set<"tornado_info">(info);
  record.set_bool<"is_tornado">(true);
}

}  // namespace ovra::frameworks
