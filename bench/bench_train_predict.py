"""Training and prediction time of one depth-8 classification tree on 1M x 28 synthetic rows.

veltrane beside scikit-learn's DecisionTreeClassifier(max_depth=8) and LightGBM with one tree of
the same depth and bin count, on the same data and thread count. A peer that cannot be imported
is skipped (neither is a dependency of veltrane; install them to compare:
`pip install scikit-learn lightgbm`).

    python bench/bench_train_predict.py [--rows N] [--threads T] [--repeat R]

Each figure is the best of R runs. veltrane's automatic binning gives every feature of this data
128 bins, LightGBM's max_bin the same. scikit-learn's tree builder is single-threaded whatever the
thread count.
"""

import argparse
import os
import time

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=28)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    x, y = synthetic(args.rows, args.features, seed=1)
    x_test, y_test = synthetic(args.rows // 5, args.features, seed=2)
    print(f"{args.rows:,} x {args.features} training rows, {len(x_test):,} prediction rows, "
          f"{args.threads} threads, best of {args.repeat}")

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
