"""Training and prediction time of one depth-8 classification tree, and of 100 boosting stages of
depth 6 and 8, on 1M x 28 synthetic rows.

The single tree: veltrane beside scikit-learn's DecisionTreeClassifier(max_depth=8) and LightGBM
with one tree of the same depth and bin count. Boosting: veltrane's "gbm" (every feature a
candidate at every node, no canaries and the default two) beside LightGBM (num_leaves 2^depth - 1,
the same depth, bins and learning rate, bagging off), XGBoost's hist method and scikit-learn's
HistGradientBoostingClassifier, with the accuracy on held-out rows. All on the same data and thread
count, measured in one run. A peer that cannot be imported is skipped (none is a dependency of
veltrane; install them to compare: `pip install scikit-learn lightgbm xgboost`).

    python bench/bench_train_predict.py [--rows N] [--threads T] [--repeat R] [--stages S]
                                        [--only tree|gbm]

Each figure is the best of R runs (boosting: one run). veltrane's automatic binning gives every
feature of this data 128 bins, the peers' bin counts the same (scikit-learn's at most 255, set to
128). scikit-learn's tree builder is single-threaded whatever the thread count.
"""

import argparse
import os
import time

import peer_settings  # noqa: E402

peer_settings.apply()  # before any peer loads its OpenMP runtime

import numpy as np

import veltrane


def synthetic(n_rows, n_features, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features))
    signal = (x[:, 0] * x[:, 1] + np.sin(2.0 * x[:, 2]) + x[:, 3] - 0.5 * x[:, 4] ** 2 + 0.3 * x[:, 5:10].sum(axis=1))
    y = (signal + 0.5 * rng.normal(size=n_rows) > 0).astype(np.int64)
    return x, y


def best_time(run, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        started = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - started)
    return best, result


def bench_veltrane(x, y, x_test, threads, repeat):
    train_time, model = best_time(
        lambda: veltrane.train(x, y, algorithm="dt", max_depth=8, physical_cores=threads), repeat)
    predict_time, predicted = best_time(lambda: model.predict(x_test), repeat)
    table_time, table = best_time(lambda: veltrane.Table(x, y), 1)
    on_table_time, _ = best_time(lambda: veltrane.train(table, max_depth=8, physical_cores=threads), repeat)
    return {
        "train": train_time,
        "predict": predict_time,
        "predicted": predicted,
        "notes": f"of which building the table from NumPy {table_time:.2f} s, training on it {on_table_time:.2f} s",
    }


def bench_sklearn(x, y, x_test, threads, repeat):
    from sklearn.tree import DecisionTreeClassifier

    def fit():
        return DecisionTreeClassifier(max_depth=8, random_state=0).fit(x, y)

    train_time, model = best_time(fit, repeat)
    predict_time, predicted = best_time(lambda: model.predict(x_test), repeat)
    return {"train": train_time, "predict": predict_time, "predicted": predicted, "notes": "single-threaded"}


def bench_lightgbm(x, y, x_test, threads, repeat):
    import lightgbm

    def fit():
        return lightgbm.LGBMClassifier(num_leaves=256, max_depth=8, max_bin=128, n_estimators=1, learning_rate=1.0,
                                       num_threads=threads, verbose=-1).fit(x, y)

    train_time, model = best_time(fit, repeat)
    predict_time, predicted = best_time(lambda: model.predict(x_test, num_threads=threads), repeat)
    return {"train": train_time, "predict": predict_time, "predicted": predicted, "notes": "one boosting round"}


PEERS = [("scikit-learn", "sklearn", bench_sklearn), ("LightGBM", "lightgbm", bench_lightgbm)]


# --- Boosting ---------------------------------------------------------------------------------


def boost_veltrane(canaries):
    def fit(x, y, depth, stages, threads):
        model = veltrane.train(x, y, algorithm="gbm", max_depth=depth, n_trees=stages, learning_rate=0.1,
                               max_features="all", canaries=canaries, physical_cores=threads)
        return model, f"{model.n_trees} stages kept"
    return fit


def boost_lightgbm(x, y, depth, stages, threads):
    import lightgbm

    model = lightgbm.LGBMClassifier(num_leaves=2 ** depth - 1, max_depth=depth, max_bin=128, learning_rate=0.1,
                                    n_estimators=stages, subsample=1.0, subsample_freq=0, num_threads=threads,
                                    verbose=-1).fit(x, y)
    return model, "bagging off"


def boost_xgboost(x, y, depth, stages, threads):
    import xgboost

    model = xgboost.XGBClassifier(tree_method="hist", max_depth=depth, max_bin=128, learning_rate=0.1,
                                  n_estimators=stages, subsample=1.0, n_jobs=threads).fit(x, y)
    return model, "hist"


def boost_sklearn(x, y, depth, stages, threads):
    from sklearn.ensemble import HistGradientBoostingClassifier
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=threads):
        model = HistGradientBoostingClassifier(max_depth=depth, max_leaf_nodes=2 ** depth, max_bins=128,
                                               learning_rate=0.1, max_iter=stages, early_stopping=False,
                                               random_state=0).fit(x, y)
    return model, "no early stopping"


BOOSTERS = [
    ("veltrane", None, boost_veltrane(0)),
    ("veltrane c=2", None, boost_veltrane(2)),
    ("LightGBM", "lightgbm", boost_lightgbm),
    ("XGBoost", "xgboost", boost_xgboost),
    ("scikit-learn", "sklearn", boost_sklearn),
]


def bench_boosting(x, y, x_test, y_test, stages, threads):
    for depth in (6, 8):
        print(f"\n{stages} boosting stages of depth {depth}")
        print(f"{'':14}{'train s':>10}{'accuracy':>10}{'train ratio':>13}")
        own = None
        for name, module, fit in BOOSTERS:
            if module is not None:
                try:
                    __import__(module)
                except ImportError:
                    print(f"{name}: not importable, skipped")
                    continue
            started = time.perf_counter()
            model, notes = fit(x, y, depth, stages, threads)
            elapsed = time.perf_counter() - started
            accuracy = np.mean(model.predict(x_test) == y_test)
            own = elapsed if own is None else own
            print(f"{name:14}{elapsed:10.2f}{accuracy:10.4f}{elapsed / own:13.2f}   {notes}", flush=True)
        print("ratios: the time over veltrane's without canaries (above 1: veltrane is faster)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=28)
    parser.add_argument("--threads", type=int, default=peer_settings.core_count())
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--stages", type=int, default=100)
    parser.add_argument("--only", choices=["tree", "gbm"])
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    print(peer_settings.describe(), flush=True)

    x, y = synthetic(args.rows, args.features, seed=1)
    x_test, y_test = synthetic(args.rows // 5, args.features, seed=2)
    print(f"{args.rows:,} x {args.features} training rows, {len(x_test):,} prediction rows, "
          f"{args.threads} threads, best of {args.repeat}")

    if args.only != "tree":
        bench_boosting(x, y, x_test, y_test, args.stages, args.threads)
    if args.only == "gbm":
        return

    results = {"veltrane": bench_veltrane(x, y, x_test, args.threads, args.repeat)}
    for name, module, bench in PEERS:
        try:
            __import__(module)
        except ImportError:
            print(f"{name}: not importable, skipped")
            continue
        results[name] = bench(x, y, x_test, args.threads, args.repeat)

    own = results["veltrane"]
    print(f"{'':14}{'train s':>10}{'predict s':>11}{'accuracy':>10}{'train ratio':>13}{'predict ratio':>15}")
    for name, result in results.items():
        accuracy = np.mean(result["predicted"] == y_test)
        print(f"{name:14}{result['train']:10.3f}{result['predict']:11.3f}{accuracy:10.4f}"
              f"{result['train'] / own['train']:13.2f}{result['predict'] / own['predict']:15.2f}   {result['notes']}")
    print("ratios: the peer's time over veltrane's (above 1: veltrane is faster)")


if __name__ == "__main__":
    main()
