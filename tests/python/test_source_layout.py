"""The C++ sources' folders depend on each other one way: no circle of folders.

Each folder of cpp/ is a subsystem; an include of "other/x.hpp" from a file in
"folder/" is an edge folder -> other. A circle (a -> b -> ... -> a) would tie
subsystems together that are meant to be built and tested one on top of the
other.
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

CPP = Path(__file__).resolve().parents[2] / "cpp"
INCLUDE = re.compile(r'#include "([a-z_]+)/[^"]+"')


def folder_graph() -> dict[str, set[str]]:
    graph: dict[str, set[str]] = {}
    for path in CPP.glob("*/*.[ch]pp"):
        folder = path.parent.name
        targets = graph.setdefault(folder, set())
        for other in INCLUDE.findall(path.read_text()):
            if other != folder:
                targets.add(other)
    return graph


def circles(graph: dict[str, set[str]]) -> list[list[str]]:
    """Every folder that reaches itself again, with the path that does it."""
    found = []
    for start in sorted(graph):
        stack = [(start, [start])]
        seen = set()
        while stack:
            node, path = stack.pop()
            for nxt in sorted(graph.get(node, ())):
                if nxt == start:
                    found.append(path + [start])
                    stack.clear()
                    break
                if nxt not in seen:
                    seen.add(nxt)
                    stack.append((nxt, path + [nxt]))
    return found


@pytest.mark.skipif(not CPP.is_dir(), reason="C++ sources are not beside the tests")
def test_no_circle_of_folders():
    graph = folder_graph()
    assert graph, "no C++ sources found"
    assert circles(graph) == []


def test_circle_finder_sees_a_circle():
    assert circles({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}})[0] == ["a", "b", "c", "a"]
    assert circles({"a": {"b"}, "b": set()}) == []
