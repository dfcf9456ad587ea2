// Detects: TensorFlow (with Keras), PyTorch, scikit-learn, the transformers
// library, and experiment tracking with MLflow or Weights & Biases. A section
// fires when the callee of a top-level call statement names its library, or
// else when the function name matches its name rules; its record then takes
// flags from the name and sorts those callees into operations.
// Flags `is_tensorflow`, `is_pytorch`, `is_sklearn`, `is_transformers`,
// `is_mltracking`, records `tensorflow_info`, `pytorch_info`, `sklearn_info`,
// `transformers_info`, `mltracking_info` (<name>_record).
// Example:
//   def predict(images):                     -> tensorflow: is_prediction_function
//       model = keras.models.load_model(p)   -> fires ("keras."): uses_keras, model_operations
//       return model.predict(images)
//
// Training facts come from the calls of the deep statement walk (training
// loops sit in `for` blocks) and, for TensorFlow's graph mode, the decorators:
//   for x, y in data:
//       loss = loss_fn(model(x), y)
//       loss.backward()        -> pytorch_info: uses_autograd, training_operations ["loss.backward", ...]
//       optimizer.step()
#include <string>
#include <string_view>

#include "common/naming.hpp"
#include "frameworks/ml_rules.hpp"
#include "frameworks/sections.hpp"

namespace ovra::frameworks {

namespace {

using namespace ml;
using derived::DeepCall;
using derived::Inputs;

// ---------------------------------------------------------------- training facts

// The callees whose last component `last` accepts, in walk order, repeats kept.
template <class Last>
py::Ref callees_named(Inputs& in, const Last& last) {
  // Matches the last component of each call from the deep walk, including calls inside loops, but
  // appends the full callee. For example, loss.backward and optimizer.step are both listed. When
  // nothing matches, the result is an empty Ref rather than an empty list.
  py::List callees = py::List::make();
  for (const DeepCall& c : in.deep_calls()) {
    if (last.any(c.last())) callees.append_str(c.callee());
  }
  return callees.size() > 0 ? py::Ref(callees) : py::Ref();
}

// True when some call of the walk has a last component `last` accepts, else nothing.
template <class Last>
py::Ref true_if_some_call(Inputs& in, const Last& last) {
  // Stops at the first match. When nothing matches, it returns an empty Ref, not False.
  for (const DeepCall& c : in.deep_calls()) {
    if (last.any(c.last())) return py::boolean(true);
  }
  return {};
}

// ---------------------------------------------------------------- TensorFlow

constexpr auto kTensorFlowCalls = words<CallWord>(has("tf.", "tensorflow.", "keras."));
// These patterns are substring and prefix tests on the function name, so "load_model" matches
// through "_model".
constexpr auto kTensorFlowNames = words<NameWord>(
    starts("tf_", "tensorflow_"), has("_model", "_layer", "_loss", "_optimizer", "_train", "_predict", "_evaluate",
                                      "_compile", "_fit", "_tensor", "_graph", "_session", "_dataset", "_pipeline"));

// uses_graph_mode and training_operations are not set by this file's rules. The record fills them
// through graph_mode and tensorflow_training.
struct TensorFlowState {
  bool is_model_function = false, is_training_function = false, is_prediction_function = false,
       is_data_processing = false, uses_keras = false, uses_eager_execution = false, uses_graph_mode = false;
  Callees model_operations, data_operations, training_operations;
};

// These are substring tests, so "fit" also matches inside a name such as "benefit".
constexpr auto kTensorFlowNameFlags = table<NameWord, bool TensorFlowState::*>({
    {has("model", "network"), &TensorFlowState::is_model_function},
    {has("train", "fit"), &TensorFlowState::is_training_function},
    {has("predict", "inference"), &TensorFlowState::is_prediction_function},
    {has("data", "preprocess"), &TensorFlowState::is_data_processing},
});

// A callee matching "keras." sets uses_keras and is filed under model_operations. A callee such as
// tf.compat.v1.Session matches no row, since the third row excludes it and it matches neither of
// the others.
constexpr auto kTensorFlowCallRules = table<CallWord, CallEffect<TensorFlowState>>({
    {has("keras."), {&TensorFlowState::uses_keras, &TensorFlowState::model_operations}},
    {has("tf.data."), {.list = &TensorFlowState::data_operations}},
    {has("tf.").unless(has("tf.compat.v1")), {.flag = &TensorFlowState::uses_eager_execution}},
});

// An exact test on the dotted name, so tf.function counts but a bare `function` decorator does
// not.
constexpr auto kGraphModeDecorators = words<CallWord>(is("tf.function"));
constexpr auto kTensorflowTraining =
    words<NameWord>(is("fit", "train_on_batch", "compile", "apply_gradients", "minimize", "gradient"));

// For a call decorator such as @tf.function(jit_compile=True), the name is taken from its func;
// for a bare decorator, from the node itself. When no decorator matches, it returns an empty Ref.
py::Ref graph_mode(Inputs& in) {
  for (const derived::Decorator& d : in.decorators()) {
    const std::string name = common::dotted_name(d.is_call ? py::attr<"func">(d.node) : d.node);
    if (kGraphModeDecorators.any(name)) return py::boolean(true);
  }
  return {};
}

// Examples are model.fit, optimizer.apply_gradients and tape.gradient, found anywhere in the deep
// walk.
py::Ref tensorflow_training(Inputs& in) { return callees_named(in, kTensorflowTraining); }

// ---------------------------------------------------------------- PyTorch

constexpr auto kPyTorchCalls = words<CallWord>(has("torch.", "nn.", "F.", "optim."));
// The exact names forward and backward match too. The has() rows need the underscore, as in
// "build_model".
constexpr auto kPyTorchNames = words<NameWord>(starts("torch_", "pytorch_"),
                                               has("_model", "_layer", "_loss", "_optimizer", "_train", "_predict",
                                                   "_forward", "_backward", "_tensor", "_dataset", "_dataloader"),
                                               is("forward", "backward"));

// uses_autograd and training_operations are filled in the record through autograd and
// torch_training, not through the rules.
struct PyTorchState {
  bool is_model_function = false, is_training_function = false, is_forward_pass = false, is_data_processing = false,
       uses_autograd = false, uses_cuda = false;
  Callees model_operations, tensor_operations, training_operations;
};

// No row sets is_forward_pass; pytorch_record sets that flag from kForwardPassNames.
constexpr auto kPyTorchNameFlags = table<NameWord, bool PyTorchState::*>({
    {has("model", "network"), &PyTorchState::is_model_function},
    {has("train"), &PyTorchState::is_training_function},
    {has("data", "preprocess"), &PyTorchState::is_data_processing},
});
// A name equal to this is a forward pass, which also counts as training.
constexpr auto kForwardPassNames = words<NameWord>(is("forward"));

// "cuda" is a substring test, so callees such as torch.cuda.is_available or x.cuda set uses_cuda.
constexpr auto kPyTorchCallRules = table<CallWord, CallEffect<PyTorchState>>({
    {has("nn."), {.list = &PyTorchState::model_operations}},
    {has("torch."), {.list = &PyTorchState::tensor_operations}},
    {has("cuda"), {.flag = &PyTorchState::uses_cuda}},
});

constexpr auto kAutogradCalls = words<NameWord>(is("backward"));
constexpr auto kAutogradModule = words<CallWord>(starts("torch.autograd."));
constexpr auto kTorchTraining = words<NameWord>(is("backward", "step", "zero_grad"));

// Holds if any deep-walk call ends exactly in backward, as loss.backward() does, or its callee
// starts with torch.autograd., as torch.autograd.grad(...) does.
py::Ref autograd(Inputs& in) {
  for (const DeepCall& c : in.deep_calls()) {
    if (kAutogradCalls.any(c.last()) || kAutogradModule.any(c.callee())) return py::boolean(true);
  }
  return {};
}

// Catches loss.backward, optimizer.step and optimizer.zero_grad. Because only the last component
// is tested, any object's .step() is listed too.
py::Ref torch_training(Inputs& in) { return callees_named(in, kTorchTraining); }

// ---------------------------------------------------------------- scikit-learn

constexpr auto kSklearnCalls = words<CallWord>(has("sklearn."));
// Prefix and substring tests only, so a name such as "fit" alone does not match; "model_fit" does,
// through "_fit".
constexpr auto kSklearnNames = words<NameWord>(
    starts("sklearn_"), has("_model", "_classifier", "_regressor", "_cluster", "_preprocess", "_transform", "_fit",
                            "_predict", "_score", "_cross_val", "_grid_search", "_pipeline"));

// uses_pipeline is filled in the record through sklearn_pipeline, not through the call rules.
struct SklearnState {
  bool is_ml_model = false, is_preprocessing = false, is_evaluation = false, uses_pipeline = false,
       uses_cross_validation = false, uses_grid_search = false;
  Callees model_operations, preprocessing_operations, evaluation_operations;
};

constexpr auto kSklearnNameFlags = table<NameWord, bool SklearnState::*>({
    {has("model", "classifier", "regressor"), &SklearnState::is_ml_model},
    {has("preprocess", "transform"), &SklearnState::is_preprocessing},
    {has("score", "evaluate"), &SklearnState::is_evaluation},
});

// cross_val_score and cross_validate both contain "cross_val". GridSearchCV sets uses_grid_search
// and is filed under model_operations. StandardScaler and OneHotEncoder are only listed, with no
// flag set.
constexpr auto kSklearnCallRules = table<CallWord, CallEffect<SklearnState>>({
    {has("cross_val"), {&SklearnState::uses_cross_validation, &SklearnState::evaluation_operations}},
    {has("GridSearch", "RandomizedSearch"), {&SklearnState::uses_grid_search, &SklearnState::model_operations}},
    {has("Scaler", "Encoder"), {.list = &SklearnState::preprocessing_operations}},
});

constexpr auto kSklearnPipelines = words<NameWord>(is("Pipeline", "make_pipeline"));

// Holds when a deep-walk call's last component is exactly Pipeline or make_pipeline, as in
// sklearn.pipeline.Pipeline(...).
py::Ref sklearn_pipeline(Inputs& in) { return true_if_some_call(in, kSklearnPipelines); }

// ---------------------------------------------------------------- transformers

constexpr auto kTransformersCalls =
    words<CallWord>(has("transformers.", "AutoTokenizer.", "AutoModel.", "AutoModelForSequenceClassification.",
                        "AutoModelForCausalLM.", "BertTokenizer.", "BertModel.", "GPT2Tokenizer.", "GPT2Model.",
                        "RobertaTokenizer.", "RobertaModel.", "T5Tokenizer.", "T5Model."));
// Substring tests need the underscore, so "bert_encode" does not match through "_bert", but it
// does match through "_encode".
constexpr auto kTransformersNames = words<NameWord>(
    starts("transformers_"), has("_tokenizer", "_model", "_pipeline", "_trainer", "_bert", "_gpt", "_roberta",
                                 "_distilbert", "_t5", "_bart", "_encode", "_decode", "_generate", "_finetune"));

// model_type starts from the function name and is then replaced by each callee that names a type.
struct TransformersState {
  bool is_nlp_model = false, is_tokenization = false, is_training = false, is_inference = false, uses_pipeline = false,
       uses_trainer = false;
  Label model_type;
  Callees model_operations, tokenizer_operations, training_operations;
};

// A name can match several rows through different words, for example "train_bert" through "train"
// and "bert".
constexpr auto kTransformersNameFlags = table<NameWord, bool TransformersState::*>({
    {has("model", "bert", "gpt"), &TransformersState::is_nlp_model},
    {has("tokenizer", "encode", "decode"), &TransformersState::is_tokenization},
    {has("train", "finetune"), &TransformersState::is_training},
    {has("predict", "generate"), &TransformersState::is_inference},
});

// The roberta row must come before bert, because "roberta" contains "bert". Otherwise, since
// first_or takes the first match, "load_roberta" would be typed BERT.
constexpr auto kModelTypeByName = table<NameWord, std::string_view>({
    {has("roberta"), "RoBERTa"},
    {has("bert"), "BERT"},
    {has("gpt"), "GPT"},
    {has("t5"), "T5"},
});

// A callee such as AutoTokenizer.from_pretrained contains "Tokenizer", so it stops at the first
// row and never reaches model_operations.
constexpr auto kTransformersCallRules = table<CallWord, CallEffect<TransformersState>>({
    {has("Tokenizer", "tokenize"), {.list = &TransformersState::tokenizer_operations}},
    {has("Model", "from_pretrained"), {.list = &TransformersState::model_operations}},
    {has("TrainingArguments"), {.list = &TransformersState::training_operations}},
});

constexpr auto kModelTypeByCallee = table<CallWord, std::string_view>({
    {has("Bert"), "BERT"},
    {has("GPT"), "GPT"},
    {has("Roberta"), "RoBERTa"},
    {has("T5"), "T5"},
});

constexpr auto kTransformersPipelines = words<NameWord>(is("pipeline"));
// Matches Trainer and also names that only end in it, such as Seq2SeqTrainer.
constexpr auto kTrainers = words<NameWord>(ends("Trainer"));

py::Ref transformers_pipeline(Inputs& in) { return true_if_some_call(in, kTransformersPipelines); }
// Looks only at the last component, so transformers.Trainer(...) and a bare Trainer(...) both
// count.
py::Ref trainer(Inputs& in) { return true_if_some_call(in, kTrainers); }

// ---------------------------------------------------------------- experiment tracking

constexpr auto kTrackingCalls = words<CallWord>(has("mlflow.", "wandb."));
// "_run" also matches ordinary names such as "dry_run", since these are plain substring tests.
constexpr auto kTrackingNames = words<NameWord>(
    starts("mlflow_", "wandb_"),
    has("_experiment", "_run", "_log", "_track", "_metric", "_param", "_artifact", "_model_registry", "_sweep"));

struct MlTrackingState {
  bool uses_mlflow = false, uses_wandb = false, is_experiment_tracking = false, is_model_logging = false,
       is_hyperparameter_tuning = false;
  Callees tracking_operations, logging_operations, experiment_operations;
};

// Both words must appear in the name, as in log_model or log_artifact; "log_metrics" alone sets
// nothing here.
constexpr auto kTrackingNameFlags = table<NameWord, bool MlTrackingState::*>({
    {has("experiment", "track"), &MlTrackingState::is_experiment_tracking},
    {has("log").and_also(has("model", "artifact")), &MlTrackingState::is_model_logging},
    {has("sweep", "hyperparameter"), &MlTrackingState::is_hyperparameter_tuning},
});

// The first row a callee matches: the library it names sets `uses`, and the
// callee joins the list of the library's first matching row, or
// `tracking_operations` when none matches.
constexpr auto kTrackingCallRules = table<CallWord, CallEffect<MlTrackingState>>({
    {has("mlflow.").and_also(has("log_")), {&MlTrackingState::uses_mlflow, &MlTrackingState::logging_operations}},
    {has("mlflow.").and_also(has("experiment", "run")),
     {&MlTrackingState::uses_mlflow, &MlTrackingState::experiment_operations}},
    {has("mlflow."), {&MlTrackingState::uses_mlflow, &MlTrackingState::tracking_operations}},
    {has("wandb.").and_also(has("log", "save")), {&MlTrackingState::uses_wandb, &MlTrackingState::logging_operations}},
    {has("wandb.").and_also(has("init", "sweep")),
     {&MlTrackingState::uses_wandb, &MlTrackingState::experiment_operations}},
    {has("wandb."), {&MlTrackingState::uses_wandb, &MlTrackingState::tracking_operations}},
});

// Whatever library it names, a callee holding one of these is hyperparameter tuning.
constexpr auto kTuningCalls = words<CallWord>(has("sweep", "agent"));

}  // namespace

// ---------------------------------------------------------------- records

py::Ref tensorflow_record(const FunctionFacts& facts, derived::Inputs& in) {
  // fires checks the top-level callees against kTensorFlowCalls before it falls back to the name
  // patterns.
  if (!fires(facts, kTensorFlowCalls, kTensorFlowNames)) return {};
  TensorFlowState s;
  set_name_flags(facts.name, kTensorFlowNameFlags, s);
  classify_calls(facts, kTensorFlowCallRules, s);
  using S = TensorFlowState;
  // graph_mode and tensorflow_training are passed with their fields, so those two values come from
  // the decorators and the deep walk rather than from s alone.
  return state_record<
      Field<"is_model_function", &S::is_model_function>, Field<"is_training_function", &S::is_training_function>,
      Field<"is_prediction_function", &S::is_prediction_function>, Field<"is_data_processing", &S::is_data_processing>,
      Field<"uses_keras", &S::uses_keras>, Field<"uses_eager_execution", &S::uses_eager_execution>,
      Field<"uses_graph_mode", &S::uses_graph_mode, graph_mode>, Field<"model_operations", &S::model_operations>,
      Field<"data_operations", &S::data_operations>,
      Field<"training_operations", &S::training_operations, tensorflow_training>>(s, in);
}

py::Ref pytorch_record(const FunctionFacts& facts, derived::Inputs& in) {
  if (!fires(facts, kPyTorchCalls, kPyTorchNames)) return {};
  PyTorchState s;
  set_name_flags(facts.name, kPyTorchNameFlags, s);
  // Only the exact name forward sets both flags; a name merely containing it, such as
  // forward_hook, does not. This comes after set_name_flags, so neither step can undo the other.
  if (kForwardPassNames.any(facts.name)) s.is_training_function = s.is_forward_pass = true;
  classify_calls(facts, kPyTorchCallRules, s);
  using S = PyTorchState;
  return state_record<
      Field<"is_model_function", &S::is_model_function>, Field<"is_training_function", &S::is_training_function>,
      Field<"is_forward_pass", &S::is_forward_pass>, Field<"is_data_processing", &S::is_data_processing>,
      Field<"uses_autograd", &S::uses_autograd, autograd>, Field<"uses_cuda", &S::uses_cuda>,
      Field<"model_operations", &S::model_operations>, Field<"tensor_operations", &S::tensor_operations>,
      Field<"training_operations", &S::training_operations, torch_training>>(s, in);
}

py::Ref sklearn_record(const FunctionFacts& facts, derived::Inputs& in) {
  if (!fires(facts, kSklearnCalls, kSklearnNames)) return {};
  SklearnState s;
  set_name_flags(facts.name, kSklearnNameFlags, s);
  classify_calls(facts, kSklearnCallRules, s);
  using S = SklearnState;
  return state_record<Field<"is_ml_model", &S::is_ml_model>, Field<"is_preprocessing", &S::is_preprocessing>,
                      Field<"is_evaluation", &S::is_evaluation>, Field<"uses_pipeline", &S::uses_pipeline, sklearn_pipeline>,
                      Field<"uses_cross_validation", &S::uses_cross_validation>,
                      Field<"uses_grid_search", &S::uses_grid_search>, Field<"model_operations", &S::model_operations>,
                      Field<"preprocessing_operations", &S::preprocessing_operations>,
                      Field<"evaluation_operations", &S::evaluation_operations>>(s, in);
}

py::Ref transformers_record(const FunctionFacts& facts, derived::Inputs& in) {
  if (!fires(facts, kTransformersCalls, kTransformersNames)) return {};
  TransformersState s;
  set_name_flags(facts.name, kTransformersNameFlags, s);
  // With no name row matched, first_or's {} leaves the text empty. A later callee can still set
  // it.
  s.model_type.text = kModelTypeByName.first_or(facts.name, {});
  // Only top-level callees are read here, unlike the training facts, which come from the deep
  // walk.
  for (const std::string& callee : facts.top_level_callees) {
    // first() applies a single row per callee, so the order of the rules in kTransformersCallRules
    // decides the list.
    if (const auto* e = kTransformersCallRules.first(callee)) e->apply(callee, s);
    // A later callee's model type replaces an earlier one, and the name's.
    if (const std::string_view* type = kModelTypeByCallee.first(callee)) s.model_type.text = *type;
  }
  using S = TransformersState;
  return state_record<Field<"is_nlp_model", &S::is_nlp_model>, Field<"is_tokenization", &S::is_tokenization>,
                      Field<"is_training", &S::is_training>, Field<"is_inference", &S::is_inference>,
                      Field<"uses_pipeline", &S::uses_pipeline, transformers_pipeline>, Field<"uses_trainer", &S::uses_trainer, trainer>,
                      Field<"model_type", &S::model_type>, Field<"model_operations", &S::model_operations>,
                      Field<"tokenizer_operations", &S::tokenizer_operations>,
                      Field<"training_operations", &S::training_operations>>(s, in);
}

py::Ref mltracking_record(const FunctionFacts& facts, derived::Inputs& in) {
  if (!fires(facts, kTrackingCalls, kTrackingNames)) return {};
  MlTrackingState s;
  set_name_flags(facts.name, kTrackingNameFlags, s);
  for (const std::string& callee : facts.top_level_callees) {
    // Examples: mlflow.log_metric goes to logging_operations, mlflow.start_run to
    // experiment_operations through "run", and mlflow.set_tag to tracking_operations.
    if (const auto* e = kTrackingCallRules.first(callee)) e->apply(callee, s);
    // Separate from the rule table, so wandb.sweep both joins experiment_operations and sets
    // is_hyperparameter_tuning.
    if (kTuningCalls.any(callee)) s.is_hyperparameter_tuning = true;
  }
  using S = MlTrackingState;
  return state_record<
      Field<"uses_mlflow", &S::uses_mlflow>, Field<"uses_wandb", &S::uses_wandb>,
      Field<"is_experiment_tracking", &S::is_experiment_tracking>, Field<"is_model_logging", &S::is_model_logging>,
      Field<"is_hyperparameter_tuning", &S::is_hyperparameter_tuning>,
      Field<"tracking_operations", &S::tracking_operations>, Field<"logging_operations", &S::logging_operations>,
      Field<"experiment_operations", &S::experiment_operations>>(s, in);
}

}  // namespace ovra::frameworks
