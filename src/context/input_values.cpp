// The values worth trying: the body's constants, and the boundaries of each
// comparison between a parameter-derived expression and a constant.
#include <cmath>
#include <limits>

#include "common/naming.hpp"
#include "context/parts.hpp"

namespace ovra::context {

namespace {

// How a comparison operator is reported. `ordering` marks the four order operators, and only these
// make an integer constant also get a probe one below it.
struct Operator {
  std::string_view text;
  std::string_view flipped;  // with the operands swapped; empty when it cannot be
  bool ordering;
};

// Maps an ast comparison node by its type name. Any other type yields nothing, and boundary then
// skips that comparison. Eq, NotEq, Is and IsNot flip to themselves because swapping their
// operands keeps their meaning.
std::optional<Operator> operator_of(py::Handle op) {
  const std::string_view type = py::type_name(op);
  if (type == "Lt") return Operator{"<", ">", true};
  if (type == "LtE") return Operator{"<=", ">=", true};
  if (type == "Gt") return Operator{">", "<", true};
  if (type == "GtE") return Operator{">=", "<=", true};
  if (type == "Eq") return Operator{"==", "==", false};
  if (type == "NotEq") return Operator{"!=", "!=", false};
  if (type == "In") return Operator{"in", "", false};
  if (type == "NotIn") return Operator{"not in", "", false};
  if (type == "Is") return Operator{"is", "is", false};
  if (type == "IsNot") return Operator{"is not", "is not", false};
  return std::nullopt;
}

// A parameter, `param.attr`, `param[...]` or `len(param)`.
bool parameter_derived(const MethodScope& m, py::Handle node) {
  py::DepthGuard guard;
  switch (kind_of(node)) {
    case Kind::Name:
      return m.params.contains(std::string(py::utf8(py::attr<"id">(node))));
    // Recursion descends through the `value` of each Attribute or Subscript. So `a.b[0].c` counts
    // as derived when `a` is a parameter, and a name that is not a parameter ends the chain as
    // false.
    case Kind::Attribute:
    case Kind::Subscript:
      return parameter_derived(m, py::attr<"value">(node));
    case Kind::Call: {
      // `len` counts only when it is called by that bare name, is not shadowed in the method, and
      // takes exactly one argument that is itself parameter-derived.
      if (common::dotted_name(py::attr<"func">(node)) != "len" || shadowed(m, "len")) return false;
      py::Ref args = py::attr<"args">(node);
      return py::is_list(args) && PyList_GET_SIZE(args.get()) == 1 &&
             parameter_derived(m, PyList_GET_ITEM(args.get(), 0));
    }
    default:
      return false;
  }
}

// A constant, or a module-level constant of the file the method does not shadow.
py::Ref compared_value(const MethodScope& m, py::Handle node) {
  // A literal wins. Otherwise only a bare name that is found in the module's constants and is not
  // shadowed counts, so `x > LIMIT` is compared against LIMIT's module value.
  if (py::Ref v = constant_value(node)) return v;
  if (kind_of(node) != Kind::Name) return {};
  std::string id(py::utf8(py::attr<"id">(node)));
  if (shadowed(m, id)) return {};
  auto it = m.module->constants.find(id);
  return it == m.module->constants.end() ? py::Ref() : it->second;
}

// Python's bool is a subclass of int, so True and False are excluded here to keep them out of the
// ±1 probes and the membership maximum.
bool is_int(py::Handle v) { return PyLong_Check(v.get()) && !PyBool_Check(v.get()); }

py::Ref plus(py::Handle v, long long delta) {
  py::Ref d = py::integer(delta);
  return py::Ref::checked(PyNumber_Add(v.get(), d.get()));
}

// Integer 10 under `<` gives probes [9, 10, 11]; under `==` it gives [10, 11]. A float gets its
// neighbouring doubles on each side whatever the operator. Any other constant, such as a string,
// is its own only probe.
py::List probes_of(py::Handle value, const Operator& op) {
  py::List probes = py::List::make();
  if (is_int(value)) {
    if (op.ordering) probes.append(plus(value, -1));
    probes.append(value);
    probes.append(plus(value, 1));
  } else if (PyFloat_Check(value.get())) {
    const double c = PyFloat_AS_DOUBLE(value.get());
    probes.append(py::floating(std::nextafter(c, -std::numeric_limits<double>::infinity())));
    probes.append(value);
    probes.append(py::floating(std::nextafter(c, std::numeric_limits<double>::infinity())));
  } else {
    probes.append(value);
  }
  return probes;
}

// `in` over a literal collection of constants: its members and one value outside.
std::optional<std::pair<py::List, py::List>> membership(py::Handle collection) {
  // Only list, tuple or set literals qualify. A single element that is not a constant drops the
  // whole membership test.
  const Kind kind = kind_of(collection);
  if (kind != Kind::List && kind != Kind::Tuple && kind != Kind::Set) return std::nullopt;
  py::Ref elts = py::attr<"elts">(collection);
  if (!py::is_list(elts)) return std::nullopt;
  py::List members = py::List::make();
  bool ints = true, strs = true, empty_str = false;
  py::Ref max;
  for (py::Handle e : py::items(elts)) {
    py::Ref v = constant_value(e);
    if (!v) return std::nullopt;
    members.append(v);
    ints = ints && is_int(v);
    strs = strs && py::is_str(v);
    if (py::is_str(v) && PyUnicode_GET_LENGTH(v.get()) == 0) empty_str = true;
    if (is_int(v)) {
      // The first integer seen sets max; each later integer replaces it only when it is strictly
      // greater.
      const int greater = max ? PyObject_RichCompareBool(v.get(), max.get(), Py_GT) : 1;
      py::check_status(greater);
      if (greater) max = v;
    }
  }
  py::List probes = py::List::make();
  for (Py_ssize_t i = 0; i < members.size(); ++i) probes.append(members[i]);
  // The outside probe for all-int members [1, 5, 3] is 6. For all-string members without "" it is
  // the empty string. An empty literal or mixed types get no outside probe.
  if (members.size() > 0 && ints) probes.append(plus(max, 1));
  if (members.size() > 0 && strs && !empty_str) probes.append_str("");
  return std::make_pair(members, probes);
}

void add_unique(py::List& list, const py::Dict& entry) {
  // Containment uses equality over the whole entry dict. So the same expression, operator, value
  // and probes from two comparisons are listed once.
  const int holds = PySequence_Contains(list.get(), entry.get());
  py::check_status(holds);
  if (holds == 0) list.append(py::Handle(entry));
}

void boundary(const MethodScope& m, py::Handle left, py::Handle op_node, py::Handle right, py::List& out) {
  std::optional<Operator> op = operator_of(op_node);
  if (!op) return;
  py::Dict entry = py::Dict::make();
  auto emit = [&](py::Handle expr, std::string_view text, py::Handle value, py::List probes) {
    entry.set_str<"expression">(unparse(expr));
    entry.set_str<"operator">(text);
    entry.set<"value">(value);
    entry.set<"probes">(probes);
    add_unique(out, entry);
  };
  // Membership is read only with the parameter side on the left, since `in` has no flipped form.
  if (op->text == "in" || op->text == "not in") {
    if (!parameter_derived(m, left)) return;
    if (auto members = membership(right)) emit(left, op->text, members->first, members->second);
    return;
  }
  py::Handle expr, constant;
  std::string_view text = op->text;
  // A parameter-derived left side wins. When only the right side qualifies, the operator is
  // flipped so the entry reads expression first: `0 < x` becomes `x > 0`.
  if (parameter_derived(m, left)) {
    expr = left;
    constant = right;
  } else if (parameter_derived(m, right)) {
    expr = right;
    constant = left;
    text = op->flipped;
  } else {
    return;
  }
  py::Ref value = compared_value(m, constant);
  if (!value) return;
  // `is` and `is not` are kept only against None, with None as their sole probe. A None constant
  // is dropped for every other operator.
  if (op->text == "is" || op->text == "is not") {
    if (!value.is_none()) return;
    py::List probes = py::List::make();
    probes.append(py::none());
    emit(expr, text, value, probes);
    return;
  }
  if (value.is_none()) return;
  emit(expr, text, value, probes_of(value, *op));
}

}  // namespace

// Constants are deduplicated by the pair (type, value), so 1, 1.0 and True stay separate even
// though they compare equal.
py::Dict input_values(const MethodScope& m, const Facts& facts) {
  py::List constants = py::List::make();
  py::Ref seen = py::Ref::checked(PySet_New(nullptr));
  for (const py::Ref& node : facts.constants) {
    py::Ref v = constant_value(node);
    if (!v) continue;
    py::Ref key = py::Ref::checked(PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(v.get())), v.get()));
    const int holds = PySet_Contains(seen.get(), key.get());
    py::check_status(holds);
    if (holds) continue;
    py::check_status(PySet_Add(seen.get(), key.get()));
    constants.append(v);
  }
  py::List boundaries = py::List::make();
  for (const py::Ref& compare : facts.compares) {
    py::Ref left = py::attr<"left">(compare);
    py::Ref ops = py::attr<"ops">(compare);
    py::Ref comparators = py::attr<"comparators">(compare);
    if (!py::is_list(ops) || !py::is_list(comparators)) continue;
    // n is the shorter of ops and comparators, so a mismatched node cannot index past either list.
    const Py_ssize_t n = std::min(PyList_GET_SIZE(ops.get()), PyList_GET_SIZE(comparators.get()));
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::Ref right = py::Ref::borrow(PyList_GET_ITEM(comparators.get(), i));
      boundary(m, left, PyList_GET_ITEM(ops.get(), i), right, boundaries);
      // A chain `a < b < c` is split into the pairs (a, b) and (b, c): each comparator becomes the
      // left side of the next operator.
      left = right;
    }
  }
  py::Dict record = py::Dict::make();
  record.set<"constants">(constants);
  record.set<"boundaries">(boundaries);
  return record;
}

}  // namespace ovra::context
