"""How long a model's structural attributes take to read, and how far they raise peak memory.

A random forest of --trees trees at --max-depth on --rows x 10 normal rows is trained in a fresh
child process per attribute and form (`Model` and the `OptimizedModel` it gives), so that each
figure starts from the same peak. The child reads the attribute once and prints its time and the
process's peak resident size (getrusage) before and after the read.

    python bench/bench_attributes.py [--rows N] [--trees T] [--max-depth D]
"""

import argparse
import subprocess
import sys

ATTRIBUTES = ("tree_count", "feature_importances_", "used_feature_count", "used_feature_indices")

CHILD = r"""
import resource, sys, time
import numpy as np
import veltrane
form, attribute, rows, trees, max_depth = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
rng = np.random.default_rng(0)
x = rng.normal(size=(rows, 10))
y = x[:, 0] + rng.normal(size=rows)
model = veltrane.train(x, y, algorithm="rf", n_trees=trees, max_depth=max_depth, seed=1)
if form == "OptimizedModel":
    model = model.optimize_inference()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
start = time.perf_counter()
getattr(model, attribute)
elapsed = time.perf_counter() - start
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"{form + '.' + attribute:<38} {elapsed * 1e3:9.2f} ms   peak {before:7.0f} -> {after:7.0f} MB")
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--max-depth", type=int, default=30)
    args = parser.parse_args()
    print(f"rf of {args.trees} trees at max_depth={args.max_depth} on {args.rows} x 10 rows")
    for form in ("Model", "OptimizedModel"):
        for attribute in ATTRIBUTES:
            subprocess.run([sys.executable, "-c", CHILD, form, attribute, str(args.rows), str(args.trees),
                            str(args.max_depth)], check=True)


if __name__ == "__main__":
    main()
