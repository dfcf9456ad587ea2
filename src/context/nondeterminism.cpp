// Calls whose result changes from run to run: the clock, random sources,
// identifiers, the order of directory listings and sets, object identity.
#include "common/rules.hpp"
#include "context/parts.hpp"

namespace ovra::context {

namespace {

using namespace ovra::rules;

enum class Source : unsigned char { clock, random, uuid, order, identity };

struct Nondeterministic {
  Source source = Source::clock;
  bool without_arguments = false;  // only when called without arguments (an unseeded generator)
  bool unless_sorted = false;      // not when passed straight to sorted()
  bool when_iterated = false;      // only when iterated over or joined
};

constexpr auto kSources = table<CallWord, Nondeterministic>({
    {is("time.time", "time.monotonic", "time.perf_counter", "time.time_ns", "datetime.datetime.now",
        "datetime.datetime.utcnow", "datetime.datetime.today", "datetime.date.today"),
     {Source::clock}},
    {is("django.utils.timezone.now", "time.monotonic_ns", "time.perf_counter_ns"), {Source::clock}},
    {is("random.Random"), {Source::random, true}},
    {is("uuid.uuid1", "uuid.uuid4"), {Source::uuid}},
    {either(starts("random.", "secrets.", "numpy.random."), is("os.urandom"))
         .unless(is("random.seed", "random.getstate", "random.setstate", "numpy.random.seed")),
     {Source::random}},
    {is("os.listdir", "os.scandir", "glob.glob", "glob.iglob"), {Source::order, false, true}},
    {starts("pathlib.").and_also(ends(".iterdir", ".glob", ".rglob")), {Source::order, false, true}},
    {is("id", "hash"), {Source::identity}},
    {is("set"), {Source::order, false, false, true}},
});

std::string_view source_text_of(Source s) {
  // In the order of the enumerators.
  constexpr std::string_view kTexts[] = {"clock", "random", "uuid", "order", "identity"};
  static_assert(std::size(kTexts) == static_cast<std::size_t>(Source::identity) + 1);
  return kTexts[static_cast<std::size_t>(s)];
}

bool has_arguments(py::Handle call) {
  py::Ref args = py::attr<"args">(call);
  py::Ref keywords = py::attr<"keywords">(call);
  return (py::is_list(args) && PyList_GET_SIZE(args.get()) > 0) ||
         (py::is_list(keywords) && PyList_GET_SIZE(keywords.get()) > 0);
}

}  // namespace

py::List nondeterminism(const MethodScope& m, const Facts& facts) {
  py::List entries = py::List::make();
  std::unordered_set<std::string> seen;
  const auto calls = resolved_calls(facts, [&](std::string_view chain) -> std::optional<std::string> {
    std::optional<Resolution> r = resolve(m, chain);
    return r ? r->resolved : std::nullopt;
  });
  for (const ResolvedCall& c : calls) {
    if (c.resolved.empty()) continue;
    const Nondeterministic* n = kSources.first(c.resolved);
    if (!n) continue;
    const Event& e = *c.event;
    if (n->without_arguments && has_arguments(e.node)) continue;
    if (n->unless_sorted && e.sorted_arg) continue;
    if (n->when_iterated && !e.iterated) continue;
    // A call on a call's result is written as the source gives it.
    const std::string expression = e.callee.starts_with("unknown.") ? unparse(py::attr<"func">(e.node)) : e.callee;
    if (!seen.insert(expression).second) continue;
    py::Dict entry = py::Dict::make();
    entry.set_str<"kind">(source_text_of(n->source));
    entry.set_str<"expression">(expression);
    entry.set_int<"line">(e.line);
    std::optional<Resolution> r = c.through_local ? std::nullopt : resolve(m, e.callee);
    entry.set<"patch">(r && r->patch ? py::str(*r->patch) : py::none());
    entries.append(entry);
  }
  return entries;
}

}  // namespace ovra::context
