"""A training run's peak resident memory, read from /proc/self/status where it exists."""

import resource


def _status_mib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise KeyError(field)


def reset_peak():
    """Starts the high-water mark again from the present resident size, where the kernel allows it, so
    that reading the input (whose temporaries can outgrow a training run) does not hide the run's
    own peak; returns the resident size to measure from."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return _status_mib("VmRSS")
    except OSError:
        return peak_mib()


def peak_mib():
    try:
        return _status_mib("VmHWM")
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
