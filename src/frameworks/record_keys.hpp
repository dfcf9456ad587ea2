// A section's record declared key by key, each key once: its name, where its
// value comes from (a member of the section's state, a function of the
// state, or a start value), and, for a key that decorator arguments and body
// calls fill, its filler. Adding a key is adding one `Field`.
//
//   return state_record<Field<"route_type", &S::route_type>,
//                       Field<"route_path", start::none, fill_route_path>>(s, in);
//
// A filler takes the inputs (and, when it asks for it, the record built so
// far) and gives the key's value, or nothing to keep the state's.
// It never makes a section fire; a filler that meets a failed read keeps the
// key as it was, and interrupts propagate (see derived::fill).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "frameworks/derived/arguments.hpp"
#include "frameworks/facts.hpp"
#include "host/py.hpp"

namespace ovra::frameworks {

// ---------------------------------------------------------------- values

inline py::Ref value_of(bool flag) { return py::boolean(flag); }
inline py::Ref value_of(std::string_view text) { return py::str(text); }
inline py::Ref value_of(const std::vector<std::string_view>& texts) { return text_list(texts); }
inline py::Ref value_of(const std::vector<std::string>& texts) { return text_list(texts); }
inline py::Ref value_of(const py::Ref& value) { return value; }
inline py::Ref value_of(const py::List& list) { return list; }

// A str, or None when empty.
struct Label {
  std::string_view text;
};

inline py::Ref value_of(Label label) { return label.text.empty() ? py::none() : py::str(label.text); }

// Start values of keys that no rule of the section sets.
namespace start {
inline py::Ref none() { return py::none(); }
inline py::Ref empty_list() { return py::List::make(); }
inline py::Ref empty_dict() { return py::Dict::make(); }
inline py::Ref no() { return py::boolean(false); }
}  // namespace start

// Sources computed from the state: whether a list member is non-empty, and
// one flag of a FlagSet member.
template <auto List>
struct NotEmpty {
  template <class State>
  bool operator()(const State& state) const {
    return !(state.*List).empty();
  }
};
template <auto List>
inline constexpr NotEmpty<List> not_empty{};

// A text member as a str, or None when empty.
template <auto Text>
struct LabelOf {
  template <class State>
  Label operator()(const State& state) const {
    return {state.*Text};
  }
};
template <auto Text>
inline constexpr LabelOf<Text> label_of{};

template <auto Set, auto Flag>
struct FlagOf {
  template <class State>
  bool operator()(const State& state) const {
    return (state.*Set)[Flag];
  }
};
template <auto Set, auto Flag>
inline constexpr FlagOf<Set, Flag> flag_of{};

// ---------------------------------------------------------------- fields

// A record key, the source of its value and its filler (none by default).
template <py::Name Key, auto Source, auto Filler = nullptr>
struct Field {
  template <class State, class Inputs>
  static void store(const State& state, Inputs& in, py::Dict& record) {
    record.set<Key>(source_value(state));
    if constexpr (!std::is_same_v<decltype(Filler), std::nullptr_t>) {
      derived::fill<Key>(record, [&]() -> py::Ref {
        if constexpr (std::is_invocable_v<decltype(Filler), Inputs&, const py::Dict&>) {
          return Filler(in, record);
        } else {
          return Filler(in);
        }
      });
    }
  }

 private:
  template <class State>
  static py::Ref source_value(const State& state) {
    using S = decltype(Source);
    if constexpr (std::is_member_object_pointer_v<S>) {
      return value_of(state.*Source);
    } else if constexpr (std::is_invocable_v<S, const State&>) {
      return value_of(Source(state));
    } else {
      return Source();
    }
  }
};

// The section's record: its `Fields`, in order, from its state; the fillers
// read `in` (a function's derived::Inputs, or what a section's fillers read).
template <class... Fields, class State, class Inputs>
py::Dict state_record(const State& state, Inputs& in) {
  py::Dict record = py::Dict::make();
  (Fields::store(state, in, record), ...);
  return record;
}

}  // namespace ovra::frameworks
