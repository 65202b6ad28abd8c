"""How every benchmark runs the peers: at their own defaults, on the same cores as veltrane.

The OpenMP peers (LightGBM, XGBoost, scikit-learn) spin while they wait for work unless told
otherwise, and that is how their users run them; making them wait passively (OMP_WAIT_POLICY) can
double LightGBM's training time. So no benchmark sets the wait policy by default: `--omp-passive`
asks for passive waiting, and the figures then say so. `--cores 0-3` pins the benchmark, its peers
and its child processes to those cores, so every library runs on exactly the same ones; the
scripts' default thread counts are the cores the run may use (`core_count()`), never more, since
more OpenMP threads than cores slow the peers that spin.

Both options are read from the command line before any peer library loads its OpenMP runtime:
call `apply()` at the top of a script, before importing NumPy or a peer, then `add_arguments` on
its parser and print `describe()` with the figures.
"""

import os
import sys

PASSIVE_FLAG = "--omp-passive"
CORES_FLAG = "--cores"
# Environment variables that change how an OpenMP runtime waits, binds or counts its threads.
OPENMP_PREFIXES = ("OMP_", "GOMP_", "KMP_")
# Those the run inherited, noted by `apply()` before any library loads (scikit-learn sets two KMP_
# variables of its own at import, which belong to its defaults).
_inherited = None


def parse_cores(text):
    """'0-3,6' -> {0, 1, 2, 3, 6}."""
    cores = set()
    for part in text.split(","):
        first, _, last = part.strip().partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def _flag_value(argv, flag):
    for index, word in enumerate(argv):
        if word == flag and index + 1 < len(argv):
            return argv[index + 1]
        if word.startswith(flag + "="):
            return word[len(flag) + 1:]
    return None


def apply(argv=None):
    """Sets passive waiting when asked for and pins this process (children inherit both)."""
    global _inherited
    argv = sys.argv[1:] if argv is None else argv
    if _inherited is None:
        _inherited = {name: value for name, value in os.environ.items() if name.startswith(OPENMP_PREFIXES)}
    if PASSIVE_FLAG in argv:
        os.environ["OMP_WAIT_POLICY"] = "passive"
    cores = _flag_value(argv, CORES_FLAG)
    if cores is not None and hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, parse_cores(cores))


def core_count():
    """The number of cores this process may run on (after `apply()`): the default thread count."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def add_arguments(parser):
    parser.add_argument(PASSIVE_FLAG, action="store_true",
                        help="make the OpenMP peers wait passively (slows LightGBM; stated in the output)")
    parser.add_argument(CORES_FLAG, help="pin the run and every peer to these cores, e.g. 0-3")


def describe():
    """One line for the output: the peers' wait policy and the cores everything ran on."""
    for word in sys.argv[1:]:
        name = word.partition("=")[0]
        for flag in (PASSIVE_FLAG, CORES_FLAG):
            if len(name) > 2 and name != flag and flag.startswith(name):
                # argparse takes the abbreviation, but `apply()` ran before it and did not.
                raise SystemExit(f"spell {flag} out in full: {name} was not applied")
    policy = os.environ.get("OMP_WAIT_POLICY")
    if policy is None:
        waiting = "peers at their default OpenMP wait policy"
    elif PASSIVE_FLAG in sys.argv[1:]:
        waiting = f"peers wait passively (OMP_WAIT_POLICY={policy}, {PASSIVE_FLAG}): slower than their defaults"
    else:
        waiting = f"OMP_WAIT_POLICY={policy} from the environment, not the peers' default"
    inherited = os.environ if _inherited is None else _inherited
    others = sorted(f"{name}={value}" for name, value in inherited.items()
                    if name.startswith(OPENMP_PREFIXES) and name != "OMP_WAIT_POLICY")
    if others:
        waiting += f" (also set in the environment: {' '.join(others)})"
    if hasattr(os, "sched_getaffinity"):
        cores = sorted(os.sched_getaffinity(0))
        return f"{waiting}; every library on cores {_ranges(cores)} ({len(cores)})"
    return waiting


def _ranges(cores):
    spans = []
    for core in cores:
        if spans and spans[-1][1] == core - 1:
            spans[-1][1] = core
        else:
            spans.append([core, core])
    return ",".join(f"{a}" if a == b else f"{a}-{b}" for a, b in spans)
