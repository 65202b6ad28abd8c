"""Optimized prediction of classifiers, forests and boosted models beside the plain model and the
peers, in one run.

Models on N rows x 28 synthetic features, each library training its own model of the same shape
on the first --train-rows rows:

- tree: one classification tree of depth 8;
- forest: a classification forest of 100 trees of depth 8 (bootstrap, a third of the features per
  split; XGBoost's random forest mode, num_parallel_tree=100 with subsample and colsample_bynode
  alike; LightGBM's rf boosting);
- forest-regression: the same forest for regression;
- boosted: 200 boosting stages of depth 6, binary classification;
- boosted-d5: 100 boosting stages of depth 5, binary classification (with --rows 1000000, the case
  the AVX2 level kernel is measured on).

What is timed is predicting all N rows from a float64 NumPy array, class probabilities for the
classifiers (values for regression), the best of --repeat runs: veltrane's plain model
(`Model.predict_proba`, one thread), the optimized model (`Model.optimize_inference(physical_cores=T)`)
at 1 and T threads, XGBoost's `Booster.inplace_predict` and LightGBM's `Booster.predict` at 1 and T
threads. Figures are wall nanoseconds per row, then the ratios the targets speak of; "opt T cpu" is
the processor time of the optimized model at T threads (every thread's) per row, which on a shared
machine leaves out the time spent waiting for a core, and "core-ns/tree" is that per tree.
"opt T core" and "lgbm T core" are wall ns per row x T threads per tree (core-ns per row per tree
on cores held for the run), and "lgbm/opt" their ratio. The instruction set cap in effect
(VELTRANE_MAX_CPU_ISA) is printed first; run under each cap to compare the kernels' paths.
XGBoost and LightGBM are installed with pip when missing (neither is a dependency of veltrane).

    python bench/bench_optimized_prediction.py [--rows N] [--train-rows M] [--threads T] [--repeat R]
                                               [--models tree forest forest-regression boosted]
"""

import argparse
import importlib
import os
import subprocess
import sys

import peer_settings  # noqa: E402

peer_settings.apply()  # before any peer loads its OpenMP runtime

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_inference import best_time, synthetic  # noqa: E402

from veltrane import _core  # noqa: E402

KINDS = {
    "tree": dict(task="classification", trees=1),
    "forest": dict(task="classification", trees=100),
    "forest-regression": dict(task="regression", trees=100),
    "boosted": dict(task="classification", trees=200),
    "boosted-d5": dict(task="classification", trees=100),
}


def ensure(module, package):
    try:
        return importlib.import_module(module)
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", package], check=True)
        return importlib.import_module(module)


def train_veltrane(kind, x, y):
    task = KINDS[kind]["task"]
    if kind == "tree":
        return _core.train(x, y, task=task, max_depth=8, canaries=0)
    if kind.startswith("forest"):
        return _core.train(x, y, task=task, algorithm="rf", n_trees=100, max_depth=8, canaries=0, bootstrap=True,
                           max_features="third", seed=1)
    trees = KINDS[kind]["trees"]
    depth = 5 if kind == "boosted-d5" else 6
    return _core.train(x, y, task=task, algorithm="gbm", n_trees=trees, max_depth=depth, canaries=0,
                       learning_rate=0.1)


def train_xgboost(kind, x, y):
    xgboost = ensure("xgboost", "xgboost")
    classifies = KINDS[kind]["task"] == "classification"
    params = {"objective": "binary:logistic" if classifies else "reg:squarederror", "tree_method": "hist",
              "nthread": peer_settings.core_count(), "max_bin": 255}
    if kind == "tree":
        params.update(max_depth=8, learning_rate=1.0)
        rounds = 1
    elif kind.startswith("forest"):
        params.update(max_depth=8, learning_rate=1.0, num_parallel_tree=100, subsample=0.632,
                      colsample_bynode=1.0 / 3.0)
        rounds = 1
    else:
        params.update(max_depth=5 if kind == "boosted-d5" else 6, learning_rate=0.1)
        rounds = KINDS[kind]["trees"]
    booster = xgboost.train(params, xgboost.DMatrix(x, label=y), num_boost_round=rounds)

    def runner(threads):
        booster.set_param({"nthread": threads})
        return lambda rows: booster.inplace_predict(rows)

    return runner


def train_lightgbm(kind, x, y):
    lightgbm = ensure("lightgbm", "lightgbm")
    classifies = KINDS[kind]["task"] == "classification"
    params = {"objective": "binary" if classifies else "regression", "verbose": -1,
              "num_threads": peer_settings.core_count()}
    if kind == "tree":
        params.update(num_leaves=256, max_depth=8, min_data_in_leaf=1)
        rounds = 1
    elif kind.startswith("forest"):
        params.update(boosting="rf", num_leaves=256, max_depth=8, min_data_in_leaf=1, bagging_fraction=0.632,
                      bagging_freq=1, feature_fraction_bynode=1.0 / 3.0)
        rounds = 100
    else:
        depth = 5 if kind == "boosted-d5" else 6
        params.update(num_leaves=2**depth, max_depth=depth, learning_rate=0.1)
        rounds = KINDS[kind]["trees"]
    booster = lightgbm.train(params, lightgbm.Dataset(x, y), num_boost_round=rounds)
    return lambda threads: (lambda rows: booster.predict(rows, num_threads=threads))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=300_000)
    parser.add_argument("--train-rows", type=int, default=50_000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--models", nargs="*", default=list(KINDS))
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    print(peer_settings.describe(), flush=True)
    print("VELTRANE_MAX_CPU_ISA=" + (os.environ.get("VELTRANE_MAX_CPU_ISA") or "(unset)"), flush=True)

    x, score = synthetic(args.rows, 0)
    labels = (score > np.median(score)).astype(np.int64)
    n_train = args.train_rows
    threads = args.threads
    print(f"rows {args.rows} x {x.shape[1]} features, trained on {n_train} rows; wall ns per row, best of "
          f"{args.repeat}; T = {threads} threads")
    columns = ["plain 1", "opt 1", f"opt {threads}", "xgb 1", f"xgb {threads}", "lgbm 1", f"lgbm {threads}"]
    print(f"\n{'':<20}" + "".join(f"{c:>11}" for c in columns) +
          f"{'opt1/plain':>12}{f'opt1/opt{threads}':>12}{'opt1/xgb1':>11}{f'opt{threads}/xgb{threads}':>11}"
          f"{f'opt {threads} cpu':>11}{'core-ns/tree':>13}{f'opt {threads} core':>12}{f'lgbm {threads} core':>13}"
          f"{'lgbm/opt':>10}")
    for kind in args.models:
        task = KINDS[kind]["task"]
        y = labels if task == "classification" else score
        x_train, y_train = x[:n_train], y[:n_train]
        model = train_veltrane(kind, x_train, y_train)
        method = "predict_proba" if task == "classification" else "predict"

        def timed(run):
            run(x[:1000])  # warm up: first-call setup, page faults of the output
            wall, cpu = best_time(lambda: run(x), args.repeat)
            return wall / args.rows * 1e9, cpu / args.rows * 1e9

        figures = [timed(getattr(model, method))[0]]
        for t in (1, threads):
            optimized = model.optimize_inference(physical_cores=t)
            wall, cpu = timed(getattr(optimized, method))
            figures.append(wall)
        for make in (train_xgboost(kind, x_train, y_train), train_lightgbm(kind, x_train, y_train)):
            for t in (1, threads):
                figures.append(timed(make(t))[0])
        plain, opt1, opt_t, xgb1, xgb_t, _, lgbm_t = figures
        trees = KINDS[kind]["trees"]
        opt_core, lgbm_core = opt_t * threads / trees, lgbm_t * threads / trees
        print(f"{kind:<20}" + "".join(f"{f:>11.1f}" for f in figures) +
              f"{opt1 / plain:>12.2f}{opt1 / opt_t:>12.2f}{opt1 / xgb1:>11.2f}{opt_t / xgb_t:>11.2f}"
              f"{cpu:>11.1f}{cpu / trees:>13.2f}{opt_core:>12.2f}{lgbm_core:>13.2f}{lgbm_core / opt_core:>10.2f}",
              flush=True)


if __name__ == "__main__":
    main()
