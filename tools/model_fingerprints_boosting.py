"""Fingerprints of gradient boosting ("gbm") over the dimensions its training loop branches on: both
tasks, the three tree types, the builders, the gradient sampling settings, bootstrap, weights,
missing values and thread counts 1, 2 and 8, on a small table and on one large enough that the
per-row steps split into several chunks and the row ranking into several blocks. Each digest also
covers the model's package, so a changed tree shows even where predictions agree.

    python model_fingerprints_boosting.py > digests.txt      # one line per configuration
"""
import hashlib
import itertools
import os
import sys

import numpy as np
import veltrane

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model_fingerprints import data, fingerprint  # noqa: E402

# (top_gradient_fraction, other_gradient_fraction); None keeps the defaults.
SAMPLINGS = [None, (1.0, 0.0), (0.5, 0.3), (0.05, 0.9), (0.3, 0.0)]


def sampling_options(sampling):
    if sampling is None:
        return {}
    return dict(top_gradient_fraction=sampling[0], other_gradient_fraction=sampling[1])


def package_digest(kwargs, x, y, w):
    try:
        return hashlib.sha256(veltrane.train(x, y, sample_weight=w, **kwargs).serialize().encode()).hexdigest()[:16]
    except Exception as e:  # the message is part of what users see
        return hashlib.sha256(repr((type(e).__name__, str(e))).encode()).hexdigest()[:16]


def small_configurations():
    for tt, builder, sampling, bootstrap in itertools.product(
            ["cart", "randomized", "oblivious"], ["greedy", "lookahead", "beam"], SAMPLINGS, [False, True]):
        yield dict(algorithm="gbm", tree_type=tt, builder=builder, bootstrap=bootstrap, n_trees=4, learning_rate=0.3,
                   max_depth=4, canaries=0, **sampling_options(sampling))
    for extra in [dict(canaries=2), dict(canaries=2, boosting_first_stage_retry_filter=3),
                  dict(split_strategy="oblique"), dict(missing_value_strategy="optimal"), dict(max_features="all"),
                  dict(max_features=2, seed=9), dict(builder="optimal", max_depth=3), dict(bins=16),
                  dict(n_trees=0), dict(learning_rate=0.0), dict(top_gradient_fraction=0.9,
                                                                other_gradient_fraction=0.2)]:
        yield dict(dict(algorithm="gbm", n_trees=4, learning_rate=0.3, max_depth=4), **extra)
    # Every row and every feature: a stage of the whole table in its ranked order.
    every = dict(algorithm="gbm", n_trees=4, learning_rate=0.3, max_depth=4, max_features="all",
                 top_gradient_fraction=1.0, other_gradient_fraction=0.0)
    for extra in [dict(builder="greedy"), dict(builder="lookahead"), dict(builder="beam"), dict(canaries=2),
                  dict(canaries=2, boosting_first_stage_retry_filter=3), dict(split_strategy="oblique"),
                  dict(missing_value_strategy="optimal"), dict(bootstrap=True), dict(tree_type="randomized")]:
        yield dict(every, **extra)


def large_configurations():
    for tt, sampling, bootstrap in itertools.product(["cart", "randomized", "oblivious"], SAMPLINGS[:4],
                                                     [False, True]):
        yield dict(algorithm="gbm", tree_type=tt, bootstrap=bootstrap, n_trees=3, learning_rate=0.3, max_depth=5,
                   canaries=0, **sampling_options(sampling))
    yield dict(algorithm="gbm", n_trees=3, learning_rate=0.3, max_depth=5, canaries=0, max_features="all",
               top_gradient_fraction=1.0, other_gradient_fraction=0.0)


def run(seed, n, missing, configs, threads_for):
    count = 0
    x, z, score = data(seed, n=n, missing=missing, binary=True)
    fresh, _, _ = data(seed + 100, n=300, missing=True, binary=True)
    weight = np.random.default_rng(seed + 7).uniform(0.1, 2.0, size=len(score))
    for i, cfg in enumerate(configs):
        for task, y in (("classification", (score > 0).astype(np.int64)), ("regression", score)):
            for w in (None, weight):
                for threads in threads_for(i):
                    kwargs = dict(cfg, task=task, physical_cores=threads)
                    print(seed, n, kwargs, w is not None, fingerprint(kwargs, x, y, fresh, w),
                          package_digest(kwargs, x, y, w), flush=True)
                    count += 1
    return count


def main():
    count = 0
    for seed, missing in [(1, False), (2, True)]:
        # Every small configuration at thread counts 1, 2 and 8.
        count += run(seed, 600, missing, list(small_configurations()), lambda i: (1, 2, 8))
    # The large table at 1 and 8 threads, a rotating share at 2.
    count += run(3, 150_000, True, list(large_configurations()), lambda i: (1, 2, 8) if i % 4 == 0 else (1, 8))
    print("configurations", count, file=sys.stderr)


if __name__ == "__main__":
    main()
