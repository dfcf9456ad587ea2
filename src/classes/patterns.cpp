/*
 * Judges a class's design patterns and anti-patterns from its name and the statements directly in
 * its body, using substring and prefix word tables. design_patterns lower-cases the class name,
 * gathers signs from method names and assignment targets through body_signs, and combines both
 * into eight verdicts. anti_patterns counts methods, accessors and other non-special methods into
 * six verdicts. Both hand their verdicts to verdict_record, which builds one bool per flag key
 * plus the list of labels that hold and its length.
 */
#include <array>
#include <string>
#include <string_view>

#include "classes/class_parts.hpp"
#include "common/rules.hpp"
#include "host/kinds.hpp"

namespace ovra::classes {

namespace {

// Full Unicode lower-casing of a str (str.lower()), with an ASCII fast path.
std::string lower(py::Handle s) {
  // The ASCII path changes only A to Z, which is all that str.lower() changes in ASCII text, and
  // avoids a Python call.
  if (PyUnicode_IS_ASCII(s.get())) {
    std::string text(py::utf8(s));
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  }
  // Non-ASCII text is lowered by the str's own lower() method, which applies Python's full Unicode
  // rules.
  py::Ref lowered = py::Ref::checked(PyObject_CallMethodNoArgs(s.get(), py::interned<"lower">()));
  return py::source_text(lowered);
}

using namespace rules;

// Method names, lower-cased: contains for factories and observers, starts
// with for builders. Assignment targets, lower-cased, mark an instance
// holder when they contain "instance".
constexpr auto kFactoryMethods = words<NameWord>(has("create", "make", "build", "factory"));
constexpr auto kObserverMethods = words<NameWord>(has("notify", "subscribe", "update"));
// "set_" also starts an accessor below, so a `set_x` method is both a builder sign here and an
// accessor in anti_patterns.
constexpr auto kBuilderMethods = words<NameWord>(starts("with_", "set_", "add_"));
constexpr auto kInstanceHolders = words<NameWord>(has("instance"));

// Class name, lower-cased: contains.
constexpr auto kSingletonNames = words<NameWord>(has("singleton"));
// Used alone for factory_class and together with kAbstractNames, so "AbstractFactory" sets both
// factory_class and abstract_factory.
constexpr auto kFactoryNames = words<NameWord>(has("factory"));
constexpr auto kAbstractNames = words<NameWord>(has("abstract"));
constexpr auto kObserverNames = words<NameWord>(has("observer", "listener", "subscriber"));
constexpr auto kStrategyNames = words<NameWord>(has("strategy", "algorithm"));
constexpr auto kBuilderNames = words<NameWord>(has("builder"));
constexpr auto kAdapterNames = words<NameWord>(has("adapter", "wrapper"));
constexpr auto kFacadeNames = words<NameWord>(has("facade", "interface"));

// Method names: accessors start with "get_" or "set_"; special methods with "__".
constexpr auto kAccessorMethods = words<NameWord>(starts("get_", "set_"));
constexpr auto kSpecialMethods = words<NameWord>(starts("__"));

// A pattern's verdict: the record key of its flag, its label in the list of
// detected patterns, and whether it holds.
struct Verdict {
  // A function returning the interned key, called only when the record is built.
  PyObject* (*key)();
  std::string_view label;
  bool value;
};

// Each verdict's flag, then the labels of those that hold and their count.
template <py::Name Detected, py::Name Count, std::size_t N>
py::Dict verdict_record(const std::array<Verdict, N>& verdicts) {
  // Room for the N flags plus the detected list and its count.
  py::Dict d = py::Dict::presized(static_cast<Py_ssize_t>(N) + 2);
  // Flags and labels both follow array order, so the detected list keeps the order in which the
  // verdicts are declared.
  for (const Verdict& v : verdicts) d.set(v.key(), v.value ? Py_True : Py_False);
  py::List detected = py::List::make();
  for (const Verdict& v : verdicts) {
    if (v.value) detected.append_str(v.label);
  }
  d.set<Detected>(detected);
  d.set_int<Count>(detected.size());
  return d;
}

// Each flag turns true at the first statement that shows it and never turns back.
struct BodySigns {
  bool has_new = false, factory_method = false, observer_method = false, builder_method = false;
  bool instance_holder = false;
};

// Only top-level statements of the body are examined; for a non-list body every sign stays false.
BodySigns body_signs(py::Handle body) {
  BodySigns signs;
  if (!py::is_list(body)) return signs;
  for (py::Handle stmt : py::items(body)) {
    switch (kind_of(stmt)) {
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef: {
        py::Ref name = py::opt_attr<"name">(stmt);
        if (!name || !py::is_str(name)) break;
        // `__new__` is compared exactly, before lower-casing; the lower-cased name then feeds the
        // three method tables, e.g. "CreateUser" becomes "createuser", which contains "create".
        if (py::utf8(name) == "__new__") signs.has_new = true;
        const std::string m = lower(name);
        signs.factory_method = signs.factory_method || kFactoryMethods.any(m);
        signs.observer_method = signs.observer_method || kObserverMethods.any(m);
        signs.builder_method = signs.builder_method || kBuilderMethods.any(m);
        break;
      }
      case Kind::Assign: {
        py::Ref targets = py::opt_attr<"targets">(stmt);
        if (!targets || !py::is_list(targets)) break;
        for (py::Handle target : py::items(targets)) {
          py::Ref id = py::opt_attr<"id">(target);
          // Only targets with an `id` count, so `_instance = None` marks a holder while
          // `cls._instance = ...` or a tuple target does not.
          if (id && py::is_str(id) && kInstanceHolders.any(lower(id))) {
            signs.instance_holder = true;
          }
        }
        break;
      }
      default:
        break;
    }
  }
  return signs;
}

}  // namespace

py::Dict design_patterns(py::Handle name, py::Handle body) {
  const std::string c = lower(name);
  const BodySigns signs = body_signs(body);

  using py::interned;
  // Without a telling class name, a singleton needs both an instance holder and a `__new__`
  // method.
  const std::array<Verdict, 8> verdicts{{
      {interned<"singleton_class">, "singleton", kSingletonNames.any(c) || (signs.instance_holder && signs.has_new)},
      {interned<"factory_class">, "factory", kFactoryNames.any(c) || signs.factory_method},
      {interned<"observer_class">, "observer", kObserverNames.any(c) || signs.observer_method},
      {interned<"strategy_class">, "strategy", kStrategyNames.any(c)},
      {interned<"abstract_factory">, "abstract_factory", kFactoryNames.any(c) && kAbstractNames.any(c)},
      {interned<"builder_class">, "builder", kBuilderNames.any(c) || signs.builder_method},
      {interned<"adapter_class">, "adapter", kAdapterNames.any(c)},
      {interned<"facade_class">, "facade", kFacadeNames.any(c)},
  }};
  return verdict_record<"detected_class_patterns", "class_pattern_count">(verdicts);
}

py::Dict anti_patterns(py::Handle body) {
  long long methods = 0, accessors = 0, business = 0;
  // When the body is null or not a list, every anti-pattern verdict is false.
  const bool readable = body && py::is_list(body);
  if (readable) {
    for (py::Handle stmt : py::items(body)) {
      const Kind kind = kind_of(stmt);
      if (kind != Kind::FunctionDef && kind != Kind::AsyncFunctionDef) continue;
      // Each def counts as a method before its name is checked, so a def without a str name counts
      // toward the totals but is neither accessor nor business.
      ++methods;
      py::Ref name = py::opt_attr<"name">(stmt);
      if (!name || !py::is_str(name)) continue;
      const std::string_view n = py::utf8(name);
      // Names are tested as written, not lower-cased. Example: get_a, set_a and __init__ give
      // methods 3, accessors 2, business 0, so anemic_model and data_class hold and lazy_class
      // does not.
      if (kAccessorMethods.any(n)) {
        ++accessors;
      } else if (!kSpecialMethods.any(n)) {
        ++business;
      }
    }
  }

  using py::interned;
  // god_object needs at least 21 methods; lazy_class needs fewer than 3.
  const std::array<Verdict, 6> verdicts{{
      {interned<"god_object">, "god_object", readable && methods >= 21},
      {interned<"anemic_model">, "anemic_model", readable && accessors > business && business < 3},
      {interned<"feature_envy">, "feature_envy", false},
      {interned<"inappropriate_intimacy">, "inappropriate_intimacy", false},
      {interned<"lazy_class">, "lazy_class", readable && methods < 3},
      {interned<"data_class">, "data_class", readable && business == 0 && accessors > 0},
  }};
  return verdict_record<"detected_anti_patterns", "anti_pattern_count">(verdicts);
}

}  // namespace ovra::classes
