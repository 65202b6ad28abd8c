"""Training and prediction time of a random forest of 100 depth-8 trees on 1M x 28 synthetic rows.

veltrane (algorithm "rf", with 0 canary rounds and with the default 2) beside scikit-learn's
RandomForestClassifier/Regressor and LightGBM's random-forest mode, on the same data and thread
count, as ratios measured in one run (each figure the best of --repeat runs). A peer that cannot
be imported is skipped (neither is a dependency of veltrane; install them to compare:
`pip install scikit-learn lightgbm`).

    python bench/bench_forest.py [--rows N] [--trees T] [--threads T] [--task classification|regression]
                                 [--repeat R] [--skip NAME ...]

The peers get the per-node feature count that veltrane resolves with 0 canary rounds
(floor(sqrt(28)) = 5 for classification, 28 // 3 = 9 for regression): scikit-learn as its
max_features, LightGBM as a fraction, once per tree (feature_fraction) and once per node
(feature_fraction_bynode, which is what veltrane and scikit-learn do). LightGBM bags 63.2% of the
rows without replacement each round (bagging_fraction 0.632, bagging_freq 1), the expected share
of distinct rows in a bootstrap sample; every tree may grow 256 leaves down to depth 8 with leaves
of one row, as veltrane's and scikit-learn's.
"""

import argparse
import os
import time

import peer_settings  # noqa: E402

peer_settings.apply()  # before any peer loads its OpenMP runtime

import numpy as np

import veltrane


def synthetic(n_rows, n_features, task, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features))
    signal = (x[:, 0] * x[:, 1] + np.sin(2.0 * x[:, 2]) + x[:, 3] - 0.5 * x[:, 4] ** 2 + 0.3 * x[:, 5:10].sum(axis=1))
    noisy = signal + 0.5 * rng.normal(size=n_rows)
    return x, (noisy > 0).astype(np.int64) if task == "classification" else noisy


REPEAT = 1


def timed(run):
    """The best time of REPEAT runs, and the last run's result."""
    best, result = float("inf"), None
    for _ in range(REPEAT):
        started = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - started)
    return best, result


def per_node_features(task, n_features):
    return int(np.sqrt(n_features)) if task == "classification" else n_features // 3


def bench_veltrane(x, y, x_test, args, canaries):
    train_time, model = timed(lambda: veltrane.train(x, y, algorithm="rf", task=args.task, n_trees=args.trees,
                                                     max_depth=8, canaries=canaries, physical_cores=args.threads))
    predict_time, predicted = timed(lambda: model.predict(x_test))
    return {"train": train_time, "predict": predict_time, "predicted": predicted,
            "notes": f"canaries {canaries}, max_features {model.max_features}"}


def bench_sklearn(x, y, x_test, args):
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    forest = RandomForestClassifier if args.task == "classification" else RandomForestRegressor
    k = per_node_features(args.task, x.shape[1])
    train_time, model = timed(lambda: forest(n_estimators=args.trees, max_depth=8, max_features=k,
                                             n_jobs=args.threads, random_state=0).fit(x, y))
    predict_time, predicted = timed(lambda: model.predict(x_test))
    return {"train": train_time, "predict": predict_time, "predicted": predicted,
            "notes": f"max_features {k}, bootstrap"}


def bench_lightgbm(x, y, x_test, args, by_node):
    import lightgbm

    estimator = lightgbm.LGBMClassifier if args.task == "classification" else lightgbm.LGBMRegressor
    fraction = per_node_features(args.task, x.shape[1]) / x.shape[1]
    sampling = {"feature_fraction_bynode": fraction} if by_node else {"feature_fraction": fraction}
    model = estimator(boosting_type="rf", n_estimators=args.trees, num_leaves=256, max_depth=8, max_bin=128,
                      min_child_samples=1, min_child_weight=0.0, bagging_fraction=0.632, bagging_freq=1,
                      num_threads=args.threads, verbose=-1, **sampling)
    train_time, model = timed(lambda: model.fit(x, y))
    predict_time, predicted = timed(lambda: model.predict(x_test, num_threads=args.threads))
    name = "feature_fraction_bynode" if by_node else "feature_fraction"
    return {"train": train_time, "predict": predict_time, "predicted": predicted,
            "notes": f"rf mode, {name} {fraction:.3f}"}


def score(task, predicted, y_test):
    if task == "classification":
        return np.mean(predicted == y_test)
    return 1.0 - np.sum((y_test - predicted) ** 2) / np.sum((y_test - y_test.mean()) ** 2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=28)
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--threads", type=int, default=peer_settings.core_count())
    parser.add_argument("--task", choices=["classification", "regression"], default="classification")
    parser.add_argument("--skip", nargs="*", default=[], help="names of runs to leave out (prefixes)")
    parser.add_argument("--repeat", type=int, default=1, help="runs per figure, the best one reported")
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    print(peer_settings.describe(), flush=True)
    global REPEAT
    REPEAT = args.repeat

    x, y = synthetic(args.rows, args.features, args.task, seed=1)
    x_test, y_test = synthetic(args.rows // 5, args.features, args.task, seed=2)
    print(f"{args.task}: {args.rows:,} x {args.features} training rows, {len(x_test):,} prediction rows, "
          f"{args.trees} trees of depth 8, {args.threads} threads, best of {args.repeat}", flush=True)

    runs = [
        ("veltrane", None, lambda: bench_veltrane(x, y, x_test, args, canaries=0)),
        ("veltrane c2", None, lambda: bench_veltrane(x, y, x_test, args, canaries=2)),
        ("scikit-learn", "sklearn", lambda: bench_sklearn(x, y, x_test, args)),
        ("LightGBM", "lightgbm", lambda: bench_lightgbm(x, y, x_test, args, by_node=False)),
        ("LightGBM node", "lightgbm", lambda: bench_lightgbm(x, y, x_test, args, by_node=True)),
    ]
    quality = "accuracy" if args.task == "classification" else "r2"
    print(f"{'':15}{'train s':>10}{'predict s':>11}{quality:>10}{'train ratio':>13}{'predict ratio':>15}")
    own = None
    for name, module, bench in runs:
        if args.skip and any(name.startswith(skipped) for skipped in args.skip):
            continue
        if module is not None:
            try:
                __import__(module)
            except ImportError:
                print(f"{name}: not importable, skipped")
                continue
        result = bench()
        own = own or result
        print(f"{name:15}{result['train']:10.3f}{result['predict']:11.3f}{score(args.task, result['predicted'], y_test):10.4f}"
              f"{result['train'] / own['train']:13.2f}{result['predict'] / own['predict']:15.2f}   {result['notes']}",
              flush=True)
    print("ratios: the row's time over veltrane's with 0 canary rounds (above 1: veltrane is faster)")


if __name__ == "__main__":
    main()
