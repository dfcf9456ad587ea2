// What the keys filled from decorator arguments and body calls read: the
// function's decorators with their arguments, the calls of the deep
// statement walk, and the argument forms that the rules accept.
//
//   @app.route("/users", methods=["GET", "POST"])
//     name "route", object "app", first(...) "/users",
//     kw(..., "methods") the List, strs(...) ["GET", "POST"]
//
// Each reader gives nothing (an empty Ref, nullopt) for a form it does not
// accept. Reads of the nodes are required: a rule that meets a failed read
// fails as a whole, and `fill` then leaves its key as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/rules.hpp"
#include "frameworks/facts.hpp"
#include "host/py.hpp"

namespace ovra::frameworks::derived {

using namespace rules;

// One element of the function's `decorator_list`.
struct Decorator {
  std::string name;  // the decorator record's name: the last component
  py::Ref node;
  bool is_call = false;
  std::optional<routes::ObjectType> object_type;  // the route object it is called on, if any

  // The variable the decorator is reached through: the dotted name of
  // `func.value` (a call) or of `value` (a bare attribute), when that names
  // no "unknown" part: "app" for @app.route("/"), "api.v1" for
  // @api.v1.get("/"); nothing for @route("/") or @get_router().get("/").
  std::optional<std::string> object() const;
};

// A call of the deep statement walk (see common::statement_call). Its
// callee, the dotted name of `func`, is built on first use; its last
// component is at hand at once.
class DeepCall {
 public:
  explicit DeepCall(py::Ref call);
  py::Handle call() const { return call_; }
  // The last component of the callee: "unknown" when `func` is no name or attribute.
  std::string_view last() const { return last_; }
  const std::string& callee() const;

 private:
  py::Ref call_, func_;
  py::Ref last_text_;  // the `id` or `attr` str, which holds the text of `last_`
  std::string_view last_ = "unknown";
  mutable std::optional<std::string> callee_;
};

// The text after the last "." of a dotted name (all of it when it has none).
constexpr std::string_view last_component(std::string_view dotted) {
  const std::size_t dot = dotted.rfind('.');
  return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
}

// What the rules of one function read, each gathered once, on first use.
class Inputs {
 public:
  explicit Inputs(const FunctionFacts& facts) : facts_(facts) {}

  const FunctionFacts& facts() const { return facts_; }
  // The decorators, in source order (empty when `decorator_list` is no list).
  const std::vector<Decorator>& decorators();
  // Those the web section of `own` reads (nothing: a web section of no route
  // framework): a decorator on a route object belongs to its framework alone.
  const std::vector<Decorator>& decorators_for(std::optional<WebFramework> own);
  // The calls of the deep statement walk of the body, in source order.
  const std::vector<DeepCall>& deep_calls();

 private:
  const FunctionFacts& facts_;
  std::optional<std::vector<Decorator>> decorators_;
  std::optional<std::vector<Decorator>> read_by_[4];  // per framework, then the others
  std::optional<std::vector<DeepCall>> deep_calls_;
};

// The calls of the deep statement walk of a statement list.
std::vector<DeepCall> deep_calls_of(py::Handle statements);

// ---------------------------------------------------------------- argument forms

// str(e): the value of a str Constant.
py::Ref str_arg(py::Handle e);
// int(e): the value of an int Constant that is not a bool, or of a unary
// minus on one (`-1` is -1).
py::Ref int_arg(py::Handle e);
// strs(e): the values of a List, Tuple or Set whose elements are all str
// constants, in order (`[]` gives an empty list).
std::optional<std::vector<std::string>> strs_arg(py::Handle e);
// dotted(e): the dotted name of a Name or Attribute chain that names no
// "unknown" part.
std::optional<std::string> dotted_arg(py::Handle e);
// first(call): the first positional argument, unless it is starred.
py::Ref first_arg(py::Handle call);
// kw(call, k): the value of the first keyword named `k`.
py::Ref kw_arg(py::Handle call, const char* k);
// The positional arguments of a call (empty when `args` is no list).
std::vector<py::Ref> positional_args(py::Handle call);

// ASCII letters upper-cased.
std::string upper_ascii(std::string_view text);

// ---------------------------------------------------------------- results

// A list that keeps the first of repeated values.
class DistinctList {
 public:
  DistinctList() : list_(py::List::make()) {}
  void add(py::Handle value);
  void add_str(std::string_view text) { add(py::str(text)); }
  bool empty() const { return list_.size() == 0; }
  const py::List& list() const { return list_; }

 private:
  py::List list_;
};

// Sets `key` of `info` to what `rule` gives. A rule that gives nothing, or
// meets a failed read, leaves the key as it was; interrupts and MemoryError
// propagate.
template <py::Name K, class Rule>
void fill(py::Dict& info, Rule&& rule) {
  py::Ref value = py::optional_step([&]() -> py::Ref { return rule(); });
  if (value) info.set<K>(value);
}

// The list of a DistinctList, or nothing when it is empty.
inline py::Ref unless_empty(const DistinctList& values) { return values.empty() ? py::Ref() : py::Ref(values.list()); }

// ---------------------------------------------------------------- decorators

// The first decorator that is a call and whose name `names` accepts, or null.
template <class Names>
const Decorator* first_call(const std::vector<Decorator>& decorators, const Names& names) {
  for (const Decorator& d : decorators) {
    if (d.is_call && names.any(d.name)) return &d;
  }
  return nullptr;
}

// The first decorator, call or not, whose name `names` accepts, or null.
template <class Names>
const Decorator* first_named(const std::vector<Decorator>& decorators, const Names& names) {
  for (const Decorator& d : decorators) {
    if (names.any(d.name)) return &d;
  }
  return nullptr;
}

// The route rule of a decorator a web section reads: on a route object of
// `own`, any route decorator of that framework; elsewhere those `names` admits.
template <class Names>
const routes::RouteDecorator* route_rule(const Decorator& d, const Names& names, WebFramework own) {
  if (!d.object_type && !names.any(d.name)) return nullptr;
  return routes::route_decorator(d.name, own);
}

// The first decorator call that routes: one `route_rule` gives a rule, or
// one that `names` admits.
template <class Names>
const Decorator* first_route(const std::vector<Decorator>& decorators, const Names& names, WebFramework own) {
  for (const Decorator& d : decorators) {
    if (d.is_call && (names.any(d.name) || route_rule(d, names, own))) return &d;
  }
  return nullptr;
}

// str(first) of a call, else str(kw(call, keyword)).
py::Ref first_or_keyword_str(py::Handle call, const char* keyword);

// A route decorator's path: its first argument, else its keyword, when that
// is a str constant or a name the module has bound to one.
py::Ref route_path_arg(Inputs& in, py::Handle call, const char* keyword);

// Adds each text of strs(e), upper-cased; false when e is not strs(...).
bool add_upper(DistinctList& out, py::Handle e);

}  // namespace ovra::frameworks::derived
