#include "frameworks/web.hpp"

namespace ovra::frameworks {

Route scan_routes(const FunctionFacts& facts, std::span<const RouteRule> rules) {
  Route r;
  for (const std::string& name : facts.decorator_names) {
    const RouteRule* rule = first_rule(name, rules);
    if (!rule) continue;
    switch (rule->effect) {
      case RouteEffect::http:
        r.route_type = "http_endpoint";
        r.http_method = rule->method;
        break;
      case RouteEffect::websocket:
        r.route_type = "websocket";
        r.websocket = true;
        break;
      case RouteEffect::middleware:
        r.route_type = "middleware";
        r.middleware = true;
        break;
      case RouteEffect::event:
        r.route_type = "event_handler";
        r.event = true;
        break;
      case RouteEffect::listener:
        r.route_type = "listener";
        r.listener = true;
        break;
      case RouteEffect::exception:
        r.route_type = "exception_handler";
        r.exception = true;
        break;
      case RouteEffect::static_files:
        r.route_type = "static_files";
        break;
    }
  }
  return r;
}

CallOperations request_response_calls(const FunctionFacts& facts, std::string_view response_fragment) {
  CallOperations out{py::List::make(), py::List::make()};
  for (const std::string& callee : facts.top_level_callees) {
    if (match::contains(callee, "request.")) {
      out.requests.append_str(callee);
    } else if (match::contains(callee, response_fragment)) {
      out.responses.append_str(callee);
    }
  }
  return out;
}

}  // namespace ovra::frameworks
