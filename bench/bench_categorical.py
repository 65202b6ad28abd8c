"""Boosted models on categorical columns: training time, prediction time and held-out quality.

Synthetic regression rows with 5 categorical columns of 10, 100, 1,000, 5,000 and 10,000
categories (texts "c0", "c1", ...; every category carries its own effect on the target) and 10
numeric columns, a boosted model of 100 stages with each of veltrane's categorical strategies,
beside LightGBM's and CatBoost's native categorical handling and scikit-learn's
HistGradientBoostingRegressor with categorical features, measured in one run. A peer that cannot
be imported is skipped (none is a dependency of veltrane: `pip install lightgbm catboost
scikit-learn` to compare).

    python bench/bench_categorical.py [--rows N] [--test-rows N] [--stages S] [--threads T]
                                      [--dummy-budget-gb G] [--skip NAME ...]

The full size is --rows 1000000; the default is smaller so that every model trains in a few
minutes on a shared machine. veltrane's times include converting the Python rows (a NumPy object
array) into its own cells, since that is what a caller pays; the peers receive integer category
codes, as they want them.

Dummy encoding turns every category into a column of its own: 16,115 columns here, which as a
dense table of doubles needs rows x 16,125 x 8 bytes. It runs only when that estimate fits in
--dummy-budget-gb, and is otherwise reported as skipped with the estimate.

scikit-learn's histogram booster accepts categorical columns of at most 255 categories (its bin
cap), so its columns of 1,000 categories and more are given as ordinal codes.
"""

import argparse
import os
import time

import peer_settings  # noqa: E402

peer_settings.apply()  # before any peer loads its OpenMP runtime

import numpy as np

import veltrane

CARDINALITIES = [10, 100, 1000, 5000, 10000]
EFFECT_SCALES = [1.0, 0.8, 0.6, 0.4, 0.3]
N_NUMERIC = 10
DEPTH = 8
LEARNING_RATE = 0.1


def synthetic(n_rows, seed):
    rng = np.random.default_rng(seed)
    effects = [scale * np.random.default_rng(100 + k).normal(size=card)
               for k, (card, scale) in enumerate(zip(CARDINALITIES, EFFECT_SCALES))]
    codes = np.stack([rng.integers(0, card, size=n_rows) for card in CARDINALITIES], axis=1)
    numeric = rng.normal(size=(n_rows, N_NUMERIC))
    signal = sum(effects[k][codes[:, k]] for k in range(len(CARDINALITIES)))
    signal = signal + numeric[:, 0] * numeric[:, 1] + np.sin(2.0 * numeric[:, 2]) + numeric[:, 3]
    signal = signal + 0.3 * numeric[:, 4:].sum(axis=1)
    return codes, numeric, signal + 0.5 * rng.normal(size=n_rows)


def as_cells(codes, numeric):
    """The rows as veltrane's callers hold them: category texts and floats in an object array."""
    cells = np.empty((codes.shape[0], codes.shape[1] + numeric.shape[1]), dtype=object)
    for k in range(codes.shape[1]):
        cells[:, k] = np.array([f"c{v}" for v in codes[:, k]], dtype=object)
    cells[:, codes.shape[1]:] = numeric
    return cells


def timed(run):
    started = time.perf_counter()
    result = run()
    return time.perf_counter() - started, result


def quality(predicted, y):
    residual = np.asarray(predicted, dtype=np.float64) - y
    rmse = float(np.sqrt(np.mean(residual ** 2)))
    r2 = 1.0 - float(np.sum(residual ** 2) / np.sum((y - y.mean()) ** 2))
    return rmse, r2


def bench_veltrane(strategy, train_set, test_set, args):
    (cells, y), (test_cells, _) = train_set, test_set
    categorical = list(range(len(CARDINALITIES)))
    train_time, model = timed(lambda: veltrane.train(
        cells, y, algorithm="gbm", task="regression", n_trees=args.stages, max_depth=DEPTH,
        learning_rate=LEARNING_RATE, categorical_strategy=strategy, categorical_features=categorical,
        physical_cores=args.threads))
    predict_time, predicted = timed(lambda: model.predict(test_cells))
    return train_time, predict_time, predicted, f"{model.n_trees} stages"


def bench_lightgbm(train_codes, y, test_codes, args):
    import lightgbm

    categorical = list(range(len(CARDINALITIES)))
    params = dict(n_estimators=args.stages, learning_rate=LEARNING_RATE, max_depth=DEPTH, num_leaves=2 ** DEPTH - 1,
                  n_jobs=args.threads, verbose=-1, max_cat_to_onehot=4)
    train_time, model = timed(lambda: lightgbm.LGBMRegressor(**params).fit(train_codes, y,
                                                                         categorical_feature=categorical))
    predict_time, predicted = timed(lambda: model.predict(test_codes))
    return train_time, predict_time, predicted, "native categorical splits"


def bench_catboost(train_codes, y, test_codes, args):
    import catboost

    categorical = list(range(len(CARDINALITIES)))
    def frame(x):
        import pandas as pd

        df = pd.DataFrame(x)
        for k in categorical:
            df[k] = df[k].astype(np.int64)
        return df
    train_frame, test_frame = frame(train_codes), frame(test_codes)
    params = dict(iterations=args.stages, learning_rate=LEARNING_RATE, depth=DEPTH, thread_count=args.threads,
                  verbose=False, allow_writing_files=False, random_seed=0)
    train_time, model = timed(lambda: catboost.CatBoostRegressor(**params).fit(train_frame, y,
                                                                             cat_features=categorical))
    predict_time, predicted = timed(lambda: model.predict(test_frame))
    return train_time, predict_time, predicted, "ordered target statistics, depth 8 oblivious"


def bench_sklearn(train_codes, y, test_codes, args):
    from sklearn.ensemble import HistGradientBoostingRegressor

    mask = [k < len(CARDINALITIES) and CARDINALITIES[k] <= 255 for k in range(train_codes.shape[1])]
    params = dict(max_iter=args.stages, learning_rate=LEARNING_RATE, max_depth=DEPTH, max_leaf_nodes=2 ** DEPTH,
                  categorical_features=mask, early_stopping=False, random_state=0)
    train_time, model = timed(lambda: HistGradientBoostingRegressor(**params).fit(train_codes, y))
    predict_time, predicted = timed(lambda: model.predict(test_codes))
    return train_time, predict_time, predicted, "categorical up to 255 categories, ordinal above"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--test-rows", type=int, default=50_000)
    parser.add_argument("--stages", type=int, default=100)
    parser.add_argument("--threads", type=int, default=peer_settings.core_count())
    parser.add_argument("--dummy-budget-gb", type=float, default=2.0)
    parser.add_argument("--skip", nargs="*", default=[])
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    print(peer_settings.describe(), flush=True)

    codes, numeric, y = synthetic(args.rows + args.test_rows, seed=7)
    train_rows = slice(0, args.rows)
    test_rows = slice(args.rows, args.rows + args.test_rows)
    y_train, y_test = y[train_rows], y[test_rows]
    all_codes = np.concatenate([codes.astype(np.float64), numeric], axis=1)
    cells = as_cells(codes, numeric)

    print(f"{args.rows} training rows, {args.test_rows} held out; 5 categorical columns of "
          f"{', '.join(map(str, CARDINALITIES))} categories and {N_NUMERIC} numeric columns; "
          f"{args.stages} stages, depth {DEPTH}, learning rate {LEARNING_RATE}, {args.threads} threads")
    print(f"{'model':<28} {'train s':>9} {'predict s':>10} {'test RMSE':>10} {'test R2':>8}  notes")

    def report(name, outcome):
        train_time, predict_time, predicted, notes = outcome
        rmse, r2 = quality(predicted, y_test)
        print(f"{name:<28} {train_time:>9.2f} {predict_time:>10.2f} {rmse:>10.4f} {r2:>8.4f}  {notes}", flush=True)

    dummy_columns = sum(CARDINALITIES) + len(CARDINALITIES) + N_NUMERIC
    for strategy in ["target", "fisher", "dummy"]:
        name = f"veltrane {strategy}"
        if name in args.skip or "veltrane" in args.skip:
            continue
        if strategy == "dummy":
            estimate = args.rows * dummy_columns * 8 / 1e9
            if estimate > args.dummy_budget_gb:
                print(f"{name:<28} skipped: {args.rows} rows x {dummy_columns} encoded columns x 8 bytes = "
                      f"{estimate:.1f} GB dense (budget {args.dummy_budget_gb} GB)", flush=True)
                continue
        report(name, bench_veltrane(strategy, (cells[train_rows], y_train), (cells[test_rows], y_test), args))

    peers = [("lightgbm", bench_lightgbm), ("catboost", bench_catboost), ("sklearn hist-gbm", bench_sklearn)]
    for name, bench in peers:
        if name in args.skip:
            continue
        try:
            outcome = bench(all_codes[train_rows], y_train, all_codes[test_rows], args)
        except ImportError as error:
            print(f"{name:<28} skipped: {error}")
            continue
        report(name, outcome)


if __name__ == "__main__":
    main()
