"""Batch inference of optimized veltrane models beside their peers, in one run.

Three models on N rows x 28 synthetic features (regression): a single depth-8 tree, a random
forest of 100 depth-8 trees and 100 boosting stages of at most 31 leaves (depth 5 for veltrane
and XGBoost, 31 leaves for LightGBM and scikit-learn). Each library trains its own model of that
shape on the first --train-rows rows; what is timed is predicting all N rows from a float64 NumPy
array, veltrane's binning of the input included. Figures are core-nanoseconds per row per tree,
wall time x threads / rows / trees, the best of --repeat runs, for 1 thread and for --threads
(default: every core the run may use), lower is better; beside each, the same from the processor time of the
process (every thread's), which on a shared machine leaves out the time spent waiting for a core:

- veltrane: `Model.optimize_inference(physical_cores=T).predict(x)`;
- LightGBM: `Booster.predict(x, num_threads=T)`;
- XGBoost: `Booster.inplace_predict(x)` with `nthread` T;
- scikit-learn: `predict(x)` (n_jobs T for the forest, OpenMP threads T for the boosted model
  through threadpoolctl; its single tree predicts on one thread);
- tl2cgen: the LightGBM and XGBoost models compiled to shared libraries by treelite/tl2cgen,
  `Predictor(lib, nthread=T).predict(DMatrix(x))`.

Where veltrane's time goes (binning the input, building the bin matrix, walking and combining the
trees) is what `bench_inference` (bench/bench_inference.cpp) prints for the boosted model.

A peer that cannot be imported is skipped; none is a dependency of veltrane
(`pip install lightgbm xgboost scikit-learn treelite tl2cgen` to compare).

    python bench/bench_inference.py [--rows N] [--train-rows M] [--threads T] [--repeat R]
                                    [--models tree forest boosted] [--skip NAME ...]
"""

import argparse
import os
import tempfile
import time

import peer_settings  # noqa: E402

peer_settings.apply()  # before any peer loads its OpenMP runtime

import numpy as np

from veltrane import _core

N_FEATURES = 28


def synthetic(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_FEATURES))
    y = x[:, 0] * x[:, 1] + np.sin(2.0 * x[:, 2]) + x[:, 3] - 0.5 * x[:, 4] ** 2 + 0.3 * x[:, 5:10].sum(axis=1)
    return x, y + 0.5 * rng.normal(size=n_rows)


def best_time(run, repeat):
    """The least wall time and the least processor time (every thread of the process) of the runs."""
    best_wall = best_cpu = float("inf")
    for _ in range(repeat):
        started, started_cpu = time.perf_counter(), time.process_time()
        run()
        best_wall = min(best_wall, time.perf_counter() - started)
        best_cpu = min(best_cpu, time.process_time() - started_cpu)
    return best_wall, best_cpu


# Each model kind: its tree count and how every library trains it.
MODELS = {
    "tree": {"trees": 1},
    "forest": {"trees": 100},
    "boosted": {"trees": 100},
}


def train_veltrane(kind, x, y):
    if kind == "tree":
        return _core.train(x, y, task="regression", max_depth=8, canaries=0)
    if kind == "forest":
        return _core.train(x, y, task="regression", algorithm="rf", n_trees=100, max_depth=8, canaries=0,
                           bootstrap=True)
    return _core.train(x, y, task="regression", algorithm="gbm", n_trees=100, max_depth=5, canaries=0)


def veltrane_runner(model, threads):
    optimized = model.optimize_inference(physical_cores=threads)
    return lambda x: optimized.predict(x)


def lightgbm_booster(kind, x, y):
    import lightgbm

    params = {"objective": "regression", "verbose": -1, "num_threads": peer_settings.core_count()}
    if kind == "tree":
        params.update(num_leaves=256, max_depth=8, min_data_in_leaf=1)
        rounds = 1
    elif kind == "forest":
        params.update(boosting="rf", num_leaves=256, max_depth=8, min_data_in_leaf=1, bagging_fraction=0.632,
                      bagging_freq=1, feature_fraction_bynode=1.0 / 3.0)
        rounds = 100
    else:
        params.update(num_leaves=31, learning_rate=0.1)
        rounds = 100
    return lightgbm.train(params, lightgbm.Dataset(x, y), num_boost_round=rounds)


def xgboost_booster(kind, x, y):
    import xgboost

    params = {"objective": "reg:squarederror", "tree_method": "hist", "nthread": peer_settings.core_count()}
    if kind == "tree":
        params.update(max_depth=8, learning_rate=1.0)
        rounds = 1
    elif kind == "forest":
        params.update(max_depth=8, learning_rate=1.0, num_parallel_tree=100, subsample=0.632,
                      colsample_bynode=1.0 / 3.0)
        rounds = 1
    else:
        params.update(max_depth=5, learning_rate=0.1)
        rounds = 100
    return xgboost.train(params, xgboost.DMatrix(x, label=y), num_boost_round=rounds)


def sklearn_model(kind, x, y):
    if kind == "tree":
        from sklearn.tree import DecisionTreeRegressor

        return DecisionTreeRegressor(max_depth=8).fit(x, y)
    if kind == "forest":
        from sklearn.ensemble import RandomForestRegressor

        return RandomForestRegressor(n_estimators=100, max_depth=8, max_features=1.0 / 3.0, n_jobs=-1).fit(x, y)
    from sklearn.ensemble import HistGradientBoostingRegressor

    return HistGradientBoostingRegressor(max_iter=100, max_leaf_nodes=31, early_stopping=False).fit(x, y)


def peers(kind, x, y, skip, workdir):
    """(name, make_runner(threads)) for every peer that imports."""
    found = []
    lgb = xgb = None
    if "lightgbm" not in skip:
        try:
            lgb = lightgbm_booster(kind, x, y)
            found.append(("lightgbm", lambda t, b=lgb: (lambda rows: b.predict(rows, num_threads=t))))
        except ImportError:
            pass
    if "xgboost" not in skip:
        try:
            xgb = xgboost_booster(kind, x, y)

            def xgboost_runner(t, booster=xgb):
                booster.set_param({"nthread": t})
                return lambda rows: booster.inplace_predict(rows)

            found.append(("xgboost", xgboost_runner))
        except ImportError:
            pass
    if "sklearn" not in skip:
        try:
            model = sklearn_model(kind, x, y)

            def sklearn_runner(t, model=model):
                if hasattr(model, "n_jobs"):
                    model.set_params(n_jobs=t)
                try:
                    from threadpoolctl import threadpool_limits
                except ImportError:
                    return lambda rows: model.predict(rows)

                def run(rows):
                    with threadpool_limits(limits=t, user_api="openmp"):
                        return model.predict(rows)

                return run

            found.append(("sklearn", sklearn_runner))
        except ImportError:
            pass
    if "tl2cgen" not in skip:
        try:
            import tl2cgen
            import treelite

            for name, booster, frontend in (("lightgbm", lgb, "from_lightgbm"), ("xgboost", xgb, "from_xgboost")):
                if booster is None:
                    continue
                compiled = treelite.frontend.__dict__[frontend](booster)
                lib = os.path.join(workdir, f"{kind}_{name}.so")
                tl2cgen.export_lib(compiled, toolchain="gcc", libpath=lib, params={"parallel_comp": 8})

                def tl2cgen_runner(t, lib=lib):
                    predictor = tl2cgen.Predictor(lib, nthread=t)
                    return lambda rows: predictor.predict(tl2cgen.DMatrix(rows, dtype="float64"))

                found.append((f"tl2cgen({name})", tl2cgen_runner))
        except ImportError:
            pass
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--train-rows", type=int, default=100_000)
    parser.add_argument("--threads", type=int, default=peer_settings.core_count())
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--models", nargs="*", default=list(MODELS))
    parser.add_argument("--skip", nargs="*", default=[])
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    print(peer_settings.describe(), flush=True)

    x, y = synthetic(args.rows, 0)
    x_train, y_train = x[: args.train_rows], y[: args.train_rows]
    thread_counts = sorted({1, args.threads})
    print(f"rows {args.rows} x {N_FEATURES} features, trained on {len(x_train)} rows; "
          f"core-ns per row per tree (wall x threads / rows / trees), best of {args.repeat}")
    with tempfile.TemporaryDirectory() as workdir:
        for kind in args.models:
            trees = MODELS[kind]["trees"]
            runners = [("veltrane", lambda t, m=train_veltrane(kind, x_train, y_train): veltrane_runner(m, t))]
            runners += peers(kind, x_train, y_train, set(args.skip), workdir)
            header = f"{kind} ({trees} tree{'s' if trees > 1 else ''})"
            columns = [f"{t} thr {clock}" for t in thread_counts for clock in ("wall", "cpu")]
            print(f"\n{header:<24}" + "".join(f"{c:>14}" for c in columns))
            for name, make in runners:
                figures = []
                for t in thread_counts:
                    run = make(t)
                    run(x[:1000])  # warm up: first-call setup, page faults of the output
                    wall, cpu = best_time(lambda: run(x), args.repeat)
                    figures += [wall * t / args.rows / trees * 1e9, cpu / args.rows / trees * 1e9]
                print(f"{name:<24}" + "".join(f"{f:>14.2f}" for f in figures))


if __name__ == "__main__":
    main()
