// Training facts of the machine-learning records, from the calls of the deep
// statement walk (training loops sit in `for` blocks) and, for TensorFlow's
// graph mode, the decorators.
//
//   for x, y in data:
//       loss = loss_fn(model(x), y)
//       loss.backward()        -> pytorch_info: uses_autograd, training_operations ["loss.backward", ...]
//       optimizer.step()
#include <string>

#include "common/naming.hpp"
#include "frameworks/derived/fillers.hpp"

namespace ovra::frameworks::derived {

namespace {

constexpr auto kGraphModeDecorators = words<CallWord>(is("tf.function"));
constexpr auto kTensorflowTraining =
    words<NameWord>(is("fit", "train_on_batch", "compile", "apply_gradients", "minimize", "gradient"));
constexpr auto kAutogradCalls = words<NameWord>(is("backward"));
constexpr auto kAutogradModule = words<CallWord>(starts("torch.autograd."));
constexpr auto kTorchTraining = words<NameWord>(is("backward", "step", "zero_grad"));
constexpr auto kSklearnPipelines = words<NameWord>(is("Pipeline", "make_pipeline"));
constexpr auto kTransformersPipelines = words<NameWord>(is("pipeline"));
constexpr auto kTrainers = words<NameWord>(ends("Trainer"));

// The callees whose last component `last` accepts, in walk order, repeats kept.
template <class Last>
py::Ref callees_named(Inputs& in, const Last& last) {
  py::List callees = py::List::make();
  for (const DeepCall& c : in.deep_calls()) {
    if (last.any(c.last())) callees.append_str(c.callee());
  }
  return callees.size() > 0 ? py::Ref(callees) : py::Ref();
}

// True when some call of the walk passes `test`, else nothing.
template <class Test>
py::Ref true_if_some_call(Inputs& in, Test&& test) {
  for (const DeepCall& c : in.deep_calls()) {
    if (test(c)) return py::boolean(true);
  }
  return {};
}

}  // namespace

void fill_tensorflow(Inputs& in, py::Dict& info) {
  fill<"uses_graph_mode">(info, [&]() -> py::Ref {
    for (const Decorator& d : in.decorators()) {
      const std::string name = common::dotted_name(d.is_call ? py::attr<"func">(d.node) : d.node);
      if (kGraphModeDecorators.any(name)) return py::boolean(true);
    }
    return {};
  });
  fill<"training_operations">(info, [&] { return callees_named(in, kTensorflowTraining); });
}

void fill_pytorch(Inputs& in, py::Dict& info) {
  fill<"uses_autograd">(info, [&] {
    return true_if_some_call(
        in, [](const DeepCall& c) { return kAutogradCalls.any(c.last()) || kAutogradModule.any(c.callee()); });
  });
  fill<"training_operations">(info, [&] { return callees_named(in, kTorchTraining); });
}

void fill_sklearn(Inputs& in, py::Dict& info) {
  fill<"uses_pipeline">(
      info, [&] { return true_if_some_call(in, [](const DeepCall& c) { return kSklearnPipelines.any(c.last()); }); });
}

void fill_transformers(Inputs& in, py::Dict& info) {
  fill<"uses_pipeline">(info, [&] {
    return true_if_some_call(in, [](const DeepCall& c) { return kTransformersPipelines.any(c.last()); });
  });
  fill<"uses_trainer">(
      info, [&] { return true_if_some_call(in, [](const DeepCall& c) { return kTrainers.any(c.last()); }); });
}

}  // namespace ovra::frameworks::derived
