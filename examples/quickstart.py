"""Quickstart: a classification tree, a regression tree, a random forest and gradient boosting on
synthetic data.

Run with `make demo` (or `python examples/quickstart.py` once the package is installed; NumPy is
all it needs, and it shows a Polars frame when Polars is installed).
"""

import numpy as np

import veltrane

try:
    import polars as pl
except ImportError:  # optional: veltrane itself needs only NumPy
    pl = None

rng = np.random.default_rng(0)
n_rows, n_train = 20_000, 15_000
x = rng.normal(size=(n_rows, 6))
x[rng.random(x.shape) < 0.02] = np.nan  # a few missing values; trees route them on their own

# Classification: three classes from two of the six features.
classes = np.where(x[:, 0] > 0.5, 2, np.where(np.nan_to_num(x[:, 1]) > 0.0, 1, 0))
classifier = veltrane.train(x[:n_train], classes[:n_train], max_depth=6)
predicted = classifier.predict(x[n_train:])
accuracy = np.mean(predicted == classes[n_train:])
print(f"classification tree ({classifier.criterion}, depth {classifier.max_depth}): "
      f"held-out accuracy {accuracy:.3f}")

# Regression: a step and a slope, with noise.
values = 3.0 * (np.nan_to_num(x[:, 2]) > 0) + np.nan_to_num(x[:, 3]) + rng.normal(scale=0.1, size=n_rows)
regressor = veltrane.train(x[:n_train], values[:n_train], task="regression")
residual = values[n_train:] - regressor.predict(x[n_train:])
r2 = 1.0 - np.sum(residual**2) / np.sum((values[n_train:] - values[n_train:].mean()) ** 2)
print(f"regression tree ({regressor.criterion}): held-out R^2 {r2:.3f}")

# Probabilities straight from a Polars frame, whose columns are read by position; without Polars,
# from a dict of columns named by feature index.
rows = x[n_train:n_train + 5]
if pl is not None:
    probabilities = classifier.predict_proba(pl.DataFrame({f"feature_{i}": rows[:, i] for i in range(6)}))
else:
    probabilities = classifier.predict_proba({f"f{i}": rows[:, i] for i in range(6)})
print("class probabilities of the first five held-out rows (classes 0, 1, 2):")
print(np.round(probabilities, 3))

# A random forest of 50 trees on the same classes, with the accuracy of each row's left-out trees.
forest = veltrane.train(x[:n_train], classes[:n_train], algorithm="rf", n_trees=50, compute_oob=True)
accuracy = np.mean(forest.predict(x[n_train:]) == classes[n_train:])
print(f"random forest ({forest.n_trees} trees, {forest.max_features} features per node): "
      f"held-out accuracy {accuracy:.3f}, out-of-bag {forest.oob_score:.3f}")

# Gradient boosting on the regression target, with its default settings.
booster = veltrane.train(x[:n_train], values[:n_train], task="regression", algorithm="gbm")
residual = values[n_train:] - booster.predict(x[n_train:])
r2 = 1.0 - np.sum(residual**2) / np.sum((values[n_train:] - values[n_train:].mean()) ** 2)
print(f"gradient boosting ({booster.tree_count} trees): held-out R^2 {r2:.3f}")

# The forest as a model package (JSON text), and its optimized twin for fast batch prediction,
# which predicts exactly what the model predicts.
package = forest.serialize()
optimized = forest.optimize_inference()
same = np.array_equal(optimized.predict(x[n_train:]), forest.predict(x[n_train:]))
print(f"forest package: {len(package):,} characters; optimized predictions equal the model's: {same}")
