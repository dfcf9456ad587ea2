// section_flags(): the flags of the framework sections of a function record,
// in the order the sections run, each once.
#include <algorithm>
#include <vector>

#include "frameworks/sections.hpp"
#include "native/native_functions.hpp"

namespace ovra::native {

namespace {

PyObject* section_flags(PyObject*, PyObject*) {
  return py::guarded([]() -> py::Ref {
    std::vector<std::string_view> seen;
    py::List flags = py::List::make();
    for (const frameworks::Section& section : frameworks::kSections) {
      if (std::find(seen.begin(), seen.end(), section.flag.text) != seen.end()) continue;
      seen.push_back(section.flag.text);
      flags.append_str(section.flag.text);
    }
    return py::Ref(std::move(flags));
  });
}

}  // namespace

std::vector<PyMethodDef> section_functions() {
  return {{"section_flags", section_flags, METH_NOARGS,
           "section_flags()\n--\n\nThe flags of the framework sections, in the order they run."}};
}

}  // namespace ovra::native
