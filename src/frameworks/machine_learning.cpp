// Machine-learning sections: TensorFlow (with Keras), PyTorch, scikit-learn,
// the transformers library, and experiment tracking with MLflow or Weights &
// Biases. Flags `is_tensorflow`, `is_pytorch`, `is_sklearn`, `is_transformers`,
// `is_mltracking`, each preceded by its info record when it fires.
//
// A section fires when the callee of a top-level call statement names its
// library, or else when the function name matches its name rules; its record
// then takes flags from the name and sorts those callees into operations:
//
//   def predict(images):                     # `is_prediction_function`
//       model = keras.models.load_model(p)   # fires ("keras."): `uses_keras`,
//       return model.predict(images)         #   `model_operations`
#include <array>
#include <string>
#include <string_view>

#include "common/vocabulary.hpp"
#include "frameworks/ml_rules.hpp"
#include "frameworks/sections.hpp"

namespace ovra::frameworks {

namespace {

using namespace ml;

// ---------------------------------------------------------------- TensorFlow

constexpr std::array<CallWord, 3> kTensorFlowCalls{"tf.", "tensorflow.", "keras."};
constexpr std::array<NameWord, 2> kTensorFlowPrefixes{"tf_", "tensorflow_"};
constexpr std::array<NameWord, 14> kTensorFlowFragments{
    "_model",   "_layer", "_loss",   "_optimizer", "_train",   "_predict", "_evaluate",
    "_compile", "_fit",   "_tensor", "_graph",     "_session", "_dataset", "_pipeline",
};
static_assert(minimal_contains(kTensorFlowCalls) && minimal_prefixes(kTensorFlowPrefixes) &&
              minimal_contains(kTensorFlowFragments));
constexpr Trigger kTensorFlow{kTensorFlowCalls, kTensorFlowPrefixes, kTensorFlowFragments};

struct TensorFlowInfo {
  bool is_model_function = false, is_training_function = false, is_prediction_function = false,
       is_data_processing = false, uses_keras = false, uses_eager_execution = false, uses_graph_mode = false;
  Callees model_operations, data_operations, training_operations;
};

constexpr std::array<NameFlag<TensorFlowInfo>, 4> kTensorFlowNameFlags{{
    {.any = {"model", "network"}, .flag = &TensorFlowInfo::is_model_function},
    {.any = {"train", "fit"}, .flag = &TensorFlowInfo::is_training_function},
    {.any = {"predict", "inference"}, .flag = &TensorFlowInfo::is_prediction_function},
    {.any = {"data", "preprocess"}, .flag = &TensorFlowInfo::is_data_processing},
}};

constexpr std::array<CallRow<TensorFlowInfo>, 3> kTensorFlowCallRows{{
    {.any = {"keras."}, .flag = &TensorFlowInfo::uses_keras, .list = &TensorFlowInfo::model_operations},
    {.any = {"tf.data."}, .list = &TensorFlowInfo::data_operations},
    {.any = {"tf."}, .unless = {"tf.compat.v1"}, .flag = &TensorFlowInfo::uses_eager_execution},
}};
static_assert(rows_reachable(kTensorFlowCallRows));

// ---------------------------------------------------------------- PyTorch

constexpr std::array<CallWord, 4> kPyTorchCalls{"torch.", "nn.", "F.", "optim."};
constexpr std::array<NameWord, 2> kPyTorchPrefixes{"torch_", "pytorch_"};
constexpr std::array<NameWord, 11> kPyTorchFragments{
    "_model",   "_layer",    "_loss",   "_optimizer", "_train",      "_predict",
    "_forward", "_backward", "_tensor", "_dataset",   "_dataloader",
};
constexpr std::array<NameWord, 2> kPyTorchNames{"forward", "backward"};
static_assert(minimal_contains(kPyTorchCalls) && minimal_prefixes(kPyTorchPrefixes) &&
              minimal_contains(kPyTorchFragments) && minimal_equals(kPyTorchNames));
constexpr Trigger kPyTorch{kPyTorchCalls, kPyTorchPrefixes, kPyTorchFragments, kPyTorchNames};

struct PyTorchInfo {
  bool is_model_function = false, is_training_function = false, is_forward_pass = false,
       is_data_processing = false, uses_autograd = false, uses_cuda = false;
  Callees model_operations, tensor_operations, training_operations;
};

constexpr std::array<NameFlag<PyTorchInfo>, 3> kPyTorchNameFlags{{
    {.any = {"model", "network"}, .flag = &PyTorchInfo::is_model_function},
    {.any = {"train"}, .flag = &PyTorchInfo::is_training_function},
    {.any = {"data", "preprocess"}, .flag = &PyTorchInfo::is_data_processing},
}};
// A name equal to this is a forward pass, which also counts as training.
constexpr std::array<NameWord, 1> kForwardPassNames{"forward"};

constexpr std::array<CallRow<PyTorchInfo>, 3> kPyTorchCallRows{{
    {.any = {"nn."}, .list = &PyTorchInfo::model_operations},
    {.any = {"torch."}, .list = &PyTorchInfo::tensor_operations},
    {.any = {"cuda"}, .flag = &PyTorchInfo::uses_cuda},
}};
static_assert(rows_reachable(kPyTorchCallRows));

// ---------------------------------------------------------------- scikit-learn

constexpr std::array<CallWord, 1> kSklearnCalls{"sklearn."};
constexpr std::array<NameWord, 1> kSklearnPrefixes{"sklearn_"};
constexpr std::array<NameWord, 12> kSklearnFragments{
    "_model",      "_classifier", "_regressor", "_cluster",   "_preprocess",  "_transform",
    "_fit",        "_predict",    "_score",     "_cross_val", "_grid_search", "_pipeline",
};
static_assert(minimal_contains(kSklearnFragments));
constexpr Trigger kSklearn{kSklearnCalls, kSklearnPrefixes, kSklearnFragments};

struct SklearnInfo {
  bool is_ml_model = false, is_preprocessing = false, is_evaluation = false, uses_pipeline = false,
       uses_cross_validation = false, uses_grid_search = false;
  Callees model_operations, preprocessing_operations, evaluation_operations;
};

constexpr std::array<NameFlag<SklearnInfo>, 3> kSklearnNameFlags{{
    {.any = {"model", "classifier", "regressor"}, .flag = &SklearnInfo::is_ml_model},
    {.any = {"preprocess", "transform"}, .flag = &SklearnInfo::is_preprocessing},
    {.any = {"score", "evaluate"}, .flag = &SklearnInfo::is_evaluation},
}};

constexpr std::array<CallRow<SklearnInfo>, 3> kSklearnCallRows{{
    {.any = {"cross_val"}, .flag = &SklearnInfo::uses_cross_validation, .list = &SklearnInfo::evaluation_operations},
    {.any = {"GridSearch", "RandomizedSearch"}, .flag = &SklearnInfo::uses_grid_search,
     .list = &SklearnInfo::model_operations},
    {.any = {"Scaler", "Encoder"}, .list = &SklearnInfo::preprocessing_operations},
}};
static_assert(rows_reachable(kSklearnCallRows));

// ---------------------------------------------------------------- transformers

constexpr std::array<CallWord, 13> kTransformersCalls{
    "transformers.",
    "AutoTokenizer.", "AutoModel.", "AutoModelForSequenceClassification.", "AutoModelForCausalLM.",
    "BertTokenizer.", "BertModel.", "GPT2Tokenizer.", "GPT2Model.",
    "RobertaTokenizer.", "RobertaModel.", "T5Tokenizer.", "T5Model.",
};
constexpr std::array<NameWord, 1> kTransformersPrefixes{"transformers_"};
constexpr std::array<NameWord, 14> kTransformersFragments{
    "_tokenizer", "_model", "_pipeline", "_trainer", "_bert",   "_gpt",      "_roberta",
    "_distilbert", "_t5",   "_bart",     "_encode",  "_decode", "_generate", "_finetune",
};
static_assert(minimal_contains(kTransformersCalls) && minimal_contains(kTransformersFragments));
constexpr Trigger kTransformers{kTransformersCalls, kTransformersPrefixes, kTransformersFragments};

struct TransformersInfo {
  bool is_nlp_model = false, is_tokenization = false, is_training = false, is_inference = false,
       uses_pipeline = false, uses_trainer = false;
  Label model_type;
  Callees model_operations, tokenizer_operations, training_operations;
};

constexpr std::array<NameFlag<TransformersInfo>, 4> kTransformersNameFlags{{
    {.any = {"model", "bert", "gpt"}, .flag = &TransformersInfo::is_nlp_model},
    {.any = {"tokenizer", "encode", "decode"}, .flag = &TransformersInfo::is_tokenization},
    {.any = {"train", "finetune"}, .flag = &TransformersInfo::is_training},
    {.any = {"predict", "generate"}, .flag = &TransformersInfo::is_inference},
}};

constexpr std::array<LabelRow<NameWord>, 4> kModelTypeByName{{
    {{"roberta"}, "RoBERTa"},
    {{"bert"}, "BERT"},
    {{"gpt"}, "GPT"},
    {{"t5"}, "T5"},
}};
static_assert(rows_reachable(kModelTypeByName));

constexpr std::array<CallRow<TransformersInfo>, 3> kTransformersCallRows{{
    {.any = {"Tokenizer", "tokenize"}, .list = &TransformersInfo::tokenizer_operations},
    {.any = {"Model", "from_pretrained"}, .list = &TransformersInfo::model_operations},
    {.any = {"TrainingArguments"}, .list = &TransformersInfo::training_operations},
}};
static_assert(rows_reachable(kTransformersCallRows));

constexpr std::array<LabelRow<CallWord>, 4> kModelTypeByCallee{{
    {{"Bert"}, "BERT"},
    {{"GPT"}, "GPT"},
    {{"Roberta"}, "RoBERTa"},
    {{"T5"}, "T5"},
}};
static_assert(rows_reachable(kModelTypeByCallee));

// ---------------------------------------------------------------- experiment tracking

constexpr std::array<CallWord, 2> kTrackingCalls{"mlflow.", "wandb."};
constexpr std::array<NameWord, 2> kTrackingPrefixes{"mlflow_", "wandb_"};
constexpr std::array<NameWord, 9> kTrackingFragments{
    "_experiment", "_run", "_log", "_track", "_metric", "_param", "_artifact", "_model_registry", "_sweep",
};
static_assert(minimal_contains(kTrackingCalls) && minimal_prefixes(kTrackingPrefixes) &&
              minimal_contains(kTrackingFragments));
constexpr Trigger kTracking{kTrackingCalls, kTrackingPrefixes, kTrackingFragments};

struct TrackingInfo {
  bool uses_mlflow = false, uses_wandb = false, is_experiment_tracking = false, is_model_logging = false,
       is_hyperparameter_tuning = false;
  Callees tracking_operations, logging_operations, experiment_operations;
};

constexpr std::array<NameFlag<TrackingInfo>, 3> kTrackingNameFlags{{
    {.any = {"experiment", "track"}, .flag = &TrackingInfo::is_experiment_tracking},
    {.any = {"log"}, .also = {"model", "artifact"}, .flag = &TrackingInfo::is_model_logging},
    {.any = {"sweep", "hyperparameter"}, .flag = &TrackingInfo::is_hyperparameter_tuning},
}};

// A tracking library: a callee naming it sets `uses` and joins the list of
// its first matching row, or `tracking_operations` when none matches.
struct Tracker {
  AnyOf<CallWord> library;
  bool TrackingInfo::*uses;
  std::array<CallRow<TrackingInfo>, 2> rows;
};

constexpr std::array<Tracker, 2> kTrackers{{
    {{"mlflow."},
     &TrackingInfo::uses_mlflow,
     {{{.any = {"log_"}, .list = &TrackingInfo::logging_operations},
       {.any = {"experiment", "run"}, .list = &TrackingInfo::experiment_operations}}}},
    {{"wandb."},
     &TrackingInfo::uses_wandb,
     {{{.any = {"log", "save"}, .list = &TrackingInfo::logging_operations},
       {.any = {"init", "sweep"}, .list = &TrackingInfo::experiment_operations}}}},
}};
static_assert(rows_reachable(kTrackers[0].rows) && rows_reachable(kTrackers[1].rows));

// Whatever library it names, a callee holding one of these is hyperparameter tuning.
constexpr AnyOf<CallWord> kTuningCalls{"sweep", "agent"};

void track_call(std::string_view callee, TrackingInfo& info) {
  for (const Tracker& tracker : kTrackers) {
    if (!contains_any(callee, tracker.library)) continue;
    info.*tracker.uses = true;
    if (!apply_first_row(callee, tracker.rows, info)) info.tracking_operations.push_back(callee);
    break;
  }
  if (contains_any(callee, kTuningCalls)) info.is_hyperparameter_tuning = true;
}

// ---------------------------------------------------------------- sections

void build_tensorflow(const FunctionFacts& facts, TensorFlowInfo& info) {
  set_name_flags(facts.name, kTensorFlowNameFlags, info);
  classify_calls(facts, kTensorFlowCallRows, info);
}

void build_pytorch(const FunctionFacts& facts, PyTorchInfo& info) {
  set_name_flags(facts.name, kPyTorchNameFlags, info);
  if (equals_any(facts.name, kForwardPassNames)) info.is_training_function = info.is_forward_pass = true;
  classify_calls(facts, kPyTorchCallRows, info);
}

void build_sklearn(const FunctionFacts& facts, SklearnInfo& info) {
  set_name_flags(facts.name, kSklearnNameFlags, info);
  classify_calls(facts, kSklearnCallRows, info);
}

void build_transformers(const FunctionFacts& facts, TransformersInfo& info) {
  set_name_flags(facts.name, kTransformersNameFlags, info);
  info.model_type.text = first_label(facts.name, kModelTypeByName);
  for (const std::string& callee : facts.top_level_callees) {
    apply_first_row(callee, kTransformersCallRows, info);
    // A later callee's model type replaces an earlier one, and the name's.
    if (std::string_view type = first_label(callee, kModelTypeByCallee); !type.empty()) info.model_type.text = type;
  }
}

void build_mltracking(const FunctionFacts& facts, TrackingInfo& info) {
  set_name_flags(facts.name, kTrackingNameFlags, info);
  for (const std::string& callee : facts.top_level_callees) track_call(callee, info);
}

}  // namespace

void tensorflow_section(const FunctionFacts& facts, py::Dict& record) {
  using I = TensorFlowInfo;
  run_section<"tensorflow_info", "is_tensorflow",  //
              Field<"is_model_function", &I::is_model_function>,
              Field<"is_training_function", &I::is_training_function>,
              Field<"is_prediction_function", &I::is_prediction_function>,
              Field<"is_data_processing", &I::is_data_processing>, Field<"uses_keras", &I::uses_keras>,
              Field<"uses_eager_execution", &I::uses_eager_execution>, Field<"uses_graph_mode", &I::uses_graph_mode>,
              Field<"model_operations", &I::model_operations>, Field<"data_operations", &I::data_operations>,
              Field<"training_operations", &I::training_operations>>(facts, record, kTensorFlow, build_tensorflow);
}

void pytorch_section(const FunctionFacts& facts, py::Dict& record) {
  using I = PyTorchInfo;
  run_section<"pytorch_info", "is_pytorch",  //
              Field<"is_model_function", &I::is_model_function>,
              Field<"is_training_function", &I::is_training_function>, Field<"is_forward_pass", &I::is_forward_pass>,
              Field<"is_data_processing", &I::is_data_processing>, Field<"uses_autograd", &I::uses_autograd>,
              Field<"uses_cuda", &I::uses_cuda>, Field<"model_operations", &I::model_operations>,
              Field<"tensor_operations", &I::tensor_operations>,
              Field<"training_operations", &I::training_operations>>(facts, record, kPyTorch, build_pytorch);
}

void sklearn_section(const FunctionFacts& facts, py::Dict& record) {
  using I = SklearnInfo;
  run_section<"sklearn_info", "is_sklearn",  //
              Field<"is_ml_model", &I::is_ml_model>, Field<"is_preprocessing", &I::is_preprocessing>,
              Field<"is_evaluation", &I::is_evaluation>, Field<"uses_pipeline", &I::uses_pipeline>,
              Field<"uses_cross_validation", &I::uses_cross_validation>,
              Field<"uses_grid_search", &I::uses_grid_search>, Field<"model_operations", &I::model_operations>,
              Field<"preprocessing_operations", &I::preprocessing_operations>,
              Field<"evaluation_operations", &I::evaluation_operations>>(facts, record, kSklearn, build_sklearn);
}

void transformers_section(const FunctionFacts& facts, py::Dict& record) {
  using I = TransformersInfo;
  run_section<"transformers_info", "is_transformers",  //
              Field<"is_nlp_model", &I::is_nlp_model>, Field<"is_tokenization", &I::is_tokenization>,
              Field<"is_training", &I::is_training>, Field<"is_inference", &I::is_inference>,
              Field<"uses_pipeline", &I::uses_pipeline>, Field<"uses_trainer", &I::uses_trainer>,
              Field<"model_type", &I::model_type>, Field<"model_operations", &I::model_operations>,
              Field<"tokenizer_operations", &I::tokenizer_operations>,
              Field<"training_operations", &I::training_operations>>(facts, record, kTransformers,
                                                                      build_transformers);
}

void mltracking_section(const FunctionFacts& facts, py::Dict& record) {
  using I = TrackingInfo;
  run_section<"mltracking_info", "is_mltracking",  //
              Field<"uses_mlflow", &I::uses_mlflow>, Field<"uses_wandb", &I::uses_wandb>,
              Field<"is_experiment_tracking", &I::is_experiment_tracking>,
              Field<"is_model_logging", &I::is_model_logging>,
              Field<"is_hyperparameter_tuning", &I::is_hyperparameter_tuning>,
              Field<"tracking_operations", &I::tracking_operations>,
              Field<"logging_operations", &I::logging_operations>,
              Field<"experiment_operations", &I::experiment_operations>>(facts, record, kTracking, build_mltracking);
}

}  // namespace ovra::frameworks
