#!/usr/bin/env python3
"""The #include graph of the C++ sources: no cycle, and each room of
kavu.tile_gate includes only the rooms below it.

A unit is a source's path without its extension (foo.cpp and foo.hpp are one
unit), so a .cpp that includes a header whose .cpp includes the first one's
header is a cycle too. Quoted includes resolve against the including file's
folder, then the include roots the build gives. A header under a detail/
folder is a private part of the folder above it, built on that folder's
headers: an include of it from there is not an edge of the graph (so a
.cpp may use it), while everything it includes still is. Prints each cycle and each
include across the rooms' order; exits non-zero when there is one.

    scripts/include_graph.py
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = ["api", "bridge", "tests/probe"]
INCLUDE_ROOTS = ["", "api/routers/tile_gate", "api/helpers/plots", "api/common"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Room of kavu.tile_gate -> the rooms its files may include (their own too).
TILE_GATE = "api/routers/tile_gate/"
ROOMS = {
    "core": {"core", "pytext"},
    "binding": {"binding", "core", "pytext", "bridge", "metrics"},
    "io": {"io", "binding", "core", "pytext", "bridge", "metrics"},
    "endpoints": {"endpoints", "io", "binding", "core", "pytext", "bridge", "metrics"},
    "metrics": {"metrics"},
}


def sources():
    for top in SOURCES:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if name.endswith((".cpp", ".hpp")):
                    yield os.path.relpath(os.path.join(folder, name), ROOT)


def resolve(including, name):
    for base in [os.path.dirname(including)] + INCLUDE_ROOTS:
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(ROOT, path)):
            return path
    return None


def room(path):
    if path.startswith("bridge/"):
        return "bridge"
    if path.startswith("api/common/pytext/"):
        return "pytext"
    if path.startswith("api/common/metrics/"):
        return "metrics"
    if path.startswith(TILE_GATE):
        rest = path[len(TILE_GATE):]
        return rest.split("/", 1)[0] if "/" in rest else "top"
    return None


def main():
    graph, faults = {}, []
    for path in sorted(sources()):
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        unit = os.path.splitext(path)[0]
        for name in INCLUDE.findall(text):
            target = resolve(path, name)
            if target is None:
                continue  # a system or generated header
            target_unit = os.path.splitext(target)[0]
            private = os.path.dirname(target) == os.path.join(os.path.dirname(path), "detail")
            if target_unit != unit and not private:
                graph.setdefault(unit, set()).add(target_unit)
            here, there = room(path), room(target)
            if here in ROOMS and there is not None and there not in ROOMS[here]:
                allowed = ", ".join(sorted(ROOMS[here]))
                faults.append("%s includes %s: %s/ may include %s" % (path, target, here, allowed))

    # Cycles: a depth-first walk, each back edge one cycle.
    state, stack = {}, []

    def visit(unit):
        state[unit] = "open"
        stack.append(unit)
        for nxt in sorted(graph.get(unit, ())):
            if state.get(nxt) == "open":
                faults.append("include cycle: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[unit] = "done"

    for unit in sorted(graph):
        if unit not in state:
            visit(unit)
    units = len(set(graph) | {u for targets in graph.values() for u in targets})
    edges = sum(len(t) for t in graph.values())
    print("include graph: %d units, %d edges, %d faults" % (units, edges, len(faults)))
    for fault in faults:
        print("  " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
