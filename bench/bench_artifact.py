"""Time to the first prediction after loading a saved model, veltrane's compiled artifact beside
its peers' own model files, in one run.

Two regression models on synthetic rows of 28 features, each trained by every library in its own
way to the same shape: a random forest of --trees trees of depth 8 (default 1,000) and a boosted
model of --trees stages of depth 5 (31 leaves for LightGBM). What is timed, the best of --repeat
runs, is going from the saved bytes (already in memory) to the prediction of one row:

- veltrane: `OptimizedModel.deserialize_compiled(artifact, physical_cores=1).predict(row)`;
- LightGBM: `Booster(model_str=text).predict(row, num_threads=1)`;
- XGBoost: `Booster().load_model(bytearray(data))` of its JSON and of its UBJ file, then
  `inplace_predict(row)` with one thread.

The size of each saved form is printed beside its time. LightGBM parses a model's trees on its
OpenMP threads, one per core the run may use, where veltrane reads on one thread: `--cores N` (one
core) compares them on equal terms. Where veltrane's load goes (reading the
payload, rebuilding the model from its IR, checking the stored runtime) is what `bench_artifact`
(bench/bench_artifact.cpp) prints. A peer that cannot be imported is skipped;
none is a dependency of veltrane (`pip install lightgbm xgboost` to compare).

    python bench/bench_artifact.py [--trees N] [--train-rows M] [--train-threads T] [--repeat R]
                                   [--models forest boosted]
"""

import argparse
import os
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
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - started)
    return best


def veltrane_saved(kind, x, y, trees, threads):
    if kind == "forest":
        model = _core.train(x, y, task="regression", algorithm="rf", n_trees=trees, max_depth=8, canaries=0,
                            bootstrap=True, physical_cores=threads)
    else:
        model = _core.train(x, y, task="regression", algorithm="gbm", n_trees=trees, max_depth=5, canaries=0,
                            physical_cores=threads)
    artifact = model.optimize_inference().serialize_compiled()

    def load_and_predict(row):
        return _core.OptimizedModel.deserialize_compiled(artifact, physical_cores=1).predict(row)

    return [("veltrane artifact", len(artifact), load_and_predict)]


def lightgbm_saved(kind, x, y, trees, threads):
    import lightgbm

    params = {"objective": "regression", "verbose": -1, "num_threads": threads}
    if kind == "forest":
        params.update(boosting="rf", num_leaves=256, max_depth=8, min_data_in_leaf=1, bagging_fraction=0.632,
                      bagging_freq=1, feature_fraction_bynode=1.0 / 3.0)
    else:
        params.update(num_leaves=31, learning_rate=0.1)
    text = lightgbm.train(params, lightgbm.Dataset(x, y), num_boost_round=trees).model_to_string()

    def load_and_predict(row):
        return lightgbm.Booster(model_str=text).predict(row, num_threads=1)

    return [("lightgbm model_str", len(text), load_and_predict)]


def xgboost_saved(kind, x, y, trees, threads):
    import xgboost

    params = {"objective": "reg:squarederror", "tree_method": "hist", "nthread": threads}
    if kind == "forest":
        params.update(max_depth=8, learning_rate=1.0, num_parallel_tree=trees, subsample=0.632,
                      colsample_bynode=1.0 / 3.0)
        rounds = 1
    else:
        params.update(max_depth=5, learning_rate=0.1)
        rounds = trees
    booster = xgboost.train(params, xgboost.DMatrix(x, label=y), num_boost_round=rounds)
    found = []
    for form in ("json", "ubj"):
        data = booster.save_raw(raw_format=form)

        def load_and_predict(row, data=data):
            loaded = xgboost.Booster()
            loaded.load_model(bytearray(data))
            loaded.set_param({"nthread": 1})
            return loaded.inplace_predict(row)

        found.append((f"xgboost {form}", len(data), load_and_predict))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--trees", type=int, default=1000)
    parser.add_argument("--train-rows", type=int, default=20_000)
    parser.add_argument("--train-threads", type=int, default=peer_settings.core_count())
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--models", nargs="*", default=["forest", "boosted"])
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    print(peer_settings.describe(), flush=True)

    x, y = synthetic(args.train_rows, 1)
    row = synthetic(1, 2)[0]
    print(f"{args.trees} trees, {args.train_rows} training rows x {N_FEATURES} features; "
          f"best of {args.repeat}: load from bytes in memory + predict one row")
    for kind in args.models:
        print(f"== {kind}")
        for saved in (veltrane_saved, lightgbm_saved, xgboost_saved):
            try:
                entries = saved(kind, x, y, args.trees, args.train_threads)
            except ImportError:
                continue
            for name, size, load_and_predict in entries:
                seconds = best_time(lambda: load_and_predict(row), args.repeat)
                print(f"{name:>20}: {seconds * 1e3:9.2f} ms  {size / 1e6:8.2f} MB")


if __name__ == "__main__":
    main()
