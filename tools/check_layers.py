"""Fails when an include of the library or the bindings points up the layer map.

The map below is the house's floor plan, lowest floor first. A file may include its own folder
and any folder on a lower floor; folders on one floor are siblings and do not include each other.
A source file of src/core/ that stands in no folder of the map is refused too, so a new subsystem
is placed on a floor before it is built.

    python3 tools/check_layers.py [ROOT]     # exit status 1 on a fault
"""
import pathlib
import re
import sys

FLOORS = [
    ["src/support"],
    ["src/data"],
    ["src/core/sampling", "src/core/ir"],
    ["src/core/tree"],
    ["src/core/input"],
    ["src/core/forest", "src/core/boosting"],
    ["src/core/model"],
    ["src/core/package"],
    ["src/core/runtime"],
    ["src/core/artifact"],
    ["src/core/training"],
    ["src/core/categorical"],
    ["bindings/python"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def floor_of(path):
    """The floor and folder that hold a path (relative to the root), or None."""
    for level, folders in enumerate(FLOORS):
        for folder in folders:
            if path == folder or path.startswith(folder + "/"):
                return level, folder
    return None


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    faults = []
    sources = [p for top in ("src", "bindings") for p in sorted((root / top).rglob("*"))
               if p.suffix in (".h", ".cpp")]
    for source in sources:
        where = source.relative_to(root).as_posix()
        here = floor_of(where)
        if here is None:
            faults.append(f"{where}: stands in no folder of the layer map")
            continue
        for included in INCLUDE.findall(source.read_text()):
            target = "src/" + included
            if not (root / target).exists():
                continue  # a header beside the file, or one of the bindings' own folder
            there = floor_of(target)
            if there is None:
                continue  # reported once, as its own file
            if there[1] == here[1]:
                continue
            if there[0] >= here[0]:
                faults.append(f"{where}: includes \"{included}\" ({there[1]}, floor {there[0] + 1}) "
                              f"from {here[1]} (floor {here[0] + 1})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) point up or sideways in the layer map")
        return 1
    print(f"layers: {len(sources)} files, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
