"""The README's Python examples run as written, in the order a reader meets them."""

import re
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"

# The sections whose indented blocks are Python; the others hold shell commands.
PYTHON_SECTIONS = ("Quickstart", "Saving and loading")


def python_blocks():
    blocks = []
    for section in re.split(r"^## ", README.read_text(), flags=re.MULTILINE)[1:]:
        title, _, body = section.partition("\n")
        if title.strip() not in PYTHON_SECTIONS:
            continue
        for block in re.findall(r"(?:^(?:    .*)?\n)+", body, flags=re.MULTILINE):
            lines = [line[4:] for line in block.splitlines()]
            if any(lines):
                blocks.append((title.strip(), "\n".join(lines)))
    return blocks


def test_every_python_example_runs(tmp_path, monkeypatch):
    blocks = python_blocks()
    assert {title for title, _ in blocks} == set(PYTHON_SECTIONS)
    monkeypatch.chdir(tmp_path)
    namespace = {}
    for title, code in blocks:
        exec(compile(code, f"README.md ({title})", "exec"), namespace)
    # The files the saving examples wrote hold what they read back.
    assert sorted(path.name for path in tmp_path.iterdir()) == ["colors.bin", "colors.json", "forest.bin",
                                                                  "forest.json"]
    assert (tmp_path / "forest.bin").read_bytes()[:4] == b"VTCA"
    x = namespace["x"]
    assert (namespace["fast"].predict([["blue", 1.0], ["red", None]]) ==
            namespace["model"].predict([["blue", 1.0], ["red", None]])).all()
    assert (namespace["forest"].predict(x) == namespace["optimized"].predict(x)).all()
