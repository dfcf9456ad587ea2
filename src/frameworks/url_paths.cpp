/*
 * Joins blueprint prefixes and reads the parameters a URL pattern declares. path_params picks one
 * of four private readers by style, and each reader appends PathParam entries to one vector in
 * path order. The angle and regex readers scan `<...>` or `(?P<` segments, while braces tracks
 * nesting depth so a converter may hold braces. join_prefix and nest_prefix share the
 * slash-stripping helpers, so a single '/' sits at each join.
 */
#include "frameworks/url_paths.hpp"

namespace ovra::frameworks::routes {

namespace {

std::string_view rstrip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view lstrip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// `<...>` segments: the text between each "<" and the next ">".
template <class Visit>
void angle_segments(std::string_view pattern, Visit&& visit) {
  // The next search starts just past the closing '>', so a '<' inside a segment opens no segment
  // of its own: "<a<b>" visits "a<b" once.
  for (std::size_t open = pattern.find('<'); open != std::string_view::npos; open = pattern.find('<', open + 1)) {
    const std::size_t close = pattern.find('>', open + 1);
    // An unclosed '<' ends the scan, and no parameter is read for it.
    if (close == std::string_view::npos) return;
    visit(pattern.substr(open + 1, close - open - 1));
    open = close;
  }
}

void converter_first(std::string_view pattern, std::vector<PathParam>& out) {
  angle_segments(pattern, [&](std::string_view inside) {
    // The converter's arguments may hold ":"; the name follows the last one.
    const std::size_t colon = inside.rfind(':');
    if (colon == std::string_view::npos) {
      // "<id>" gives name "id" and no converter.
      out.push_back({std::string(trim(inside)), std::nullopt});
      return;
    }
    std::string_view converter = inside.substr(0, colon);
    // Arguments are dropped from the converter: "<string(length=2):code>" gives converter "string"
    // and name "code".
    if (const std::size_t paren = converter.find('('); paren != std::string_view::npos) {
      converter = converter.substr(0, paren);
    }
    out.push_back({std::string(trim(inside.substr(colon + 1))), std::string(trim(converter))});
  });
}

void name_first(std::string_view pattern, std::vector<PathParam>& out) {
  angle_segments(pattern, [&](std::string_view inside) {
    // The first colon splits the segment here, so "<a:b:c>" gives name "a" and type "b:c".
    const std::size_t colon = inside.find(':');
    if (colon == std::string_view::npos) {
      out.push_back({std::string(trim(inside)), std::nullopt});
    } else {
      out.push_back({std::string(trim(inside.substr(0, colon))), std::string(trim(inside.substr(colon + 1)))});
    }
  });
}

void braces(std::string_view pattern, std::vector<PathParam>& out) {
  std::size_t i = 0;
  while ((i = pattern.find('{', i)) != std::string_view::npos) {
    // Depth starts at 0 because the scan begins on the opening brace itself, which raises it to 1.
    int depth = 0;
    std::size_t end = i;
    for (; end < pattern.size(); ++end) {
      if (pattern[end] == '{') ++depth;
      if (pattern[end] == '}' && --depth == 0) break;
    }
    // An unbalanced '{' ends the scan with the parameters read so far.
    if (end >= pattern.size()) return;
    std::string_view inside = pattern.substr(i + 1, end - i - 1);
    const std::size_t colon = inside.find(':');
    if (colon == std::string_view::npos) {
      out.push_back({std::string(trim(inside)), std::nullopt});
    } else {
      // Unlike the name, the converter keeps its text as written, untrimmed: "{name:{x}}" gives
      // converter "{x}".
      out.push_back({std::string(trim(inside.substr(0, colon))), std::string(inside.substr(colon + 1))});
    }
    // Resuming after the matching '}' keeps braces inside a converter from being read as
    // parameters.
    i = end + 1;
  }
}

void regex_groups(std::string_view pattern, std::vector<PathParam>& out) {
  constexpr std::string_view kGroup = "(?P<";
  for (std::size_t at = pattern.find(kGroup); at != std::string_view::npos; at = pattern.find(kGroup, at + 1)) {
    const std::size_t start = at + kGroup.size();
    const std::size_t close = pattern.find('>', start);
    if (close == std::string_view::npos) return;
    // The name runs to the next '>', and no converter is recorded: "(?P<slug>[-\w]+)" gives
    // "slug".
    out.push_back({std::string(pattern.substr(start, close - start)), std::nullopt});
  }
}

}  // namespace

std::string join_prefix(std::string_view prefix, std::string_view rule) {
  // An empty rule returns the prefix as it is, trailing slash included: ("/api/", "") gives
  // "/api/", while ("/api/", "/users") gives "/api/users".
  if (rule.empty()) return std::string(prefix);
  std::string out(rstrip_slashes(prefix));
  out += '/';
  out += lstrip_slashes(rule);
  return out;
}

std::optional<std::string> nest_prefix(const std::optional<std::string>& outer,
                                       const std::optional<std::string>& inner) {
  if (outer && inner) {
    std::string out(rstrip_slashes(*outer));
    out += '/';
    out += lstrip_slashes(*inner);
    return out;
  }
  // When only one is set it is returned unchanged, and when neither is set the result is empty.
  return inner ? inner : outer;
}

std::vector<PathParam> path_params(std::string_view pattern, ParamStyle style) {
  // The reader of each style, in the order of the enumerators.
  using Reader = void (*)(std::string_view, std::vector<PathParam>&);
  // The readers are indexed by the enumerator's value, so this order must match ParamStyle's.
  constexpr Reader kReaders[] = {converter_first, name_first, braces, regex_groups};
  // Adding a style without a reader, or a reader without a style, fails to compile here.
  static_assert(std::size(kReaders) == static_cast<std::size_t>(ParamStyle::regex) + 1);
  std::vector<PathParam> out;
  kReaders[static_cast<std::size_t>(style)](pattern, out);
  return out;
}

}  // namespace ovra::frameworks::routes
