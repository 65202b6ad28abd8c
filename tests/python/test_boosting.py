"""train(..., algorithm="gbm"): boosted regression and binary classification from Python."""

import hashlib

import numpy as np
import polars as pl
import pytest

from conftest import memory_limit_words
from veltrane import _core

RNG = np.random.default_rng(23)
X = RNG.normal(size=(3_000, 5))
X[RNG.random(3_000) < 0.05, 2] = np.nan
SIGNAL = X[:, 0] * 1.5 - X[:, 1] + np.where(np.isnan(X[:, 2]), 1.0, np.sin(np.nan_to_num(X[:, 2])))
VALUES = SIGNAL + 0.3 * RNG.normal(size=3_000)
CLASSES = np.where(SIGNAL + 0.5 * RNG.normal(size=3_000) > 0, 7, 3)
TRAIN, TEST = slice(0, 2_400), slice(2_400, None)


def polars_frame(x):
    return pl.DataFrame({f"c{i}": x[:, i] for i in range(x.shape[1])})


FORMS = {
    "numpy": (lambda x: x, lambda y: y),
    "polars": (polars_frame, pl.Series),
}


@pytest.mark.parametrize("form", FORMS)
def test_regression(form):
    to_x, to_y = FORMS[form]
    model = _core.train(to_x(X[TRAIN]), to_y(VALUES[TRAIN]), algorithm="gbm", task="regression", canaries=0)
    assert model.algorithm == "gbm" and model.task == "regression"
    predicted = model.predict(to_x(X[TEST]))
    residual = np.sum((predicted - VALUES[TEST]) ** 2)
    total = np.sum((VALUES[TEST] - VALUES[TEST].mean()) ** 2)
    assert 1.0 - residual / total > 0.8
    reference = _core.train(X[TRAIN], VALUES[TRAIN], algorithm="gbm", task="regression", canaries=0)
    np.testing.assert_array_equal(predicted, reference.predict(X[TEST]))


@pytest.mark.parametrize("form", FORMS)
def test_binary_classification(form):
    to_x, to_y = FORMS[form]
    # A Polars series of integers resolves to regression under task "auto".
    model = _core.train(to_x(X[TRAIN]), to_y(CLASSES[TRAIN]), algorithm="gbm", task="classification", canaries=0)
    assert model.task == "classification"
    predicted = model.predict(to_x(X[TEST]))
    assert set(np.unique(predicted)) <= {3.0, 7.0}
    assert np.mean(predicted == CLASSES[TEST]) > 0.8
    # Probabilities in class order: the second column is the higher class, and a class is
    # predicted exactly when its probability is at least one half.
    probabilities = model.predict_proba(to_x(X[TEST]))
    assert probabilities.shape == (600, 2)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1.0)
    np.testing.assert_array_equal(predicted, np.where(probabilities[:, 1] >= 0.5, 7.0, 3.0))
    reference = _core.train(X[TRAIN], CLASSES[TRAIN], algorithm="gbm", canaries=0)
    np.testing.assert_array_equal(probabilities, reference.predict_proba(X[TEST]))


def test_string_labels_keep_their_order_of_appearance():
    labels = np.array(["low", "high"])[(CLASSES == 7).astype(int)]
    model = _core.train(X, labels, algorithm="gbm", n_trees=10, canaries=0)
    by_index = _core.train(X, (labels != labels[0]).astype(np.int64), algorithm="gbm", n_trees=10, canaries=0)
    np.testing.assert_array_equal(model.predict_proba(X), by_index.predict_proba(X))
    order = np.array([labels[0], "high" if labels[0] == "low" else "low"])
    np.testing.assert_array_equal(model.predict(X), order[by_index.predict(X).astype(int)])


@pytest.mark.parametrize(
    "y, kwargs, message",
    [
        pytest.param(np.arange(3_000) % 3, {}, "Gradient boosting currently supports binary classification only. "
                     "Found 3 classes.", id="three-classes"),
        pytest.param(np.ones(3_000), {"task": "classification"}, "Gradient boosting currently supports binary "
                     "classification only. Found 1 classes.", id="one-class"),
        pytest.param(CLASSES, {"top_gradient_fraction": 0.9, "other_gradient_fraction": 0.2},
                     "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
                     "other_gradient_fraction must be at most 1. Found 0.2.", id="fractions"),
        pytest.param(CLASSES, {"criterion": "gini"},
                     "Unsupported training configuration: task=Classification, tree_type=Cart, criterion=Gini.",
                     id="criterion"),
        pytest.param(CLASSES, {"tree_type": "id3"},
                     "Unsupported training configuration: task=Classification, tree_type=Id3, criterion=Auto.",
                     id="tree-type"),
        pytest.param(VALUES, {"n_trees": 2**63 - 1, "canaries": 0},
                     "n_trees=9223372036854775807 cannot be held: gradient boosting of that many stages takes more "
                     f"bytes than can be counted, more than the {memory_limit_words()}; give fewer trees",
                     id="stages-beyond-counting"),
    ],
)
def test_core_errors(y, kwargs, message):
    with pytest.raises(ValueError) as raised:
        _core.train(X, y, algorithm="gbm", **kwargs)
    assert str(raised.value) == message


def test_attributes():
    model = _core.train(X, CLASSES, algorithm="gbm", tree_type="oblivious", n_trees=7, max_depth=3,
                        min_samples_leaf=2, learning_rate=0.25, top_gradient_fraction=0.3,
                        other_gradient_fraction=0.2, max_features="all", seed=12, bootstrap=True, canaries=0)
    expected = {
        "algorithm": "gbm", "task": "classification", "criterion": "second_order", "tree_type": "oblivious",
        "canaries": 0, "max_depth": 3, "min_samples_split": 2, "min_samples_leaf": 2, "n_trees": 7,
        "max_features": 5, "seed": 12, "compute_oob": False, "oob_score": None, "learning_rate": 0.25,
        "bootstrap": True, "top_gradient_fraction": 0.3, "other_gradient_fraction": 0.2, "tree_count": 7,
    }
    for name, value in expected.items():
        answer = getattr(model, name)
        assert answer == value and type(answer) is type(value), f"{name}: {answer!r} != {value!r}"
    assert model.used_feature_count == len(model.used_feature_indices) > 0
    importances = model.feature_importances_
    assert importances.shape == (5,) and importances.sum() == pytest.approx(1.0)

    defaults = _core.train(X, VALUES, algorithm="gbm", n_trees=2, canaries=0)
    for name, value in {"learning_rate": 0.1, "top_gradient_fraction": 0.2, "other_gradient_fraction": 0.1,
                        "seed": None, "bootstrap": False, "max_features": 1, "max_depth": 8}.items():
        assert getattr(defaults, name) == value, name


def test_no_stages_predict_the_base_score():
    model = _core.train(X, VALUES, algorithm="gbm", n_trees=0)
    assert model.n_trees == 0 and model.tree_count == 0 and model.max_depth is None
    # The mean in row order.
    np.testing.assert_array_equal(model.predict(X[:5]), np.full(5, np.cumsum(VALUES)[-1] / len(VALUES)))
    # Balanced classes have a base score of exactly 0, which predicts the second class.
    balanced = np.array([3, 7] * 10)
    model = _core.train(X[:20], balanced, algorithm="gbm", n_trees=0)
    np.testing.assert_array_equal(model.predict(X[:4]), np.full(4, 7.0))
    np.testing.assert_array_equal(model.predict_proba(X[:1]), [[0.5, 0.5]])


def test_first_stage_retry_filter():
    # Pure noise: with the default canaries the first stage's root is a canary's, so training ends
    # with no stage unless the retry looks further down the ranking.
    rng = np.random.default_rng(5)
    x = rng.normal(size=(400, 2))
    y = rng.normal(size=400)
    kwargs = {"algorithm": "gbm", "task": "regression", "n_trees": 5, "canaries": 4, "max_features": "all"}
    stages = [_core.train(x, y, boosting_first_stage_retry_filter=retry, **kwargs).n_trees
              for retry in (None, True, False, 1, 50, 0.0)]
    # The default, True and 1 equal the filter; False disables the retry.
    assert stages[:4] == [0, 0, 0, 0]
    assert stages[4] >= 1 and stages[5] >= 1


@pytest.mark.parametrize("form", [
    pytest.param(lambda x: x, id="numpy"),
    pytest.param(np.asfortranarray, id="numpy-fortran"),
    pytest.param(lambda x: np.repeat(x, 2, axis=1)[:, ::2], id="numpy-strided"),
    pytest.param(lambda x: x[::-1].copy()[::-1], id="numpy-reversed-rows"),
    pytest.param(lambda x: x.astype(np.float32), id="numpy-float32"),
    pytest.param(lambda x: x.tolist(), id="list"),
    pytest.param(polars_frame, id="polars"),
])
@pytest.mark.parametrize("task, y", [("regression", VALUES), ("classification", CLASSES)])
def test_every_input_form_trains_the_model_of_a_table(form, task, y):
    # A table built for boosting keeps only the bins of its numeric features, while a Table keeps
    # their values too: both give one model, bit for bit.
    x = form(X)
    expected = _core.train(_core.Table(x, y.astype(np.float64), canaries=1), algorithm="gbm", task=task, n_trees=10,
                           physical_cores=2)
    model = _core.train(x, y, algorithm="gbm", task=task, n_trees=10, canaries=1, physical_cores=2)
    assert model.serialize() == expected.serialize()


def test_the_thread_count_does_not_change_the_model():
    models = [_core.train(X, CLASSES, algorithm="gbm", n_trees=20, physical_cores=cores) for cores in (1, 2, 8)]
    for model in models[1:]:
        np.testing.assert_array_equal(model.predict_proba(X), models[0].predict_proba(X))


def friedman(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 10))
    y = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
    return x, y + rng.normal(size=n)


def three_of_sixteen(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 16))
    return x, (x[:, 0] + x[:, 1] - x[:, 2] + 0.5 * rng.normal(size=n) > 0).astype(np.int64)


def held_out_score(task, truth, predicted):
    if task == "classification":
        return np.mean(truth == predicted)
    return 1.0 - np.sum((truth - predicted) ** 2) / np.sum((truth - truth.mean()) ** 2)


@pytest.mark.parametrize("task, make", [("regression", friedman), ("classification", three_of_sixteen)],
                         ids=["friedman", "three-of-sixteen"])
def test_a_blocked_stage_does_not_end_training_on_learnable_data(task, make):
    # 280 training rows, a third (or the square root) of the features per node and 30% of the rows
    # per stage: the root of an early stage is a canary's on the sample alone, which used to end
    # training after a few stages (7 and 1 here).
    x, y = make(400, {"regression": 0, "classification": 2}[task])
    train, test = slice(0, 280), slice(280, None)
    models = [_core.train(x[train], y[train], algorithm="gbm", task=task, physical_cores=cores) for cores in (1, 2, 8)]
    every_stage = _core.train(x[train], y[train], algorithm="gbm", task=task, canaries=0)
    assert 30 <= models[0].n_trees < 100
    score = held_out_score(task, y[test], models[0].predict(x[test]))
    assert score >= held_out_score(task, y[test], every_stage.predict(x[test])) - 0.03
    for model in models[1:]:
        assert model.n_trees == models[0].n_trees
        np.testing.assert_array_equal(model.predict(x), models[0].predict(x))


@pytest.mark.parametrize("seed", range(4))
def test_pure_noise_still_stops_early(seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(1_000, 10))
    values = rng.normal(size=1_000)
    classes = (rng.normal(size=1_000) > 0).astype(np.int64)
    train, test = slice(0, 700), slice(700, None)
    regressor = _core.train(x[train], values[train], algorithm="gbm", task="regression")
    classifier = _core.train(x[train], classes[train], algorithm="gbm", task="classification")
    assert regressor.n_trees <= 10 and classifier.n_trees <= 10
    # Held out, neither does measurably worse than the training mean.
    squared = np.mean((values[test] - regressor.predict(x[test])) ** 2)
    assert squared <= 1.02 * np.mean((values[test] - values[train].mean()) ** 2)
    p = classifier.predict_proba(x[test])[:, 1]
    base = classes[train].mean()
    truth = classes[test]
    log_loss = -np.mean(truth * np.log(p) + (1 - truth) * np.log(1 - p))
    assert log_loss <= -np.mean(truth * np.log(base) + (1 - truth) * np.log(1 - base)) + 0.02


@pytest.mark.parametrize(
    "task, options, digest",
    [
        pytest.param("regression", {"n_trees": 8}, "d83fe842d9c8c5b3", id="regression-cart"),
        pytest.param("regression", {"n_trees": 40, "max_features": "all"}, "73e1d7403d6322c4",
                     id="regression-all-features"),
        pytest.param("regression", {"n_trees": 2, "tree_type": "oblivious"}, "dd9d9c8b630b9dfe",
                     id="regression-oblivious"),
        pytest.param("regression", {"n_trees": 30, "canaries": 0, "seed": 9}, "46b1d3da8343d020",
                     id="regression-no-canaries"),
        pytest.param("classification", {"n_trees": 10}, "a283087f769cc404", id="classification-cart"),
        pytest.param("classification", {"n_trees": 10, "tree_type": "randomized", "bootstrap": True},
                     "1ea3ec9faa8c7fe7", id="classification-randomized-bootstrap"),
        pytest.param("classification", {"n_trees": 10, "split_strategy": "oblique"}, "507844b60d39fb5c",
                     id="classification-oblique"),
    ],
)
def test_models_without_a_blocked_stage_keep_their_predictions(task, options, digest):
    # Every requested stage is kept: none was blocked, and the predictions are those these
    # configurations give since their stages learned where missing values go, at any thread count.
    y = VALUES if task == "regression" else CLASSES
    for cores in (1, 8):
        model = _core.train(X, y, algorithm="gbm", task=task, physical_cores=cores, **options)
        assert model.n_trees == options["n_trees"]
        predicted = model.predict(X) if task == "regression" else model.predict_proba(X)
        assert hashlib.sha256(np.ascontiguousarray(predicted, dtype=np.float64).tobytes()).hexdigest()[:16] == digest


def missing_signal(n, seed):
    """x0 carries the signal where present; a fifth of its cells are missing, and those rows hold
    the highest targets (regression) or the higher class (classification)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    missing = rng.random(n) < 0.2
    x[missing, 0] = np.nan
    values = np.where(missing, 4.0, x[:, 0]) + 0.1 * rng.normal(size=n)
    classes = np.where(missing | (x[:, 0] > 1.0), 1, 0)
    return x, missing, values, classes


@pytest.mark.parametrize("task", ["regression", "classification"])
@pytest.mark.parametrize("tree_type", ["cart", "randomized"])
def test_missing_rows_predict_where_they_trained(task, tree_type):
    x, missing, values, classes = missing_signal(2_000, 5)
    y = values if task == "regression" else classes
    model = _core.train(x, y, algorithm="gbm", task=task, tree_type=tree_type, canaries=0, max_features="all",
                        n_trees=60, seed=1)
    if task == "regression":
        predicted = model.predict(x)
        # The rows missing x0 learned their own high target, above every row that has it.
        np.testing.assert_allclose(predicted[missing], 4.0, atol=0.3)
        assert predicted[missing].min() > predicted[~missing].max()
    else:
        probabilities = model.predict_proba(x)[:, 1]
        assert probabilities[missing].min() > 0.99
        assert np.mean(model.predict(x) == classes) > 0.97
    # The optimized model and its compiled artifact route missing values as the model does.
    rows = np.vstack([x, [[np.nan, 0.0, 0.0], [np.nan, np.nan, np.nan]]])
    optimized = model.optimize_inference(physical_cores=2)
    loaded = _core.OptimizedModel.deserialize_compiled(optimized.serialize_compiled(), physical_cores=2)
    for answer in (optimized.predict, loaded.predict):
        np.testing.assert_array_equal(answer(rows), model.predict(rows))
    if task == "classification":
        for answer in (optimized.predict_proba, loaded.predict_proba):
            np.testing.assert_array_equal(answer(rows), model.predict_proba(rows))
