#!/usr/bin/env python3
"""The layer check: every include of the C++ tree against the layer map of docs/architecture.md.

The map is the table under "## Layer map" there (folder, what it may include, why); the upward includes that
still wait for their move are the table under "## Upward includes still to move". A file belongs to the longest
folder of the map that holds it; it may include its own folder and the folders its row lists ("*": anything).
The rows themselves must form no loop (a row of "*" stands at the top and is left out), so that no two folders,
two libraries among them, may include each other whatever their files do.

An include is judged by the file it names, however it is spelt: `"libs/x.h"`, `"../../libs/x.h"` and `<libs/x.h>`
are one include. A quoted include is looked up beside the including file first and then from the tree's root, as
the compiler does; an angle-bracket one from the root only. An include that lands in no folder of the map (a system
or generated header) is not checked, one that climbs out of the tree is a fault, and so is a source in no folder of
the map: a new folder gets its row before its first file.

Usage: scripts/check-layers.py [TREE]   (default: the repository; the map is always this repository's)
"""
from __future__ import annotations

import os
import posixpath
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent.parent
MAP = HERE / "docs" / "architecture.md"
SOURCE = re.compile(r"\.(h|hh|hpp|c|cc|cpp|inc|in)$")
SKIPPED = re.compile(r"(^|/)(node_modules|build[^/]*)/|^scripts/tests/")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


@dataclass
class LayerMap:
    allow: dict[str, list[str]] = field(default_factory=dict)
    pending: set[tuple[str, str]] = field(default_factory=set)

    def folder_of(self, path: str) -> str:
        best = ""
        for folder in self.allow:
            if (path == folder or path.startswith(folder + "/")) and len(folder) > len(best):
                best = folder
        return best

    def allows(self, source: str, target: str) -> bool:
        src, dst = self.folder_of(source), self.folder_of(target)
        if dst == "" or src == dst:
            return True
        rule = self.allow[src]
        if "*" in rule:
            return True
        if any(target == ok or target.startswith(ok + "/") for ok in rule):
            return True
        return (source, target) in self.pending


def rows_named(layers: LayerMap, allowed: str) -> list[str]:
    """The rows an entry of a row names: the row that holds that folder, or every row below it."""
    below = [f for f in layers.allow if f.startswith(allowed + "/")]
    holder = layers.folder_of(allowed)
    return sorted(set(below + ([holder] if holder else [])))


def map_loops(layers: LayerMap) -> list[str]:
    """The loops among the map's rows, each as "a -> b -> a"; rows of "*" are the top and are left out."""
    edges = {
        row: sorted({n for ok in rule for n in rows_named(layers, ok) if n != row and "*" not in layers.allow[n]})
        for row, rule in layers.allow.items()
        if "*" not in rule
    }
    loops, done = [], set()

    def visit(path: list[str]) -> None:
        for nxt in edges.get(path[-1], []):
            if nxt in path:
                loops.append(" -> ".join(path[path.index(nxt):] + [nxt]))
            elif nxt not in done:
                visit(path + [nxt])
        done.add(path[-1])

    for row in sorted(edges):
        if row not in done:
            visit([row])
    return loops


def cells(line: str) -> list[str]:
    return [c.strip() for c in line.strip().strip("|").split("|")]


def read_map(path: Path = MAP) -> LayerMap:
    layers = LayerMap()
    section = ""
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            section = line
            continue
        if not re.match(r"^\| *`", line):
            continue
        c = cells(line)
        if section == "## Layer map":
            folder = c[0].replace("`", "")
            allowed = c[1].replace("`", "").replace(",", " ").replace("—", " ").split()
            layers.allow[folder] = allowed
        elif section == "## Upward includes still to move":
            layers.pending.add((c[0].replace("`", ""), c[1].replace("`", "")))
    if not layers.allow:
        raise SystemExit(f"check-layers: no layer map in {path}")
    return layers


def resolve(source: str, spelling: str, quoted: bool, exists) -> str | None:
    """The tree path an include names, or None when it climbs out of the tree."""
    candidates = []
    if quoted:
        candidates.append(posixpath.normpath(posixpath.join(posixpath.dirname(source), spelling)))
    candidates.append(posixpath.normpath(spelling))
    for path in candidates:
        if not path.startswith("../") and path != ".." and exists(path):
            return path
    # Not in the tree: a relative spelling means the file beside the source, anything else the root's.
    path = candidates[0] if spelling.startswith(("./", "../")) and quoted else candidates[-1]
    return None if path == ".." or path.startswith("../") or posixpath.isabs(path) else path


def check_files(files: dict[str, str], layers: LayerMap, exists=None) -> list[str]:
    """Faults of the given sources (tree path → text), one line each."""
    exists = exists or (lambda p: p in files)
    faults = []
    for source in sorted(files):
        if layers.folder_of(source) == "":
            faults.append(f"{source}: in no folder of the layer map")
            continue
        for lineno, line in enumerate(files[source].splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted = m.group(1) is not None
            spelling = m.group(1) if quoted else m.group(2)
            target = resolve(source, spelling, quoted, exists)
            if target is None:
                faults.append(f"{source}:{lineno}: {spelling} lies outside the tree")
            elif not layers.allows(source, target):
                faults.append(f"{source}:{lineno}: {layers.folder_of(source)} may not include {target} "
                              f"({layers.folder_of(target)})")
    return faults


def tree_sources(tree: Path) -> list[str]:
    try:
        top = subprocess.run(["git", "-C", str(tree), "rev-parse", "--show-toplevel"], capture_output=True,
                             text=True, check=True).stdout.strip()
    except (subprocess.CalledProcessError, FileNotFoundError):
        top = ""
    if top and Path(top).resolve() == tree:
        out = subprocess.run(["git", "-C", str(tree), "ls-files", "-co", "--exclude-standard"], capture_output=True,
                             text=True, check=True).stdout.splitlines()
    else:
        out = [str(p.relative_to(tree)) for p in tree.rglob("*") if p.is_file()]
    return sorted(p for p in out if SOURCE.search(p) and not SKIPPED.search(p) and (tree / p).is_file())


def main(argv: list[str]) -> int:
    tree = Path(argv[1] if len(argv) > 1 else HERE).resolve()
    layers = read_map()
    files = {p: (tree / p).read_text(encoding="utf-8", errors="replace") for p in tree_sources(tree)}
    faults = [f"docs/architecture.md: the rows make a loop: {loop}" for loop in map_loops(layers)]
    faults += check_files(files, layers, exists=lambda p: (tree / p).is_file())
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} fault(s) against the layer map of docs/architecture.md")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
