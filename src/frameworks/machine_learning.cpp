// Placeholder until the section is built.
#include "frameworks/sections.hpp"

namespace ovra::frameworks {

void tensorflow_section(const FunctionFacts&, py::Dict& record) { record.set_bool<"is_tensorflow">(false); }

void pytorch_section(const FunctionFacts&, py::Dict& record) { record.set_bool<"is_pytorch">(false); }

void sklearn_section(const FunctionFacts&, py::Dict& record) { record.set_bool<"is_sklearn">(false); }

void transformers_section(const FunctionFacts&, py::Dict& record) { record.set_bool<"is_transformers">(false); }

void mltracking_section(const FunctionFacts&, py::Dict& record) { record.set_bool<"is_mltracking">(false); }

}  // namespace ovra::frameworks
