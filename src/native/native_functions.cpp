/*
 * Joins the entries of every subsystem into one table, in the order listed, ending it with the
 * sentinel the module definition needs.
 */
#include "native/native_functions.hpp"

namespace ovra::native {

std::vector<PyMethodDef> function_table() {
  std::vector<PyMethodDef> table;
  for (auto part :
       {analysis_functions(), upload_functions(), project_functions(), section_functions(), context_functions(),
        routes_functions(), tree_functions(), codec_functions(), stamp_functions(), memory_functions()}) {
    table.insert(table.end(), part.begin(), part.end());
  }
  // Python stops reading a method table at this all-null entry; without it, the module would read
  // past the table's end.
  table.push_back({nullptr, nullptr, 0, nullptr});
  return table;
}

}  // namespace ovra::native
