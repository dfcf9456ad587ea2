// Side effects by the resolved names of calls, and the environment variables
// a body reads.
#include "common/call_arguments.hpp"
#include "common/naming.hpp"
#include "common/rules.hpp"
#include "context/parts.hpp"

namespace ovra::context {

namespace {

using namespace ovra::rules;

// The category a table entry gives. With by_mode set, category_of switches the call to
// filesystem_write when the call's mode argument writes.
struct Effect {
  Category category = Category::none;
  bool by_mode = false;  // `open`: written when its mode says so, else read
};

// Rules are tested against the call's resolved dotted name, and category_of uses the first entry
// that matches. For example, "requests.get" starts with "requests." and so is network, "os.system"
// is subprocess, and a bare "open" is filesystem_read with by_mode set.
constexpr auto kCategories = table<CallWord, Effect>({
    {starts("requests.", "httpx.", "aiohttp.", "urllib.request.", "http.client.", "socket.", "boto3.", "urllib3."),
     {Category::network}},
    {starts("smtplib."), {Category::email}},
    {either(starts("subprocess.", "os.exec", "os.spawn"), is("os.system", "os.popen")), {Category::subprocess}},
    {either(starts("sqlite3.", "psycopg2.", "psycopg.", "pymysql.", "redis.", "pymongo."), has(".objects.")),
     {Category::database}},
    {is("time.sleep", "asyncio.sleep"), {Category::sleep}},
    {starts("pathlib.").and_also(has(".read_")), {Category::filesystem_read}},
    {starts("pathlib.").and_also(has(".write_", ".mkdir", ".unlink", ".touch", ".rmdir", ".rename")),
     {Category::filesystem_write}},
    {either(starts("shutil."),
            is("os.remove", "os.rename", "os.makedirs", "os.unlink", "os.rmdir", "os.mkdir", "os.replace")),
     {Category::filesystem_write}},
    {is("os.listdir", "os.scandir", "os.walk", "glob.glob", "glob.iglob"), {Category::filesystem_read}},
    {is("open", "io.open"), {Category::filesystem_read, true}},
});

// effects indexes its lists by each category's enumerator value and names them through kListed[i].
// This array must therefore list the categories in enumerator order, which is the same order as
// the texts in category_text.
constexpr Category kListed[] = {Category::network,    Category::filesystem_read, Category::filesystem_write,
                                Category::subprocess, Category::database,        Category::email,
                                Category::sleep};

// The argument at `position`, else the keyword `name`; empty when neither is given.
py::Ref argument(py::Handle call, std::size_t position, std::string_view name) {
  // A positional argument wins over a keyword. It is taken only when the call's positional list is
  // long enough; for open(p, "w") and position 1, that gives "w".
  py::Ref args = py::attr<"args">(call);
  if (py::is_list(args) && static_cast<std::size_t>(PyList_GET_SIZE(args.get())) > position) {
    return common::positional(call, position);
  }
  return common::keyword(call, name);
}

// An open call whose mode is missing or is not a str constant counts as a read.
bool writes(py::Handle open_call) {
  py::Ref mode = argument(open_call, 1, "mode");
  if (!mode) return false;
  py::Ref value = constant_value(mode);
  if (!py::is_str(value)) return false;
  // Any of write, append, exclusive create or update marks a write. So "r+" and "ab" write, while
  // "rb" reads.
  return py::utf8(value).find_first_of("wax+") != std::string_view::npos;
}

// Appends `name` unless the list holds it.
void add_unique(py::List& list, std::string_view name) {
  py::Ref s = py::str(name);
  // PySequence_Contains returns -1 on error, which check_status handles before the result is used.
  // This is a linear scan, so each resolved name appears once per category in the order it was
  // first seen.
  const int holds = PySequence_Contains(list.get(), s.get());
  py::check_status(holds);
  if (holds == 0) list.append(s);
}

// A variable read: named by a str constant, or by an expression (`name`
// empty) when its name is computed.
struct Read {
  // The call or subscript line. Reads are sorted by it, and the earliest read of a name decides
  // that name's entry.
  long long line;
  std::size_t order;
  std::optional<std::string> name;
  std::string expression;
  // True only for os.environ[K] subscripts; the get/getenv reads pass false.
  bool required;
  // Empty when no default was given or when constant_value yields nothing for it. In that case the
  // entry gets no "default" key.
  py::Ref default_value;
};

// Nothing for a constant that is no str (the read fails).
std::optional<Read> read_of(py::Handle key_node, long long line, std::size_t order, bool required) {
  // A str constant gives a named read, and a non-str constant such as os.environ[1] gives nothing.
  // A non-constant key gives an unnamed read that carries the key's unparsed text.
  py::Ref key = constant_value(key_node);
  if (py::is_str(key)) return Read{line, order, py::source_text(key), {}, required, {}};
  if (key) return std::nullopt;
  return Read{line, order, std::nullopt, unparse(key_node), required, {}};
}

void add_variable(py::List& env, std::unordered_set<std::string>& names,
                  std::unordered_set<std::string>& expressions, Read& r) {
  if (r.name ? !names.insert(*r.name).second : !expressions.insert(r.expression).second) return;
  py::Dict entry = py::Dict::make();
  if (r.name) {
    entry.set_str<"name">(*r.name);
  } else {
    // A None name tells a consumer that the variable name is computed and that "expression" holds
    // its text.
    entry.set<"name">(py::none());
    entry.set_str<"expression">(r.expression);
  }
  entry.set_bool<"required">(r.required);
  if (r.default_value) entry.set<"default">(r.default_value);
  env.append(entry);
}

using ResolveChain = std::function<std::optional<std::string>(std::string_view)>;

// The environment variables read: `os.environ[K]` (required), and
// `os.environ.get` / `os.getenv` (with a constant default when given, unless
// only reads without a default are wanted). K is a str constant, else the
// expression that computes the name.
py::List environment(const Facts& facts, const std::vector<ResolvedCall>& calls, const ResolveChain& resolve_chain,
                     bool without_default_only) {
  py::List env = py::List::make();
  std::vector<Read> reads;
  for (const py::Ref& sub : facts.subscripts) {
    py::Ref ctx = py::attr<"ctx">(sub);
    // Only loads count. Stores such as os.environ[K] = v and deletes are skipped.
    if (py::type_name(ctx) != "Load") continue;
    const std::string value = common::dotted_name(py::attr<"value">(sub));
    // A chain is kept only when resolve_chain maps it to exactly "os.environ". A chain it cannot
    // resolve yields "" and is skipped, as is any dotted name that contains "unknown".
    if (value.find("unknown") != std::string::npos || resolve_chain(value).value_or("") != "os.environ") continue;
    py::Ref key_node = py::attr<"slice">(sub);
    // A slice such as os.environ[a:b] names no single variable.
    if (kind_of(key_node) == Kind::Slice) continue;
    if (std::optional<Read> r = read_of(key_node, line_of(sub), reads.size(), true)) reads.push_back(std::move(*r));
  }
  for (const ResolvedCall& c : calls) {
    if (c.resolved != "os.environ.get" && c.resolved != "os.getenv") continue;
    py::Ref key_node = argument(c.event->node, 0, "key");
    // A missing key or a starred key (os.getenv(*args)) names no single variable.
    if (!key_node || kind_of(key_node) == Kind::Starred) continue;
    py::Ref given = argument(c.event->node, 1, "default");
    // import_time_effects passes true, so at module level only reads given without a default are
    // listed.
    if (given && without_default_only) continue;
    std::optional<Read> r = read_of(key_node, c.event->line, reads.size(), false);
    if (!r) continue;
    if (given) r->default_value = constant_value(given);
    reads.push_back(std::move(*r));
  }
  // The sort is stable, so reads on one line keep their collection order, with subscripts before
  // calls.
  std::stable_sort(reads.begin(), reads.end(), [](const Read& a, const Read& b) { return a.line < b.line; });
  std::unordered_set<std::string> names, expressions;
  for (Read& r : reads) add_variable(env, names, expressions, r);
  return env;
}

// Resolves the calls once and reuses them for both the category lists and the environment reads.
// The record has one list per kListed category, which may be empty, plus "environment".
py::Dict effects(const Facts& facts, const ResolveChain& resolve_chain, bool without_default_only) {
  std::vector<ResolvedCall> calls = resolved_calls(facts, resolve_chain);
  py::Dict record = py::Dict::make();
  std::vector<py::List> lists;
  for (std::size_t i = 0; i < std::size(kListed); ++i) lists.push_back(py::List::make());
  for (const ResolvedCall& c : calls) {
    // Calls that did not resolve have an empty name and fall into no category.
    if (c.resolved.empty()) continue;
    const Category category = category_of(c.resolved, c.event->node);
    if (category == Category::none) continue;
    // The cast relies on kListed being in enumerator order; category_of never returns none at this
    // point.
    add_unique(lists[static_cast<std::size_t>(category)], c.resolved);
  }
  for (std::size_t i = 0; i < std::size(kListed); ++i) record.set(category_text(kListed[i]), lists[i]);
  record.set<"environment">(environment(facts, calls, resolve_chain, without_default_only));
  return record;
}

}  // namespace

// A by_mode entry becomes filesystem_write only when a call node is given and its mode writes. For
// example, open(p, "a") is filesystem_write, while open(p) or a null call stays filesystem_read.
Category category_of(std::string_view resolved, py::Handle call) {
  const Effect* e = kCategories.first(resolved);
  if (!e) return Category::none;
  if (e->by_mode && call && writes(call)) return Category::filesystem_write;
  return e->category;
}

std::string_view category_text(Category c) {
  // In the order of the enumerators; none has no text.
  constexpr std::string_view kTexts[] = {
      "network", "filesystem_read", "filesystem_write", "subprocess", "database", "email", "sleep", ""};
  // Ties the array's length to none's value, so the texts cover every enumerator up to and
  // including none.
  static_assert(std::size(kTexts) == static_cast<std::size_t>(Category::none) + 1);
  return kTexts[static_cast<std::size_t>(c)];
}

// Resolves chains in the method's scope and lists every environment read, including those that
// have a default.
py::Dict side_effects(const MethodScope& m, const Facts& facts) {
  return effects(
      facts,
      [&](std::string_view chain) -> std::optional<std::string> {
        std::optional<Resolution> r = resolve(m, chain);
        return r ? r->resolved : std::nullopt;
      },
      false);
}

// Resolves chains in the module's scope and lists only environment reads without a default.
py::Dict import_time_effects(const ModuleScope& s, const Facts& facts) {
  return effects(facts, [&](std::string_view chain) { return resolve_in_module(s, chain).resolved; }, true);
}

}  // namespace ovra::context
