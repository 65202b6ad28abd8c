"""Held-out scores of boosting ("gbm") with its default settings, beside the same model trained with
canaries=0 (every requested stage is trained) and scikit-learn's HistGradientBoosting as a reference,
on small data sets that scikit-learn ships or generates, over several 70/30 splits.

Each line prints a data set's mean held-out score (R^2 for regression, accuracy for classification),
the lowest and highest over the splits, the stages kept by the default model (fewest, most), the
gap between the default and canaries=0 in mean score, for the pure-noise targets the score of a
constant (the training mean, or the training set's most frequent class), and the seconds both
models took to train, summed over the splits. Nothing is asserted: the figures are for reading. scikit-learn is needed for the data sets (`pip install scikit-learn`).

    python bench/bench_boosting_defaults.py [--splits S] [--threads T] [--large] [--skip-reference]

--large adds a synthetic binary set of 200k rows and 28 features (one split, 200 stages requested).
"""

import argparse
import os
import time

import peer_settings  # noqa: E402

peer_settings.apply()  # before any peer loads its OpenMP runtime

import numpy as np

import veltrane

try:
    from sklearn import datasets
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    from sklearn.model_selection import train_test_split
    from threadpoolctl import threadpool_limits
except ImportError as error:  # pragma: no cover - the benchmark's only requirement beyond veltrane
    raise SystemExit(f"this benchmark needs scikit-learn: {error}")


def noise(n_rows, task):
    def make(seed):
        rng = np.random.default_rng(1000 + seed)
        x = rng.normal(size=(n_rows, 10))
        y = rng.normal(size=n_rows)
        return x, (y > 0).astype(np.int64) if task == "classification" else y
    return make


def linear_with_missing(seed):
    # An exact target on two of eight features, with 5% of all cells missing.
    rng = np.random.default_rng(2000 + seed)
    x = rng.normal(size=(3000, 8))
    y = 2.0 * x[:, 2] + x[:, 3]
    x[rng.random(size=x.shape) < 0.05] = np.nan
    return x, y


def binary_28(seed, n_rows=200_000):
    rng = np.random.default_rng(3000 + seed)
    x = rng.normal(size=(n_rows, 28))
    signal = x[:, 0] * x[:, 1] + np.sin(2.0 * x[:, 2]) + x[:, 3] - 0.5 * x[:, 4] ** 2 + 0.3 * x[:, 5:10].sum(axis=1)
    return x, (signal + 1.0 * rng.normal(size=n_rows) > 0).astype(np.int64)


def fixed(loader):
    def make(_seed):
        data = loader()
        return data.data, data.target
    return make


# name, task, maker(seed) -> (x, y), whether the target is pure noise.
SETS = [
    ("diabetes", "regression", fixed(datasets.load_diabetes), False),
    ("breast_cancer", "classification", fixed(datasets.load_breast_cancer), False),
    ("friedman1_300", "regression", lambda s: datasets.make_friedman1(300, noise=1.0, random_state=s), False),
    ("friedman1_1000", "regression", lambda s: datasets.make_friedman1(1000, noise=1.0, random_state=s), False),
    ("make_regression_300", "regression",
     lambda s: datasets.make_regression(300, 20, n_informative=10, noise=10.0, random_state=s), False),
    ("make_regression_1000", "regression",
     lambda s: datasets.make_regression(1000, 20, n_informative=10, noise=10.0, random_state=s), False),
    ("make_classification_300", "classification",
     lambda s: datasets.make_classification(300, 20, random_state=s), False),
    ("make_classification_1000", "classification",
     lambda s: datasets.make_classification(1000, 20, random_state=s), False),
    ("linear_8_missing_3000", "regression", linear_with_missing, False),
    ("noise_regression_1000", "regression", noise(1000, "regression"), True),
    ("noise_classification_1000", "classification", noise(1000, "classification"), True),
]


def score(task, truth, predicted):
    if task == "classification":
        return float(np.mean(truth == predicted))
    residual = np.sum((truth - predicted) ** 2)
    total = np.sum((truth - truth.mean()) ** 2)
    return float(1.0 - residual / total)


def constant(task, y_train, n_test):
    if task == "classification":
        values, counts = np.unique(y_train, return_counts=True)
        return np.full(n_test, values[np.argmax(counts)])
    return np.full(n_test, y_train.mean())


def run_set(name, task, make, is_noise, splits, threads, reference, n_trees=None):
    columns = {"default": [], "canaries=0": [], "hgb": [], "constant": []}
    stages = []
    seconds = {"default": 0.0, "canaries=0": 0.0}
    for split in range(splits):
        x, y = make(split)
        x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.3, random_state=split)
        options = dict(algorithm="gbm", task=task, physical_cores=threads)
        if n_trees is not None:
            options["n_trees"] = n_trees
        for label, extra in (("default", {}), ("canaries=0", {"canaries": 0})):
            start = time.perf_counter()
            model = veltrane.train(x_train, y_train, **options, **extra)
            seconds[label] += time.perf_counter() - start
            columns[label].append(score(task, y_test, model.predict(x_test)))
            if label == "default":
                stages.append(model.n_trees)
        if reference:
            peer = (HistGradientBoostingClassifier if task == "classification" else HistGradientBoostingRegressor)(
                random_state=split)
            columns["hgb"].append(score(task, y_test, peer.fit(x_train, y_train).predict(x_test)))
        columns["constant"].append(score(task, y_test, constant(task, y_train, len(y_test))))
    mean = {label: float(np.mean(values)) if values else float("nan") for label, values in columns.items()}
    default = columns["default"]
    print(f"{name:27s} {task[:5]:5s} {mean['default']:7.3f} [{min(default):6.3f},{max(default):6.3f}] "
          f"{mean['canaries=0']:7.3f} {mean['hgb']:7.3f} {mean['default'] - mean['canaries=0']:+7.3f} "
          f"{min(stages):5d} {max(stages):5d} "
          f"{format(mean['constant'], '7.3f') if is_noise else '      -'} "
          f"{seconds['default']:6.2f} {seconds['canaries=0']:6.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--splits", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--large", action="store_true", help="add a 200k x 28 binary set, 200 stages")
    parser.add_argument("--skip-reference", action="store_true", help="leave out HistGradientBoosting")
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    print(peer_settings.describe(), flush=True)
    print(f"{args.splits} splits of 70/30, {args.threads} threads; scores are means over the splits, "
          f"[lowest, highest] for the default; stages kept by the default (fewest, most); time in seconds "
          f"summed over the splits")
    print(f"{'data set':27s} {'task':5s} {'default':>7s} {'[low, high]':>15s} {'canar=0':>7s} {'hgb':>7s} "
          f"{'gap':>7s} {'stmin':>5s} {'stmax':>5s} {'const':>7s} {'t dflt':>6s} {'t c=0':>6s}")
    # The reference gets the same number of threads as veltrane.
    threadpool_limits(args.threads)
    for name, task, make, is_noise in SETS:
        run_set(name, task, make, is_noise, args.splits, args.threads, not args.skip_reference)
    if args.large:
        run_set("binary_28_200k", "classification", binary_28, False, 1, args.threads, not args.skip_reference,
                n_trees=200)


if __name__ == "__main__":
    main()
