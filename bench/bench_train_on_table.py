"""Training time on an already built table: one depth-8 tree (classification and regression) on
1M x 28 rows, beside LightGBM (one round, 255 leaves, depth 8, 127 bins) and XGBoost (hist, one
round, depth 8, 128 bins) on their own prebuilt datasets, at 1, 4 and 8 threads; then a depth-8
regression tree on 100k x 20 rows, where the cost of handing work to the threads shows.

    python bench/bench_train_on_table.py [--rows N] [--threads 1,4,8] [--repeat R] [--canaries C]

Each figure is the best of R runs. Peers that cannot be imported are skipped
(`pip install lightgbm xgboost`). The OpenMP peers wait passively, so that a shared machine does
not turn their spinning threads against them.
"""

import argparse
import os
import time

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np

import veltrane


def synthetic(n_rows, n_features, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features))
    signal = (x[:, 0] * x[:, 1] + np.sin(2.0 * x[:, 2]) + x[:, 3] - 0.5 * x[:, 4] ** 2 + 0.3 * x[:, 5:10].sum(axis=1))
    noisy = signal + 0.5 * rng.normal(size=n_rows)
    return x, (noisy > 0).astype(np.int64), noisy


def best_time(run, repeat):
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - started)
    return best


def peers(x, y, task, threads, repeat):
    out = {}
    try:
        import lightgbm as lgb
        params = dict(objective="binary" if task == "classification" else "regression", num_leaves=255, max_depth=8,
                      max_bin=127, num_threads=threads, verbose=-1, min_data_in_leaf=1, min_sum_hessian_in_leaf=0,
                      force_col_wise=True)
        data = lgb.Dataset(x, y, params=dict(max_bin=127, verbose=-1, min_data_in_leaf=1, feature_pre_filter=False),
                           free_raw_data=False).construct()
        out["LightGBM"] = best_time(lambda: lgb.train(params, data, num_boost_round=1), repeat)
    except ImportError:
        pass
    try:
        import xgboost as xgb
        params = dict(objective="binary:logistic" if task == "classification" else "reg:squarederror",
                      tree_method="hist", max_depth=8, max_bin=128, nthread=threads, verbosity=0)
        data = xgb.QuantileDMatrix(x, y, max_bin=128, nthread=threads)
        out["XGBoost"] = best_time(lambda: xgb.train(params, data, num_boost_round=1), repeat)
    except ImportError:
        pass
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--threads", default="1,4,8")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--canaries", type=int, default=0)
    parser.add_argument("--no-peers", action="store_true")
    args = parser.parse_args()
    thread_counts = [int(t) for t in args.threads.split(",")]

    for rows, features, label in [(args.rows, 28, "depth-8 tree"), (args.rows // 10, 20, "depth-8 tree, small")]:
        x, labels, scores = synthetic(rows, features, 7)
        for task, y in [("classification", labels), ("regression", scores)]:
            table = veltrane.Table(x, y if task == "regression" else y.astype(np.int64), canaries=args.canaries)
            for threads in thread_counts:
                mine = best_time(lambda: veltrane.train(table, task=task, max_depth=8, physical_cores=threads),
                                 args.repeat)
                line = f"{label} {rows}x{features} {task:14s} threads {threads}: veltrane {mine:7.3f} s"
                if not args.no_peers:
                    for name, seconds in peers(x, y, task, threads, args.repeat).items():
                        line += f"  {name} {seconds:7.3f} s ({mine / seconds:4.1f}x)"
                print(line, flush=True)


if __name__ == "__main__":
    main()
