#include "context/routes/search.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "context/project/project_tree.hpp"

namespace ovra::context::routes {

namespace {

// Words a module that configures routes holds: at most one read of each file
// tells which of them it holds.
constexpr std::array<std::string_view, 6> kConfigWords{
    "register_blueprint", "include_router", "blueprint(", "add_route", "route_prefix", "make_wsgi_app",
};

unsigned words_in(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned bits = 0;
  for (std::size_t i = 0; i < kConfigWords.size(); ++i) {
    if (text.find(kConfigWords[i]) != std::string::npos) bits |= 1u << i;
  }
  return bits;
}

}  // namespace

const std::vector<fs::path>& ProjectFiles::all() {
  if (!walked_) {
    walked_ = true;
    ProjectTree tree = walk_project(root_);
    files_.reserve(tree.python_files.size());
    for (const std::string& relative : tree.python_files) files_.push_back(tree.root / relative);
  }
  return files_;
}

std::vector<fs::path> ProjectFiles::holding(std::string_view word) {
  const auto at = std::find(kConfigWords.begin(), kConfigWords.end(), word);
  std::vector<fs::path> out;
  if (at == kConfigWords.end()) return out;
  const unsigned bit = 1u << static_cast<unsigned>(at - kConfigWords.begin());
  const std::vector<fs::path>& files = all();
  if (!read_) {
    read_ = true;
    words_.reserve(files.size());
    for (const fs::path& f : files) words_.push_back(words_in(f));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (words_[i] & bit) out.push_back(files[i]);
  }
  return out;
}

std::vector<const Module*> Search::configuring_modules(std::string_view word) {
  std::vector<const Module*> out{&module};
  auto add = [&](const Module* m) {
    if (m && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  };
  for (std::string package = module.name; package.find('.') != std::string::npos;) {
    package.resize(package.rfind('.'));
    add(project.load(package));
  }
  for (const fs::path& file : files.holding(word)) add(project.load_file(file));
  return out;
}

std::string app_text(const Module& module, int scope, std::string_view name) {
  std::string out = module.name + ":";
  if (scope == 0) {
    out += name;
  } else {
    out += module.scope_names[static_cast<std::size_t>(scope)];
    out += "()";
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void add_methods(std::vector<std::string>& methods, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    std::string m = upper(t);
    if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(std::move(m));
  }
}

}  // namespace ovra::context::routes
