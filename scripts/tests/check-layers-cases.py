#!/usr/bin/env python3
"""The layer check's own cases: what it must refuse and what it must let pass.

Four kinds: the fixture tree (layers-fixture/, whose report must be exactly layers-fixture.expected), a table of
single includes, each upward one written the three ways a compiler takes it, every ordered pair of sibling
platform folders and of libraries, which must fail unless the map's row of the first names the second, and the
loops: two libraries that include each other are refused, and so is a map whose rows make a loop.
"""
from __future__ import annotations

import importlib.util
import posixpath
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
found = importlib.util.spec_from_file_location("check_layers", HERE.parent / "check-layers.py")
check_layers = importlib.util.module_from_spec(found)
sys.modules["check_layers"] = check_layers
found.loader.exec_module(check_layers)

# (the including file, the file it includes, must it fail): each written as "path", as a path relative to the
# including file, and as <path>.
INCLUDES = [
    ("libs/yaml/value.cc", "src/config/config.h", True),
    ("libs/base/error.h", "libs/runtime/task.h", True),
    ("src/utils/dirs.cc", "src/config/config.h", True),
    ("src/notify/handle.cc", "src/core/manager/core-manager.h", True),
    ("src/config/config.cc", "src/cmd/command-table.h", True),
    ("platform/process/process.cc", "src/utils/dirs.h", True),
    ("core-controller/records/proxy.h", "core-controller/client/mihomo.h", True),
    ("peers/core/run-mode.cc", "src/config/config.h", True),
    ("sysproxy/setter.cc", "src/feat/sysopt/sysopt.h", True),
    ("frontend/tests/assets_test.cc", "src/main/program.h", True),
    ("src/config/config.cc", "src/utils/dirs.h", False),
    ("src/feat/patch.cc", "src/core/manager/core-manager.h", False),
    ("libs/yaml/value.cc", "libs/base/error.h", False),
    ("libs/json/reader.cc", "libs/yaml/value.h", True),
    ("libs/runtime/task.h", "libs/logging/log.h", True),
    ("libs/media-unlock/unlock-item.cc", "libs/json/value.h", False),
    ("src/main/run.cc", "platform/shell-desktop/desktop-shell.h", False),
    ("platform/shell-headless/headless-shell.cc", "platform/shell/app.h", False),
]


def spellings(source: str, target: str) -> list[tuple[str, str]]:
    relative = posixpath.relpath(target, posixpath.dirname(source))
    return [("root", f'#include "{target}"'), ("relative", f'#include "{relative}"'), ("angle", f"#include <{target}>")]


def judge(layers, source: str, target: str, line: str) -> bool:
    """Whether the check refuses `line` in `source`, with the included file present in the tree."""
    files = {source: line + "\n", target: "// the included file\n"}
    return any(f.startswith(source + ":") for f in check_layers.check_files(files, layers))


def main() -> int:
    layers = check_layers.read_map()
    wrong = []

    out = subprocess.run([sys.executable, str(HERE.parent / "check-layers.py"), str(HERE / "layers-fixture")],
                         capture_output=True, text=True)
    expected = (HERE / "layers-fixture.expected").read_text()
    if out.returncode != 1 or out.stdout != expected:
        wrong.append(f"fixture tree: exit {out.returncode}, report:\n{out.stdout}")

    for source, target, fails in INCLUDES:
        for how, line in spellings(source, target):
            if judge(layers, source, target, line) != fails:
                wrong.append(f"{source}: {line} ({how}) should {'fail' if fails else 'pass'}")

    pairs = 0
    for top in ("platform/", "libs/"):
        siblings = sorted(f for f in layers.allow if f.startswith(top))
        for a in siblings:
            for b in siblings:
                if a == b:
                    continue
                allowed = any(b == ok or b.startswith(ok + "/") for ok in layers.allow[a])
                pairs += 1
                if judge(layers, f"{a}/x.cc", f"{b}/y.h", f'#include "{b}/y.h"') == allowed:
                    wrong.append(f"{a} including {b} should {'pass' if allowed else 'fail'}")

    # An include loop between two libraries, each side spelt from the root: at least one side is refused,
    # whichever of the two the map lets build on the other.
    for a, b in (("libs/json", "libs/yaml"), ("libs/runtime", "libs/base"), ("libs/media-unlock", "libs/json")):
        loop = {f"{a}/x.h": f'#include "{b}/y.h"\n', f"{b}/y.h": f'#include "{a}/x.h"\n'}
        if not check_layers.check_files(loop, layers):
            wrong.append(f"an include loop between {a} and {b} should fail")

    # The map's own rows: none of this repository's make a loop, and rows that name each other (directly, or
    # through a third row, or a row that names a whole top folder) are refused.
    for loop in check_layers.map_loops(layers):
        wrong.append(f"the layer map's rows make a loop: {loop}")
    looped = [
        {"libs/base": [], "libs/a": ["libs/base", "libs/b"], "libs/b": ["libs/a"]},
        {"libs/a": ["libs/b"], "libs/b": ["libs/c"], "libs/c": ["libs/a"]},
        {"libs/a": ["platform"], "platform/x": ["libs/a"], "platform/y": []},
    ]
    for allow in looped:
        if not check_layers.map_loops(check_layers.LayerMap(allow=allow)):
            wrong.append(f"a map whose rows make a loop should be refused: {allow}")
    top = check_layers.LayerMap(allow={"libs/a": [], "src/main": ["*"], "tools": ["*"], "libs/b": ["libs/a", "tools/x"]})
    if check_layers.map_loops(top):
        wrong.append("rows of '*' stand at the top and make no loop")

    # Outside the tree, and a folder the map does not name.
    if not check_layers.check_files({"libs/yaml/v.cc": '#include "../../../etc/passwd"\n'}, layers):
        wrong.append("an include that climbs out of the tree should fail")
    if not check_layers.check_files({"platform/newfolder/x.cc": "// no row yet\n"}, layers):
        wrong.append("a platform folder without a row should fail")
    if not check_layers.check_files({"libs/newlib/x.cc": "// no row yet\n"}, layers):
        wrong.append("a library without a row should fail")

    for w in wrong:
        print("check-layers-cases: " + w)
    if wrong:
        return 1
    print(f"check-layers-cases: the fixture, {len(INCLUDES) * 3} spellings, {pairs} sibling pairs and the loops as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
