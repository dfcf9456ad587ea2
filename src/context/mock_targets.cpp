// One mock target per distinct call chain the method makes on a name it does
// not own: where to patch it and what to configure on the mock.
#include "common/naming.hpp"
#include "context/parts.hpp"

namespace ovra::context {

namespace {

py::Ref optional_str(const std::optional<std::string>& s) { return s ? py::str(*s) : py::none(); }

bool is_function(Kind kind) { return kind == Kind::FunctionDef || kind == Kind::AsyncFunctionDef; }

// How the instance attribute `name` gets its value: from a constructor
// parameter, from a call of an imported or module-level class, from the class
// body, or unknown.
std::string injection(const MethodScope& m, std::string_view name) {
  // When several `__init__` defs exist, the last one is used.
  py::Ref init;
  py::Ref body = py::attr<"body">(m.class_node);
  if (py::is_list(body)) {
    for (py::Handle stmt : py::items(body)) {
      if (!is_function(kind_of(stmt))) continue;
      py::Ref n = py::attr<"name">(stmt);
      if (py::is_str(n) && py::utf8(n) == "__init__") init = py::Ref::borrow(stmt);
    }
  }
  if (init) {
    std::unordered_set<std::string> params;
    std::string self_name;
    py::Ref args = py::attr<"args">(init);
    for (py::Ref list : {py::attr<"posonlyargs">(args), py::attr<"args">(args), py::attr<"kwonlyargs">(args)}) {
      if (!py::is_list(list)) continue;
      for (py::Handle a : py::items(list)) {
        std::string arg(py::utf8(py::attr<"arg">(a)));
        // The first parameter across posonlyargs, args and kwonlyargs becomes the instance name,
        // and every later one is a constructor parameter. `*args` and `**kwargs` are not included.
        if (self_name.empty()) {
          self_name = arg;
        } else {
          params.insert(std::move(arg));
        }
      }
    }
    const std::string attribute = self_name + "." + std::string(name);
    std::string found;
    bool assigned = false;
    common::for_each_statement(
        py::attr<"body">(init), [&](py::Handle node, Kind kind, std::span<const common::Enclosing>) {
          // Only the first assignment to `self.<name>` that has a value decides. `assigned` stays
          // set even when that value gives no classification, so later assignments are ignored.
          if (assigned || (kind != Kind::Assign && kind != Kind::AnnAssign)) return;
          py::Ref targets = kind == Kind::Assign ? py::attr<"targets">(node) : py::Ref();
          bool hits = false;
          if (kind == Kind::AnnAssign) {
            hits = common::dotted_name(py::attr<"target">(node)) == attribute;
          } else if (py::is_list(targets)) {
            for (py::Handle t : py::items(targets)) hits = hits || common::dotted_name(t) == attribute;
          }
          if (!hits) return;
          py::Ref value = py::attr<"value">(node);
          if (!value || value.is_none()) return;
          assigned = true;
          const Kind value_kind = kind_of(value);
          if (value_kind == Kind::Name) {
            std::string id(py::utf8(py::attr<"id">(value)));
            // `self.db = db`, with db a constructor parameter, gives "ctor_param:db". A bare name
            // that is not a parameter stays unclassified.
            if (params.contains(id)) found = "ctor_param:" + id;
          } else if (value_kind == Kind::Call) {
            const std::string callee = common::dotted_name(py::attr<"func">(value));
            const std::size_t dot = callee.find('.');
            // A call through a constructor parameter, such as `factory.make()`, is not resolved. A
            // module binding that is neither builtin nor unknown and has a patch target gives
            // "ctor_call:" plus that target.
            if (callee.find("unknown") != std::string::npos || params.contains(callee.substr(0, dot))) return;
            Resolution r = resolve_in_module(*m.module, callee);
            if (r.patch && r.binding != Binding::builtin && r.binding != Binding::unknown)
              found = "ctor_call:" + *r.patch;
          }
        });
    if (!found.empty()) return found;
  }
  // With no classification from `__init__`, a name assigned in the class body gives "class_attr",
  // and anything else gives "unknown".
  if (m.class_attrs.contains(std::string(name))) return "class_attr";
  return "unknown";
}

}  // namespace

py::List mock_targets(const MethodScope& m, const Facts& facts) {
  py::List targets = py::List::make();
  std::unordered_set<std::string> seen;
  for (const Event& e : facts.events) {
    // Only call events that are not raised and whose callee lacks "unknown" are used. Each callee
    // is reported once, at its first usable event.
    if (e.type != Event::Type::call || e.raised || e.callee.find("unknown") != std::string::npos) continue;
    if (seen.contains(e.callee)) continue;
    std::optional<Resolution> r = resolve(m, e.callee);
    // A callee that resolve rejects is not marked seen, so later events of it are tried again.
    if (!r) continue;
    seen.insert(e.callee);
    py::Dict entry = py::Dict::make();
    entry.set_str<"expression">(e.callee);
    entry.set_int<"line">(e.line);
    entry.set_str<"binding">(binding_text(r->binding));
    entry.set<"resolved">(optional_str(r->resolved));
    entry.set<"patch">(optional_str(r->patch));
    entry.set<"configure">(optional_str(r->configure));
    entry.set<"new">(optional_str(r->new_object));
    entry.set_bool<"create">(r->create);
    const Category category = r->resolved ? category_of(*r->resolved, e.node) : Category::none;
    // A category needs a resolved name; without one, or for Category::none, the key is None.
    entry.set<"category">(category == Category::none ? py::none() : py::str(category_text(category)));
    if (r->binding == Binding::self_attr) {
      // Strips self_name and its dot: `self.client.get` leaves "client.get", and injection is
      // asked about "client".
      std::string_view rest = std::string_view(e.callee).substr(m.self_name.size() + 1);
      entry.set_str<"inject">(injection(m, rest.substr(0, rest.find('.'))));
    }
    targets.append(entry);
  }
  return targets;
}

}  // namespace ovra::context
