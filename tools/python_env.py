"""What the Makefile asks a Python interpreter before it installs anything into it. Run it with
that interpreter; it needs the standard library alone.

    python3 tools/python_env.py installs                  # prints yes or no
    python3 tools/python_env.py debian-packages [--venv]  # the Debian packages it still lacks

An interpreter takes package installs unless pip is missing or the interpreter is marked as managed
by the system (an EXTERNALLY-MANAGED file in its standard library folder, outside a virtual
environment, as Debian 12 marks its python3); pip itself refuses to install into such an
interpreter.

The Debian packages are those a build from this interpreter needs and a stock Debian leaves out:
with --venv, its venv module with pip (python3-venv), and, for the system's own Python, its C
headers (python3-dev).
"""
import importlib.util
import os
import sys
import sysconfig


def takes_installs():
    if importlib.util.find_spec("pip") is None:
        return False
    if sys.prefix != sys.base_prefix:
        return True
    return not os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))


def missing_debian_packages(making_venv):
    missing = []
    if making_venv and importlib.util.find_spec("ensurepip") is None:
        missing.append("python3-venv")
    include = sysconfig.get_path("include")
    if include.startswith("/usr/include/") and not os.path.exists(os.path.join(include, "Python.h")):
        missing.append("python3-dev")
    return missing


def main(args):
    if args == ["installs"]:
        print("yes" if takes_installs() else "no")
    elif args and args[0] == "debian-packages" and args[1:] in ([], ["--venv"]):
        print(" ".join(missing_debian_packages(args[1:] == ["--venv"])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
