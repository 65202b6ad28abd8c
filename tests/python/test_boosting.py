"""train(..., algorithm="gbm"): boosted regression and binary classification from Python."""

import numpy as np
import polars as pl
import pytest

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


def test_the_thread_count_does_not_change_the_model():
    models = [_core.train(X, CLASSES, algorithm="gbm", n_trees=20, physical_cores=cores) for cores in (1, 2, 8)]
    for model in models[1:]:
        np.testing.assert_array_equal(model.predict_proba(X), models[0].predict_proba(X))
