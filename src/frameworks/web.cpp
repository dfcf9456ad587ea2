/*
 * Sorts the top-level callees into request operations (those containing "request.") and response
 * operations (those containing response_fragment), and stores both lists in info.
 */
#include "frameworks/web.hpp"

namespace ovra::frameworks {

namespace {
constexpr auto kRequestCalls = words<CallWord>(has("request."));
}  // namespace

void store_request_response_calls(const FunctionFacts& facts, std::string_view response_fragment, py::Dict& info) {
  py::List requests = py::List::make(), responses = py::List::make();
  for (const std::string& callee : facts.top_level_callees) {
    // The request test comes first, so a callee matching both lands only in the request list.
    if (kRequestCalls.any(callee)) {
      requests.append_str(callee);
    } else if (match::contains(callee, response_fragment)) {
      responses.append_str(callee);
    }
  }
  info.set<"request_operations">(requests);
  info.set<"response_operations">(responses);
}

}  // namespace ovra::frameworks
