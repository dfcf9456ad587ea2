// Literal values and inferred types of expressions, and whether an inferred
// type fits an annotation text.
#include <algorithm>
#include <array>

#include "host/kinds.hpp"
#include "types/types.hpp"

namespace ovra::types {

namespace {

// ---------------------------------------------------------------- literal values

py::Ref literal_elements(py::Handle node) {
  py::Ref elts = py::attr<"elts">(node);
  // A node whose elts is not a list raises TypeError naming the node's type, so a malformed List,
  // Tuple or Set node is reported instead of being read as None.
  if (!py::is_list(elts)) {
    py::raise_format(PyExc_TypeError, "%.50s elts is not a list", py::type_name(node).data());
  }
  py::List out = py::List::make();
  // Each element goes back through literal_value, so nested containers recurse, and an element of
  // a kind with no literal value becomes None in its slot instead of failing the whole list.
  for (py::Handle elt : py::items(elts)) out.append(literal_value(elt));
  return out;
}

py::Ref literal_dict(py::Handle node) {
  py::Ref keys = py::attr<"keys">(node);
  py::Ref values = py::attr<"values">(node);
  // Unlike literal_elements, a Dict node without list keys and values gives None rather than
  // raising.
  if (!py::is_list(keys) || !py::is_list(values)) return py::none();
  py::Dict out = py::Dict::make();
  // Pairs run to the shorter of the two lists, and both sizes are read again on every pass because
  // evaluating a node may change the lists.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()) && i < PyList_GET_SIZE(values.get()); ++i) {
    // Owned: evaluating one node may change the lists.
    py::Ref key_node = py::Ref::borrow(PyList_GET_ITEM(keys.get(), i));
    py::Ref value_node = py::Ref::borrow(PyList_GET_ITEM(values.get(), i));
    py::Ref key = literal_value(key_node);
    py::Ref value = literal_value(value_node);
    out.set(key, value);
  }
  return out;
}

}  // namespace

py::Ref literal_value(py::Handle node) {
  // Bounds the recursion through nested List, Tuple, Set and Dict nodes.
  py::DepthGuard guard;
  switch (kind_of(node)) {
    case Kind::Constant:
    case Kind::NameConstant:
      return py::attr<"value">(node);
    case Kind::Num:
      return py::attr<"n">(node);
    case Kind::Str:
    case Kind::Bytes:
      return py::attr<"s">(node);
    case Kind::List:
      return literal_elements(node);
    case Kind::Tuple:
      // Tuple and Set reuse the list that literal_elements builds; a null result, such as
      // PySet_New refusing the list element of {[1]}, goes through py::Ref::checked.
      return py::Ref::checked(PyList_AsTuple(literal_elements(node).get()));
    case Kind::Set:
      return py::Ref::checked(PySet_New(literal_elements(node).get()));
    case Kind::Dict:
      return literal_dict(node);
    case Kind::Ellipsis:
      return py::Ref::borrow(Py_Ellipsis);
    default:
      // Names, calls and every other kind have no literal value and give None, which looks the
      // same as a literal None.
      return py::none();
  }
}

// ---------------------------------------------------------------- inference

std::string python_type_name(std::string_view class_name) {
  // Only the runtime class name NoneType is renamed, to "None"; "int" and the rest pass through
  // unchanged.
  return std::string(class_name == "NoneType" ? std::string_view("None") : class_name);
}

namespace {

// A call of one of these names builds a value of that type.
constexpr std::array<std::string_view, 10> kConstructors{
    "int", "float", "str", "bool", "list", "dict", "set", "tuple", "bytes", "frozenset",
};

std::string infer_call(py::Handle call) {
  py::Ref func = py::opt_attr<"func">(call);
  // Only a bare-name callee such as int(x) is typed; an attribute callee such as a.b() gives
  // "unknown".
  if (!func || kind_of(func) != Kind::Name) return "unknown";
  py::Ref id = py::opt_attr<"id">(func);
  if (!id || !py::is_str(id)) return "unknown";
  // The name is matched against kConstructors, so str(5) gives "str" and foo() gives "unknown".
  return std::string(called_name_type(py::optional_step([&] { return py::utf8(id); })));
}

std::string infer_bin_op(py::Handle node) {
  py::Ref op = py::opt_attr<"op">(node);
  if (!op) return "unknown";
  const Kind op_kind = kind_of(op);
  switch (op_kind) {
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mult:
    case Kind::Div:
    case Kind::FloorDiv:
    case Kind::Mod:
    case Kind::Pow: {
      py::Ref left = py::opt_attr<"left">(node);
      // The right operand is read only when the left one exists; if either is missing the result
      // is "unknown".
      py::Ref right = left ? py::opt_attr<"right">(node) : py::Ref();
      if (!right) return "unknown";
      const std::string l = infer_type(left);
      const std::string r = infer_type(right);
      // A float on either side gives "float" whatever the other side infers, so 1 + 2.0 is
      // "float".
      if (l == "float" || r == "float") return "float";
      // An int on the left gives "int" only with an int on the right; 1 + "a" gives "unknown".
      if (l == "int") return r == "int" ? "int" : "unknown";
      // Only str + str is "str"; "a" * 3 gives "unknown" because the right side is int.
      if (l == "str" && r == "str" && op_kind == Kind::Add) return "str";
      return "unknown";
    }
    case Kind::BitOr:
    case Kind::BitAnd:
    case Kind::BitXor:
    case Kind::LShift:
    case Kind::RShift:
      // Bitwise operators and shifts give "int" without looking at the operands.
      return "int";
    default:
      return "unknown";
  }
}

std::string infer_if_exp(py::Handle node) {
  py::Ref body = py::opt_attr<"body">(node);
  py::Ref orelse = body ? py::opt_attr<"orelse">(node) : py::Ref();
  if (!orelse) return "unknown";
  std::string a = infer_type(body);
  std::string b = infer_type(orelse);
  // Equal branch types collapse into one. Otherwise both are joined, so 1 if c else "x" gives
  // "Union[int, str]", and a branch that is itself a Union ends up nested inside the new text.
  if (a == b) return a;
  return "Union[" + a + ", " + b + "]";
}

}  // namespace

std::string_view called_name_type(std::string_view name) {
  // On a match the result views the caller's string, so it lives only as long as that string;
  // "unknown" is a literal.
  return std::find(kConstructors.begin(), kConstructors.end(), name) != kConstructors.end() ? name : "unknown";
}

std::string infer_type(py::Handle node) {
  // Guards the recursion through UnaryOp, BinOp and IfExp.
  py::DepthGuard guard;
  switch (kind_of(node)) {
    case Kind::Constant:
      // The type comes from the constant's class: 3 gives "int", True gives "bool", and None gives
      // "None".
      return python_type_name(py::type_name(py::attr<"value">(node)));
    case Kind::Num:
      return python_type_name(py::type_name(py::attr<"n">(node)));
    case Kind::Str:
      return "str";
    case Kind::NameConstant: {
      py::Ref value = py::attr<"value">(node);
      // NameConstant None gives "NoneType" where Constant None gives "None"; compatible treats the
      // two as the same through is_none_name.
      return value.is_none() ? "NoneType" : python_type_name(py::type_name(value));
    }
    case Kind::List:
      return "list";
    case Kind::Dict:
      return "dict";
    case Kind::Tuple:
      return "tuple";
    case Kind::Set:
      return "set";
    case Kind::Name: {
      py::Ref id = py::attr<"id">(node);
      if (!py::is_str(id)) return "unknown";
      const std::string_view name = py::utf8(id);
      // Without scope tracking, only these three names are typed; every other name gives
      // "unknown".
      if (name == "True" || name == "False") return "bool";
      if (name == "None") return "NoneType";
      return "unknown";
    }
    case Kind::Call:
      return infer_call(node);
    case Kind::BinOp:
      return infer_bin_op(node);
    case Kind::UnaryOp: {
      py::Ref operand = py::opt_attr<"operand">(node);
      // The operator is ignored and the operand's type is used, so -2.5 gives "float".
      return operand ? infer_type(operand) : "unknown";
    }
    case Kind::Compare:
    case Kind::BoolOp:
      // Comparisons and boolean operations give "bool" whatever their operands are.
      return "bool";
    case Kind::IfExp:
      return infer_if_exp(node);
    case Kind::Bytes:
      return "bytes";
    case Kind::Ellipsis:
      return "ellipsis";
    default:
      return "unknown";
  }
}

// ---------------------------------------------------------------- compatibility

namespace {

// Nesting of unwraps and union members a comparison follows before it gives
// up as not compatible; real annotations stay far below it.
constexpr int kCompatibilityDepth = 200;

constexpr bool is_none_name(std::string_view t) { return t == "None" || t == "NoneType"; }

constexpr bool is_numeric(std::string_view t) { return t == "int" || t == "float" || t == "complex"; }

// The members of a union text, or nothing when they are the text itself
// (a string annotation without a closing "]"): such a text is no union here.
std::vector<std::string> proper_members(std::string_view text) {
  std::vector<std::string> members = union_members(text);
  // union_members can give back the whole text as its single member. Clearing that case keeps
  // compatible from calling itself on the same pair again and again until it reaches the depth
  // limit.
  if (members.size() == 1 && members.front() == text) members.clear();
  return members;
}

bool compatible(std::string_view annotation, std::string_view inferred, int depth) {
  if (annotation == inferred) return true;
  if (annotation == "Any" || inferred == "Any") return true;
  if (is_none_name(annotation) && is_none_name(inferred)) return true;
  // The limit is checked only after the cheap checks, so equal texts and Any still match at any
  // depth.
  if (depth >= kCompatibilityDepth) return false;

  const bool annotation_optional = is_optional(annotation);
  const bool inferred_optional = is_optional(inferred);
  // An Optional annotation accepts an inferred None directly.
  if (annotation_optional && is_none_name(inferred)) return true;
  // When only one side is Optional, that side is unwrapped and compared again: Optional[int]
  // against int becomes int against int.
  if (annotation_optional && !inferred_optional) return compatible(unwrap_optional(annotation), inferred, depth + 1);
  if (inferred_optional && !annotation_optional) return compatible(annotation, unwrap_optional(inferred), depth + 1);

  // A union whose members are the text itself counts as no union.
  if (is_union(annotation)) {
    // For an annotation union, any one compatible member is enough: Union[int, str] accepts "str".
    const std::vector<std::string> members = proper_members(annotation);
    if (!members.empty()) {
      return std::any_of(members.begin(), members.end(),
                         [&](const std::string& m) { return compatible(m, inferred, depth + 1); });
    }
  }
  if (is_union(inferred)) {
    // For an inferred union, any one compatible member is also enough, so the inferred "Union[int,
    // str]" fits an int annotation.
    const std::vector<std::string> members = proper_members(inferred);
    if (!members.empty()) {
      return std::any_of(members.begin(), members.end(),
                         [&](const std::string& m) { return compatible(annotation, m, depth + 1); });
    }
  }
  // The last check lets int, float and complex match one another in either direction, so an int
  // annotation accepts "float".
  return is_numeric(annotation) && is_numeric(inferred);
}

}  // namespace

bool types_compatible(std::string_view annotation, std::string_view inferred) {
  // Every comparison starts at depth 0 and counts each unwrap or union member it follows.
  return compatible(annotation, inferred, 0);
}

}  // namespace ovra::types
