#include "frameworks/web.hpp"

namespace ovra::frameworks {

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
