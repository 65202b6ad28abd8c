"""How fast a saved model loads: veltrane's model package and compiled artifact beside LightGBM's model
text and XGBoost's JSON and UBJ files of equal models, in one run.

Three regression models on the synthetic rows of bench_artifact.py (28 features), each trained by every library in its own
way to the same shape: a boosted model of 200 stages of depth 6, a boosted model of 100 stages of
depth 6, and a random forest of 100 trees of depth 8 (LightGBM's leaves capped at 64 and 256 to match
the depths). What is timed, the best of --repeat runs, is going from the saved form already in
memory to a model ready to predict, with no prediction:

- veltrane package: `Model.deserialize(text)` of the compact JSON package (the only package encoding
  the Python API writes); its CBOR form travels inside the artifact;
- veltrane artifact: `OptimizedModel.deserialize_compiled(artifact, physical_cores=1)`, which reads
  the package and the stored runtime and rebuilds the model;
- LightGBM: `Booster(model_str=text)` (model_from_string);
- XGBoost: `Booster().load_model(bytearray(data))` of its JSON and of its UBJ file.

Each row prints the size, the number of tree nodes (branches and leaves) the model holds, the load
time, the time per node, the rate in MB/s and the time per node as a multiple of LightGBM's for the
same model: the libraries grow trees of the same depth to different shapes, so the time per node
compares them where the whole time would not. LightGBM parses a model's trees on its OpenMP threads, one per core the run may
use, where veltrane and XGBoost read on one thread: `--cores N` (one core) compares them on equal
terms, and the line above the figures names the cores. LightGBM and XGBoost are installed into the running interpreter with pip when
they are missing (they are peers to compare with, never dependencies of veltrane); --no-install
skips a missing peer instead. `--save DIR` also writes veltrane's package and artifact of each
model there (NAME.json, NAME.artifact), for bench_loading.cpp to split the load into its parts.

    python bench/bench_loading.py [--repeat R] [--train-rows M] [--train-threads T]
                                  [--models boosted200 boosted100 forest100] [--no-install]
                                  [--save DIR] [--cores 4]
"""

import argparse
import importlib
import os
import subprocess
import sys

import peer_settings  # noqa: E402

peer_settings.apply()  # before any peer loads its OpenMP runtime

from bench_artifact import N_FEATURES, best_time, synthetic
from veltrane import _core

# name -> (kind, trees, depth)
MODELS = {
    "boosted200": ("boosted", 200, 6),
    "boosted100": ("boosted", 100, 6),
    "forest100": ("forest", 100, 8),
}


def peer(module, install):
    """The peer's module, installed with pip first when it is missing and installing is allowed."""
    try:
        return importlib.import_module(module)
    except ImportError:
        if not install:
            return None
    print(f"installing {module} into {sys.executable} to compare with", flush=True)
    done = subprocess.run([sys.executable, "-m", "pip", "install", "-q", module], check=False)
    if done.returncode != 0:
        return None
    importlib.invalidate_caches()
    try:
        return importlib.import_module(module)
    except ImportError:
        return None


def veltrane_forms(kind, trees, depth, x, y, threads):
    if kind == "forest":
        model = _core.train(x, y, task="regression", algorithm="rf", n_trees=trees, max_depth=depth, canaries=0,
                            bootstrap=True, physical_cores=threads)
    else:
        model = _core.train(x, y, task="regression", algorithm="gbm", n_trees=trees, max_depth=depth, canaries=0,
                            physical_cores=threads)
    text = model.serialize()
    artifact = model.optimize_inference().serialize_compiled()
    nodes = sum(model.tree_structure(tree)["node_count"] for tree in range(model.tree_count))
    return [
        ("veltrane package json", len(text.encode()), nodes, lambda: _core.Model.deserialize(text)),
        ("veltrane artifact", len(artifact), nodes,
         lambda: _core.OptimizedModel.deserialize_compiled(artifact, physical_cores=1)),
    ], text, artifact


def lightgbm_forms(lightgbm, kind, trees, depth, x, y, threads):
    params = {"objective": "regression", "verbose": -1, "num_threads": threads, "max_depth": depth,
              "num_leaves": 2 ** depth, "min_data_in_leaf": 1}
    if kind == "forest":
        params.update(boosting="rf", bagging_fraction=0.632, bagging_freq=1, feature_fraction_bynode=1.0 / 3.0)
    else:
        params.update(learning_rate=0.1)
    booster = lightgbm.train(params, lightgbm.Dataset(x, y), num_boost_round=trees)
    text = booster.model_to_string()
    nodes = sum(2 * tree["num_leaves"] - 1 for tree in booster.dump_model()["tree_info"])
    return [("lightgbm model_str", len(text.encode()), nodes, lambda: lightgbm.Booster(model_str=text))]


def xgboost_forms(xgboost, kind, trees, depth, x, y, threads):
    params = {"objective": "reg:squarederror", "tree_method": "hist", "nthread": threads, "max_depth": depth}
    if kind == "forest":
        params.update(learning_rate=1.0, num_parallel_tree=trees, subsample=0.632, colsample_bynode=1.0 / 3.0)
        rounds = 1
    else:
        params.update(learning_rate=0.1)
        rounds = trees
    booster = xgboost.train(params, xgboost.DMatrix(x, label=y), num_boost_round=rounds)
    nodes = sum(tree.count("\n") for tree in booster.get_dump())
    found = []
    for form in ("json", "ubj"):
        data = booster.save_raw(raw_format=form)

        def load(data=data):
            loaded = xgboost.Booster()
            loaded.load_model(bytearray(data))
            return loaded

        found.append((f"xgboost {form}", len(data), nodes, load))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--train-rows", type=int, default=20_000)
    parser.add_argument("--train-threads", type=int, default=min(4, peer_settings.core_count()))
    parser.add_argument("--models", nargs="*", default=list(MODELS), choices=list(MODELS))
    parser.add_argument("--no-install", action="store_true")
    parser.add_argument("--save", metavar="DIR", help="write veltrane's NAME.json and NAME.artifact there")
    peer_settings.add_arguments(parser)
    args = parser.parse_args()
    print(peer_settings.describe(), flush=True)

    lightgbm = peer("lightgbm", not args.no_install)
    xgboost = peer("xgboost", not args.no_install)
    x, y = synthetic(args.train_rows, 1)
    print(f"{args.train_rows} training rows x {N_FEATURES} features; best of {args.repeat} loads from memory")
    for name in args.models:
        kind, trees, depth = MODELS[name]
        forms, text, artifact = veltrane_forms(kind, trees, depth, x, y, args.train_threads)
        if args.save:
            os.makedirs(args.save, exist_ok=True)
            with open(os.path.join(args.save, f"{name}.json"), "w", encoding="utf-8") as out:
                out.write(text)
            with open(os.path.join(args.save, f"{name}.artifact"), "wb") as out:
                out.write(artifact)
        if lightgbm is not None:
            forms += lightgbm_forms(lightgbm, kind, trees, depth, x, y, args.train_threads)
        if xgboost is not None:
            forms += xgboost_forms(xgboost, kind, trees, depth, x, y, args.train_threads)
        timed = [(label, size, nodes, best_time(load, args.repeat)) for label, size, nodes, load in forms]
        reference = next((seconds / nodes for label, _, nodes, seconds in timed if label.startswith("lightgbm")), None)
        print(f"== {name}: {trees} {'trees' if kind == 'forest' else 'stages'} of depth {depth}")
        print(f"{'form':>22} {'MB':>8} {'nodes':>7} {'ms':>9} {'ns/node':>8} {'MB/s':>8} {'x lightgbm/node':>16}")
        for label, size, nodes, seconds in timed:
            per_node = seconds / nodes
            ratio = f"{per_node / reference:16.2f}" if reference else f"{'-':>16}"
            print(f"{label:>22} {size / 1e6:8.2f} {nodes:7d} {seconds * 1e3:9.2f} {per_node * 1e9:8.0f} "
                  f"{size / 1e6 / seconds:8.1f} {ratio}")


if __name__ == "__main__":
    main()
