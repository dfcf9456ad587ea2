import ast
import sys

import pytest

from conftest import analyze, function

SECTIONS = ["tensorflow", "pytorch", "sklearn", "transformers", "mltracking"]
INFO_KEYS = {
    "tensorflow": [
        "is_model_function", "is_training_function", "is_prediction_function", "is_data_processing", "uses_keras",
        "uses_eager_execution", "uses_graph_mode", "model_operations", "data_operations", "training_operations",
    ],
    "pytorch": [
        "is_model_function", "is_training_function", "is_forward_pass", "is_data_processing", "uses_autograd",
        "uses_cuda", "model_operations", "tensor_operations", "training_operations",
    ],
    "sklearn": [
        "is_ml_model", "is_preprocessing", "is_evaluation", "uses_pipeline", "uses_cross_validation",
        "uses_grid_search", "model_operations", "preprocessing_operations", "evaluation_operations",
    ],
    "transformers": [
        "is_nlp_model", "is_tokenization", "is_training", "is_inference", "uses_pipeline", "uses_trainer",
        "model_type", "model_operations", "tokenizer_operations", "training_operations",
    ],
    "mltracking": [
        "uses_mlflow", "uses_wandb", "is_experiment_tracking", "is_model_logging", "is_hyperparameter_tuning",
        "tracking_operations", "logging_operations", "experiment_operations",
    ],
}


def fired(record: dict) -> set:
    return {s for s in SECTIONS if record[f"is_{s}"] is True}


def test_every_section_fires_by_name_with_its_record_before_its_flag():
    record = function("def train_model_run(): pass")
    assert list(record)[-10:] == [k for s in SECTIONS for k in (f"{s}_info", f"is_{s}")]
    for section, keys in INFO_KEYS.items():
        assert list(record[f"{section}_info"]) == keys


def test_unrelated_function_stores_only_false_flags():
    record = function("def add(a, b):\n    total = sum([a, b])\n    return total")
    assert fired(record) == set()
    assert not any(f"{s}_info" in record for s in SECTIONS)


# A training and an inference function per library, and tracking runs: the sections that fire, and the
# record of the first one.
@pytest.mark.parametrize("source,sections,expected", [
    ("""
     def train(x_train, y_train):
         model = tf.keras.Sequential([tf.keras.layers.Dense(10)])
         model.compile(optimizer="adam", loss="mse")
         dataset = tf.data.Dataset.from_tensor_slices((x_train, y_train))
         tf.random.set_seed(0)
         return model.fit(dataset, epochs=5)
     """, ["tensorflow"],
     dict(is_training_function=True, is_model_function=False, uses_keras=True, uses_eager_execution=True,
          model_operations=["tf.keras.Sequential"], data_operations=["tf.data.Dataset.from_tensor_slices"],
          training_operations=["model.compile", "model.fit"])),
    ("""
     def run_inference(images):
         model = keras.models.load_model("model.keras")
         return model.predict(images)
     """, ["tensorflow"],
     dict(is_prediction_function=True, uses_keras=True, uses_eager_execution=False,
          model_operations=["keras.models.load_model"])),
    ("""
     def train_epoch(model, loader, optimizer):
         criterion = nn.CrossEntropyLoss()
         model.train()
         model.to(device)
         for x, y in loader:
             optimizer.zero_grad()
             loss = criterion(model(x), y)
             loss.backward()
             optimizer.step()
         torch.save(model.state_dict(), "model.pt")
     """, ["pytorch"],
     dict(is_training_function=True, is_forward_pass=False, uses_cuda=False,
          model_operations=["nn.CrossEntropyLoss"], tensor_operations=["torch.save"], uses_autograd=True,
          training_operations=["optimizer.zero_grad", "loss.backward", "optimizer.step"])),
    ("""
     def predict(batch):
         model.eval()
         model.cuda()
         logits = F.softmax(model(batch), dim=1)
         return torch.argmax(logits, dim=1)
     """, ["pytorch"],
     dict(is_training_function=False, uses_cuda=True, model_operations=[], tensor_operations=["torch.argmax"])),
    ("""
     def train_classifier(X, y):
         X_train, X_test, y_train, y_test = train_test_split(X, y)
         scaler = StandardScaler()
         search = GridSearchCV(SVC(), {"C": [1, 10]})
         search.fit(scaler.fit_transform(X_train), y_train)
         scores = cross_val_score(search.best_estimator_, X, y)
         return search
     """, ["sklearn"],
     dict(is_ml_model=True, uses_grid_search=True, uses_cross_validation=True, model_operations=["GridSearchCV"],
          preprocessing_operations=["StandardScaler"], evaluation_operations=["cross_val_score"])),
    ("""
     def evaluate(model, X, y):
         predictions = model.predict(X)
         return sklearn.metrics.accuracy_score(y, predictions)
     """, ["sklearn"],
     dict(is_evaluation=True, is_ml_model=False, model_operations=[], evaluation_operations=[])),
    ("""
     def finetune(texts, labels):
         tokenizer = AutoTokenizer.from_pretrained("bert-base-uncased")
         model = AutoModelForSequenceClassification.from_pretrained("bert-base-uncased")
         args = TrainingArguments(output_dir="out")
         trainer = Trainer(model=model, args=args)
         trainer.train()
     """, ["transformers"],
     dict(is_training=True, is_nlp_model=False, model_type=None, uses_trainer=True,
          tokenizer_operations=["AutoTokenizer.from_pretrained"],
          model_operations=["AutoModelForSequenceClassification.from_pretrained"],
          training_operations=["TrainingArguments"])),
    ("""
     def generate_text(prompt):
         tokenizer = GPT2Tokenizer.from_pretrained("gpt2")
         model = GPT2LMHeadModel.from_pretrained("gpt2")
         inputs = tokenizer.encode(prompt, return_tensors="pt")
         outputs = model.generate(inputs, max_length=50)
         return tokenizer.decode(outputs[0])
     """, ["transformers"],
     dict(is_inference=True, is_tokenization=False, model_type="GPT",
          tokenizer_operations=["GPT2Tokenizer.from_pretrained", "tokenizer.encode", "tokenizer.decode"],
          model_operations=["GPT2LMHeadModel.from_pretrained"])),
    ("""
     def run_experiment(params):
         mlflow.set_experiment("churn")
         mlflow.start_run()
         mlflow.log_param("lr", params["lr"])
         mlflow.log_metric("loss", 0.1)
         mlflow.set_tag("team", "ml")
         mlflow.end_run()
     """, ["mltracking"],
     dict(uses_mlflow=True, uses_wandb=False, is_experiment_tracking=True, is_hyperparameter_tuning=False,
          tracking_operations=["mlflow.set_tag"], logging_operations=["mlflow.log_param", "mlflow.log_metric"],
          experiment_operations=["mlflow.set_experiment", "mlflow.start_run", "mlflow.end_run"])),
    ("""
     def tune(config):
         wandb.init(project="demo", config=config)
         wandb.config.update({"lr": 0.1})
         wandb.log({"loss": 0.5})
         wandb.save("model.h5")
         wandb.agent(sweep_id, function=train)
         wandb.finish()
     """, ["mltracking"],
     dict(uses_wandb=True, uses_mlflow=False, is_hyperparameter_tuning=True,
          tracking_operations=["wandb.config.update", "wandb.agent", "wandb.finish"],
          logging_operations=["wandb.log", "wandb.save"], experiment_operations=["wandb.init"])),
])
def test_library_functions(source, sections, expected):
    record = function(source)
    assert fired(record) == set(sections)
    info = record[f"{sections[0]}_info"]
    assert {k: info[k] for k in expected} == expected


@pytest.mark.parametrize("source,section,expected", [
    # The first matching call row wins.
    ("def build():\n    model = tf.keras.Sequential([])", "tensorflow",
     dict(uses_keras=True, model_operations=["tf.keras.Sequential"], uses_eager_execution=False)),
    ("def f():\n    x = tf.constant(1)", "tensorflow", dict(uses_eager_execution=True)),
    ("def f():\n    s = tf.compat.v1.Session()", "tensorflow", dict(uses_eager_execution=False, model_operations=[])),
    ("def forward(self, x): pass", "pytorch", dict(is_training_function=True, is_forward_pass=True)),
    ("def step():\n    torch.manual_seed(0)\n    model.cuda()", "pytorch",
     dict(uses_cuda=True, tensor_operations=["torch.manual_seed"])),
    ("def step():\n    torch.cuda.synchronize()", "pytorch",
     dict(uses_cuda=False, tensor_operations=["torch.cuda.synchronize"])),
    ("def train_model(): pass", "transformers", dict(is_nlp_model=True, is_training=True, model_type=None)),
    ("def load_roberta_model(): pass", "transformers", dict(model_type="RoBERTa")),
    ("def load_bert(): pass", "transformers", dict(model_type="BERT")),
    # A callee's model type replaces the name's, and a later callee's an earlier one.
    ("def load_bert():\n    m = GPT2Model.from_pretrained('gpt2')", "transformers", dict(model_type="GPT")),
    ("def f():\n    a = BertModel.from_pretrained(x)\n    b = T5Model.from_pretrained(y)", "transformers",
     dict(model_type="T5", model_operations=["BertModel.from_pretrained", "T5Model.from_pretrained"])),
    ("def f():\n    t = AutoTokenizer.from_pretrained(n)\n    m = AutoModel.from_pretrained(n)", "transformers",
     dict(model_type=None, tokenizer_operations=["AutoTokenizer.from_pretrained"],
          model_operations=["AutoModel.from_pretrained"])),
    ("def log_model():\n    mlflow.log_artifact('model.pkl')", "mltracking",
     dict(is_model_logging=True, logging_operations=["mlflow.log_artifact"])),
    ("def log_metrics():\n    mlflow.log_metric('loss', 1)", "mltracking", dict(is_model_logging=False)),
    # Annotated and augmented assignments are call statements too; repeated callees are kept.
    ("def f():\n    x: Tensor = torch.zeros(1)\n    x += torch.ones(1)\n    x += torch.ones(1)", "pytorch",
     dict(tensor_operations=["torch.zeros", "torch.ones", "torch.ones"])),
    ("def f():\n    wandb.agent(sweep_id)", "mltracking",
     dict(tracking_operations=["wandb.agent"], is_hyperparameter_tuning=True)),
])
def test_record_rules(source, section, expected):
    info = function(source)[f"{section}_info"]
    assert {k: info[k] for k in expected} == expected


@pytest.mark.parametrize("source,sections", [
    ("def train_model(): pass", ["tensorflow", "pytorch", "sklearn", "transformers"]),
    ("def f():\n    mlflow.sklearn.log_model(model, 'model')", ["sklearn", "mltracking"]),
    # Calls fire only as the value of a top-level statement.
    ("def step():\n    model.cuda()", []),
    ("def f():\n    with torch.no_grad():\n        torch.zeros(1)\n    for b in batches:\n        tf.constant(b)", []),
    ("def f():\n    y = model(torch.zeros(1))", []),
    # Tests are case-sensitive.
    ("def Train_Model():\n    Torch.zeros(1)", []),
])
def test_sections_that_fire(source, sections):
    assert fired(function(source)) == set(sections)


def test_body_that_is_not_a_list_leaves_the_name_to_decide(patched_node):
    with patched_node("FunctionDef", "body", getter=lambda self: ()):
        record = function("def train_model():\n    mlflow.log_metric('loss', 1)")
    assert fired(record) == {"tensorflow", "pytorch", "sklearn", "transformers"}
    assert record["tensorflow_info"]["uses_eager_execution"] is False


@pytest.mark.skipif(sys.version_info < (3, 12), reason="type statements need Python 3.12")
def test_type_statement_value_is_a_call_statement():
    rec = analyze("def f():\n    type T = tf.constant(1)\n")["functions"]["f"]
    assert rec["is_tensorflow"] is True
    assert rec["tensorflow_info"]["uses_eager_execution"] is True
