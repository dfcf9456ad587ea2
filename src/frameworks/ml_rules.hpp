// What the machine-learning sections are built from: what fires a section,
// the rule effects over callees and names (records are declared with
// record_keys.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/rules.hpp"
#include "frameworks/facts.hpp"
#include "frameworks/record_keys.hpp"
#include "host/py.hpp"

namespace ovra::frameworks::ml {

using namespace rules;

using Callees = std::vector<std::string_view>;  // in statement order, duplicates kept

// A section fires when the callee of a top-level call statement matches
// `calls`, or else when the function name matches `names`.
template <class Calls, class Names>
bool fires(const FunctionFacts& facts, const Calls& calls, const Names& names) {
  return any_top_level_callee(facts, calls) || names.any(facts.name);
}

// Sets the flag of every row the name matches.
template <class State, class NameFlags>
void set_name_flags(std::string_view name, const NameFlags& flags, State& state) {
  flags.each(name, [&](bool State::* flag) { state.*flag = true; });
}

// What a call rule sets: a flag, and a list the callee joins, each when given.
template <class State>
struct CallEffect {
  bool State::* flag = nullptr;
  Callees State::* list = nullptr;

  void apply(std::string_view callee, State& state) const {
    if (flag) state.*flag = true;
    if (list) (state.*list).push_back(callee);
  }
};

// Applies, for each top-level callee, the first call rule it matches.
template <class State, class CallRules>
void classify_calls(const FunctionFacts& facts, const CallRules& rules, State& state) {
  for (const std::string& callee : facts.top_level_callees) {
    if (const CallEffect<State>* e = rules.first(callee)) e->apply(callee, state);
  }
}

}  // namespace ovra::frameworks::ml
