"""Training time of regression trees and forests on data with missing values, beside LightGBM.

Rows x 8 normal columns, y = x0 + 0.5 x1 + x2 x3 + noise, a share of the cells set missing at
random. Each veltrane path trains on those rows and on the same rows without missing values, so
its ratio to itself shows what the missing values cost; the default tree, the forests and the
"optimal" missing-value strategy are also set beside LightGBM at equal threads: one tree as
`n_estimators=1, learning_rate=1, max_depth=8` at its other defaults, a forest as
`boosting_type="rf"` bagging 63.2% of the rows each round (`bagging_freq=1`), `max_depth=8`.
veltrane runs at its defaults with `physical_cores` set to the thread count. Each figure is the
best of --repeat runs, veltrane and LightGBM interleaved so that both see the same load.

    python bench/bench_missing_regression.py [--rows 20000,100000] [--missing 0.01,0.1,0.3]
        [--paths dt,rf20,rf100,optimal,lookahead,beam,oblivious,randomized,oblique] [--threads N]
        [--repeat R] [--cores 4-7]

Columns: veltrane's time with missing values, its ratio to its own time without them, LightGBM's
time on the same rows and veltrane's ratio to it (a ratio below 1 means veltrane is faster), and
the held-out R^2 of both.
"""

import argparse
import time

import peer_settings  # noqa: E402

peer_settings.apply()  # before any peer loads its OpenMP runtime

import numpy as np

import veltrane

# veltrane options per path; the forests' tree count is their own.
PATHS = {
    "dt": {},
    "rf20": {"algorithm": "rf", "n_trees": 20},
    "rf100": {"algorithm": "rf", "n_trees": 100},
    "optimal": {"missing_value_strategy": "optimal"},
    "lookahead": {"builder": "lookahead"},
    "beam": {"builder": "beam"},
    "oblivious": {"tree_type": "oblivious"},
    "randomized": {"tree_type": "randomized"},
    "oblique": {"split_strategy": "oblique"},
}
# The LightGBM model each path is set beside, if any.
PEERS = {"dt": ("tree", 1), "optimal": ("tree", 1), "rf20": ("rf", 20), "rf100": ("rf", 100)}


def synthetic(n_rows, missing, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, 8))
    y = x[:, 0] + 0.5 * x[:, 1] + x[:, 2] * x[:, 3] + rng.normal(size=n_rows)
    holed = x.copy()
    holed[rng.random(size=x.shape) < missing] = np.nan
    return x, holed, y


def r2(y, predicted):
    return 1.0 - float(np.sum((y - predicted) ** 2) / np.sum((y - np.mean(y)) ** 2))


def lightgbm_model(kind, trees, threads):
    import lightgbm

    if kind == "tree":
        return lightgbm.LGBMRegressor(n_estimators=1, learning_rate=1.0, max_depth=8, n_jobs=threads, verbose=-1)
    return lightgbm.LGBMRegressor(boosting_type="rf", n_estimators=trees, bagging_fraction=0.632, bagging_freq=1,
                                  max_depth=8, n_jobs=threads, verbose=-1)


def best_of(repeat, runs):
    """Runs each of `runs` (name -> callable) `repeat` times, interleaved; the best time and the last
    result of each."""
    best = {name: float("inf") for name in runs}
    results = {}
    for _ in range(repeat):
        for name, run in runs.items():
            started = time.perf_counter()
            results[name] = run()
            best[name] = min(best[name], time.perf_counter() - started)
    return best, results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", default="20000,100000")
    parser.add_argument("--missing", default="0.01,0.1,0.3")
    parser.add_argument("--paths", default=",".join(PATHS))
    parser.add_argument("--threads", type=int, default=peer_settings.core_count())
    parser.add_argument("--repeat", type=int, default=3)
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    paths = args.paths.split(",")
    unknown = [p for p in paths if p not in PATHS]
    if unknown:
        parser.error(f"unknown paths {unknown}; known: {', '.join(PATHS)}")
    try:
        import lightgbm  # noqa: F401

        have_peer = True
    except ImportError:
        have_peer = False
        print("LightGBM is not installed: only veltrane's own ratios are printed (pip install lightgbm)")

    print(peer_settings.describe())
    print(f"threads {args.threads}, best of {args.repeat}; 8 columns, y = x0 + 0.5 x1 + x2 x3 + noise")
    header = (f"{'rows':>7} {'missing':>7} {'path':<10} {'veltrane':>9} {'no NaN':>8} {'own x':>6} "
              f"{'LightGBM':>9} {'x LGBM':>7} {'R2':>6} {'R2 LGBM':>7}")
    print(header)
    for n_rows in (int(v) for v in args.rows.split(",")):
        n_test = max(n_rows // 4, 1000)
        for missing in (float(v) for v in args.missing.split(",")):
            clean, holed, y = synthetic(n_rows + n_test, missing)
            x_train, x_test = holed[:n_rows], holed[n_rows:]
            y_train, y_test = y[:n_rows], y[n_rows:]
            clean_train = clean[:n_rows]
            for path in paths:
                options = dict(PATHS[path], task="regression", physical_cores=args.threads)
                runs = {
                    "with": lambda o=options: veltrane.train(x_train, y_train, **o),
                    "without": lambda o=options: veltrane.train(clean_train, y_train, **o),
                }
                peer = PEERS.get(path) if have_peer else None
                if peer is not None:
                    runs["peer"] = lambda p=peer: lightgbm_model(p[0], p[1], args.threads).fit(x_train, y_train)
                times, models = best_of(args.repeat, runs)
                line = (f"{n_rows:>7} {missing:>7.0%} {path:<10} {times['with']:>8.3f}s {times['without']:>7.3f}s "
                        f"{times['with'] / times['without']:>6.2f}")
                score = r2(y_test, models["with"].predict(x_test))
                if peer is not None:
                    peer_score = r2(y_test, models["peer"].predict(x_test))
                    line += (f" {times['peer']:>8.3f}s {times['with'] / times['peer']:>7.2f} {score:>6.3f} "
                             f"{peer_score:>7.3f}")
                else:
                    line += f" {'':>9} {'':>7} {score:>6.3f}"
                print(line, flush=True)


if __name__ == "__main__":
    main()
