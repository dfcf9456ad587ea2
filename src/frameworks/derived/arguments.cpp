/*
 * Gathers what a function's derived-key rules read: its decorators, the calls of the deep
 * statement walk, and readers that turn argument nodes into values or into nothing. Inputs builds
 * each list once, on first use. It pairs each `decorator_list` element by position with the name
 * and route object type recorded in the facts, and `decorators_for` filters that list per
 * framework. DeepCall keeps the last callee component at once and builds the dotted callee only
 * when asked. DistinctList keeps a Python list in insertion order without repeats.
 */
#include "frameworks/derived/arguments.hpp"

#include "common/call_arguments.hpp"
#include "common/naming.hpp"
#include "common/statement_walk.hpp"
#include "common/text_match.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks::derived {

std::optional<std::string> Decorator::object() const {
  // A call decorator is read through its `func`, so @app.route("/") gives the target app.route; a
  // bare attribute decorator is its own target.
  py::Ref target = is_call ? py::attr<"func">(node) : node;
  if (kind_of(target) != Kind::Attribute) return std::nullopt;
  std::string name = common::dotted_name(py::attr<"value">(target));
  if (match::contains(name, "unknown")) return std::nullopt;
  return name;
}

const std::vector<Decorator>& Inputs::decorators() {
  // Built once per Inputs, so later calls return the same vector, and references to it stay valid
  // while the Inputs lives.
  if (decorators_) return *decorators_;
  std::vector<Decorator> out;
  py::Ref list = py::attr<"decorator_list">(facts_.node);
  if (py::is_list(list)) {
    const std::vector<std::string>& names = facts_.decorator_names;
    std::size_t i = 0;
    for (py::Handle node : py::items(list)) {
      Decorator d;
      // Names recorded in the facts are matched by position; elements beyond the recorded names
      // get a name computed from the node.
      d.name = i < names.size() ? names[i] : common::decorator_name(node);
      d.node = py::Ref::borrow(node);
      d.is_call = kind_of(node) == Kind::Call;
      // Elements beyond the recorded object types keep an empty object_type and count as on no
      // route object.
      if (i < facts_.decorator_objects.size()) d.object_type = facts_.decorator_objects[i];
      out.push_back(std::move(d));
      ++i;
    }
  }
  decorators_ = std::move(out);
  return *decorators_;
}

const std::vector<Decorator>& Inputs::decorators_for(std::optional<WebFramework> own) {
  const std::vector<Decorator>& all = decorators();
  // With no object types recorded, no decorator is tied to a framework, so every section reads the
  // full list and no filtered copy is made.
  if (facts_.decorator_objects.empty()) return all;
  // One cached filter per framework value, with the last of the four slots for nullopt.
  std::optional<std::vector<Decorator>>& read = read_by_[own ? static_cast<std::size_t>(*own) : 3];
  if (!read) {
    read.emplace();
    for (const Decorator& d : all) {
      // Keeps decorators on no route object, plus those whose object belongs to `own`.
      if (!d.object_type || d.object_type->framework == own) read->push_back(d);
    }
  }
  return *read;
}

const std::vector<DeepCall>& Inputs::deep_calls() {
  if (!deep_calls_) deep_calls_ = deep_calls_of(facts_.body);
  return *deep_calls_;
}

// `func_` is read from `call_` rather than `call`, which has been moved from; this relies on
// `call_` being declared before `func_`.
DeepCall::DeepCall(py::Ref call) : call_(std::move(call)), func_(py::attr<"func">(call_)) {
  switch (kind_of(func_)) {
    case Kind::Name:
      last_text_ = py::attr<"id">(func_);
      break;
    case Kind::Attribute:
      last_text_ = py::attr<"attr">(func_);
      break;
    // Any other `func` kind, such as a call or subscript, leaves `last_` at its default.
    default:
      return;
  }
  // `last_` views text owned by `last_text_`, which is kept as a member so the view stays valid.
  last_ = py::utf8(last_text_);
}

const std::string& DeepCall::callee() const {
  if (!callee_) callee_ = common::dotted_name(func_);
  return *callee_;
}

std::vector<DeepCall> deep_calls_of(py::Handle statements) {
  std::vector<DeepCall> out;
  common::for_each_statement(statements, [&](py::Handle node, Kind kind, std::span<const common::Enclosing>) {
    if (py::Ref call = common::statement_call(node, kind)) out.emplace_back(std::move(call));
  });
  return out;
}

// ---------------------------------------------------------------- argument forms

py::Ref str_arg(py::Handle e) { return common::str_value(e); }

py::Ref int_arg(py::Handle e) {
  if (!e || kind_of(e) != Kind::UnaryOp) return common::int_value(e);
  // Only unary minus is accepted; +5 or ~5 gives nothing.
  if (py::type_name(py::attr<"op">(e)) != "USub") return {};
  py::Ref operand = common::int_value(py::attr<"operand">(e));
  // For -3 the operand reads as 3 and PyNumber_Negative gives -3; a non-int operand gives nothing.
  return operand ? py::Ref::checked(PyNumber_Negative(operand.get())) : py::Ref();
}

std::optional<std::vector<std::string>> strs_arg(py::Handle e) { return common::str_list(e); }

std::optional<std::string> dotted_arg(py::Handle e) {
  std::optional<std::string> name = common::name_chain(e);
  if (name && match::contains(*name, "unknown")) return std::nullopt;
  return name;
}

py::Ref first_arg(py::Handle call) { return common::positional(call, 0); }

py::Ref kw_arg(py::Handle call, const char* k) { return common::keyword(call, k); }

std::vector<py::Ref> positional_args(py::Handle call) {
  std::vector<py::Ref> out;
  py::Ref args = py::attr<"args">(call);
  if (!py::is_list(args)) return out;
  for (py::Handle arg : py::items(args)) out.push_back(py::Ref::borrow(arg));
  return out;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes outside a-z, including non-ASCII ones, stay as they are: "get" becomes "GET".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ---------------------------------------------------------------- decorators

py::Ref first_or_keyword_str(py::Handle call, const char* keyword) {
  // A str first positional argument wins over the keyword.
  if (py::Ref value = str_arg(first_arg(call))) return value;
  return str_arg(kw_arg(call, keyword));
}

py::Ref route_path_arg(Inputs& in, py::Handle call, const char* keyword) {
  // Tries the first positional argument, then the keyword. Each is taken as a str constant, else
  // as a Name the module binds to one: with PATH = "/x", @app.get(PATH) gives "/x".
  for (const py::Ref& e : {first_arg(call), kw_arg(call, keyword)}) {
    if (py::Ref text = str_arg(e)) return text;
    const routes::ModuleBindings* bindings = in.facts().bindings;
    if (!e || !bindings || kind_of(e) != Kind::Name) continue;
    if (std::optional<std::string> text = bindings->str_constant(py::utf8(py::attr<"id">(e)))) return py::str(*text);
  }
  return {};
}

bool add_upper(DistinctList& out, py::Handle e) {
  std::optional<std::vector<std::string>> texts = strs_arg(e);
  if (!texts) return false;
  // Upper-casing before adding merges case variants: ["get", "GET"] adds a single "GET".
  for (const std::string& t : *texts) out.add_str(upper_ascii(t));
  return true;
}

// ---------------------------------------------------------------- results

void DistinctList::add(py::Handle value) {
  // Containment uses Python equality over the whole list; an error status is raised by
  // check_status before anything is appended.
  const int present = PySequence_Contains(list_.get(), py::present(value.get()));
  py::check_status(present);
  if (present == 0) list_.append(value);
}

}  // namespace ovra::frameworks::derived
