/*
 * Builds the derived inputs once, then runs each table section in order, storing its record when
 * given and always its flag.
 */
#include "frameworks/sections.hpp"

namespace ovra::frameworks {

void run_sections(const FunctionFacts& facts, py::Dict& record) {
  derived::Inputs in(facts);
  for (const Section& section : kSections) {
    py::Ref info = section.run(facts, in);
    if (info) record.set(section.info.interned(), info);
    record.set(section.flag.interned(), info ? Py_True : Py_False);
  }
}

}  // namespace ovra::frameworks
