"""Fingerprints of trained models beyond the decision-tree set of model_fingerprints.py: forests,
boosting and the single-tree builders on larger data, each at 1, 2 and 8 threads, so that work on
the learners and the pool can show that no result depends on how it was computed.

    python model_fingerprints_train.py > digests.txt      # one line per configuration and thread count
"""
import itertools
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model_fingerprints import data, fingerprint  # noqa: E402

THREADS = (1, 2, 8)


def configurations():
    for task, algorithm, tt, strategy, canaries in itertools.product(
            ["classification", "regression"], ["rf", "gbm"], ["cart", "randomized", "oblivious"],
            ["axis_aligned", "oblique"], [0, 2]):
        if strategy == "oblique" and tt == "oblivious":
            continue
        yield dict(task=task, algorithm=algorithm, tree_type=tt, split_strategy=strategy, canaries=canaries,
                   n_trees=4, max_depth=4, seed=11)
    for task, extra in itertools.product(["classification", "regression"], [
            dict(algorithm="rf", bootstrap=True, compute_oob=True, max_features="sqrt"),
            dict(algorithm="rf", missing_value_strategy="optimal"),
            dict(algorithm="gbm", top_gradient_fraction=0.3, other_gradient_fraction=0.2),
            dict(algorithm="gbm", learning_rate=0.3, missing_value_strategy="heuristic"),
            dict(builder="lookahead", lookahead_depth=2), dict(builder="beam"),
            dict(builder="optimal", max_depth=2), dict(split_strategy="oblique"),
            dict(tree_type="c45", missing_value_strategy="optimal"), dict(max_depth=10, min_samples_leaf=3)]):
        yield dict(dict(task=task, n_trees=3, max_depth=5, seed=5), **extra)


def main():
    count = 0
    for seed, n, missing in [(3, 3000, False), (4, 2500, True)]:
        x, z, score = data(seed, n=n, d=6, missing=missing, binary=True)
        fresh, _, _ = data(seed + 100, n=500, d=6, missing=True, binary=True)
        ys = {"classification": np.digitize(score, [-1.0, 0.0, 1.0]).astype(np.int64), "regression": score}
        weight = np.random.default_rng(seed + 7).uniform(0.1, 2.0, size=len(score))
        for cfg in configurations():
            for w in (None, weight):
                for threads in THREADS:
                    kwargs = dict(cfg, physical_cores=threads)
                    if kwargs.get("algorithm") not in ("rf", "gbm"):
                        kwargs.pop("n_trees")
                    print(seed, kwargs, w is not None, fingerprint(kwargs, x, ys[cfg["task"]], fresh, w), flush=True)
                    count += 1
    print("configurations", count, file=sys.stderr)


if __name__ == "__main__":
    main()
