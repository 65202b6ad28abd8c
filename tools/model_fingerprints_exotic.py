"""Fingerprints of the two-feature (oblique) splits and of the lookahead, beam and optimal builders on
larger data than model_fingerprints.py uses, across canary filters, ranking limits and thread
counts, so that work on these builders can show that no tree or prediction changed.

    python model_fingerprints_exotic.py > digests.txt      # one line per configuration
"""
import itertools
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model_fingerprints import data, fingerprint  # noqa: E402


def configurations():
    for task, crit, builder, canaries, flt in itertools.product(
            ["classification", "regression"], ["first", "second"], ["greedy", "lookahead", "beam"], [0, 2],
            [None, 3, 0.5]):
        criterion = {("classification", "first"): "gini", ("classification", "second"): "entropy",
                     ("regression", "first"): "mean", ("regression", "second"): "median"}[(task, crit)]
        cfg = dict(task=task, criterion=criterion, builder=builder, split_strategy="oblique", canaries=canaries,
                   max_depth=4)
        if flt is not None:
            cfg["filter"] = flt
        yield cfg
    for task, extra in itertools.product(["classification", "regression"], [
            dict(split_strategy="oblique", tree_type="randomized", canaries=2),
            dict(split_strategy="oblique", builder="lookahead", lookahead_depth=3, lookahead_top_k=2, canaries=2),
            dict(split_strategy="oblique", builder="lookahead", lookahead_top_k=0),
            dict(split_strategy="oblique", builder="beam", beam_width=2, lookahead_top_k=40, canaries=1),
            dict(split_strategy="oblique", builder="lookahead", lookahead_weight=0.0, canaries=2, filter=2),
            dict(split_strategy="oblique", min_samples_leaf=40, missing_value_strategy="optimal", canaries=2),
            dict(split_strategy="oblique", max_depth=8, canaries=2),
            dict(split_strategy="oblique", max_features=3, seed=5, canaries=2),
            dict(builder="optimal", max_depth=3), dict(builder="optimal", max_depth=3, canaries=2),
            dict(builder="optimal", max_depth=3, canaries=2, filter=0.5),
            dict(builder="optimal", max_depth=3, missing_value_strategy="optimal", min_samples_leaf=5),
            dict(builder="lookahead", lookahead_depth=3, canaries=2),
            dict(builder="beam", lookahead_depth=3, beam_width=3, canaries=2, filter=2)]):
        yield dict(dict(task=task, max_depth=4), **extra)


def main():
    count = 0
    for seed, n, missing in [(5, 1500, False), (6, 1200, True)]:
        x, z, score = data(seed, n=n, d=6, missing=missing, binary=True)
        fresh, _, _ = data(seed + 100, n=400, d=6, missing=True, binary=True)
        ys = {"classification": np.digitize(score, [-1.0, 0.0, 1.0]).astype(np.int64), "regression": score}
        weight = np.random.default_rng(seed + 7).uniform(0.1, 2.0, size=len(score))
        for i, cfg in enumerate(configurations()):
            for w in (None, weight):
                # Every configuration at one thread count, a rotating share of them at 2 and 8 too.
                for threads in (1, 2, 8) if i % 3 == 0 else ((2,) if i % 3 == 1 else (8,)):
                    kwargs = dict(cfg, physical_cores=threads)
                    print(seed, kwargs, w is not None, fingerprint(kwargs, x, ys[cfg["task"]], fresh, w), flush=True)
                    count += 1
    print("configurations", count, file=sys.stderr)


if __name__ == "__main__":
    main()
