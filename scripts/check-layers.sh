#!/usr/bin/env bash
# The layer check: every `#include "…"` line of the C++ tree against the layer map of docs/architecture.md.
#
# The map is the table under "## Layer map" there (folder, what it may include, why); the upward includes that
# still wait for their move are the table under "## Upward includes still to move". A file belongs to the longest
# folder of the map that holds it; it may include its own folder and the folders its row lists ("*": anything).
# An include whose path starts in no folder of the map (a system or generated header) is not checked; a source
# in no folder of the map is a fault, so a new top folder gets its row before its first file.
#
# Usage: scripts/check-layers.sh [TREE]   (default: the repository; the map is always this repository's)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tree=$(cd "${1:-$here}" && pwd)
map="$here/docs/architecture.md"

# The sources: git's files where the tree is a checkout, else every file below it; build folders, installed
# packages and this check's own fixtures never count.
if git -C "$tree" rev-parse --show-toplevel 2>/dev/null | grep -qx "$tree"; then
  list() { git -C "$tree" ls-files -co --exclude-standard; }
else
  list() { (cd "$tree" && find . -type f | sed 's|^\./||'); }
fi

list | LC_ALL=C sort | grep -E '\.(h|hh|hpp|c|cc|cpp|inc|in)$' | grep -Ev '(^|/)(node_modules|build[^/]*)/|^scripts/tests/' |
  (cd "$tree" && xargs -r -d '\n' grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true) |
  awk -v map="$map" '
    function cells(line, out,   n, i) {
      n = split(line, out, "|")
      for (i = 1; i <= n; i++) gsub(/^[[:space:]]+|[[:space:]]+$/, "", out[i])
      return n
    }
    function folder_of(path,   f, best) {
      best = ""
      for (f in allow)
        if ((path == f || index(path, f "/") == 1) && length(f) > length(best)) best = f
      return best
    }
    BEGIN {
      section = ""
      while ((getline line < map) > 0) {
        if (line ~ /^## /) { section = line; continue }
        if (line !~ /^\| *`/) continue
        cells(line, c)
        if (section == "## Layer map") {
          f = c[2]; gsub(/`/, "", f)
          a = c[3]; gsub(/`/, "", a); gsub(/,/, " ", a); gsub(/—/, " ", a)
          allow[f] = " " a " "
          folders++
        } else if (section == "## Upward includes still to move") {
          f = c[2]; gsub(/`/, "", f)
          i = c[3]; gsub(/`/, "", i)
          pending[f SUBSEP i] = 1
        }
      }
      if (!folders) { print "check-layers: no layer map in " map > "/dev/stderr"; exit 2 }
    }
    {
      # file:line:#include "path"
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      lineno = rest; sub(/:.*/, "", lineno)
      inc = rest; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
      from = folder_of(file)
      if (from == "") {
        if (!(file in unmapped)) { unmapped[file] = 1; print file ": in no folder of the layer map"; faults++ }
        next
      }
      to = folder_of(inc)
      if (to == "" || to == from || allow[from] ~ / \* /) next
      n = split(allow[from], ok, " ")
      for (k = 1; k <= n; k++)
        if (inc == ok[k] || index(inc, ok[k] "/") == 1) next
      if ((file SUBSEP inc) in pending) next
      print file ":" lineno ": " from " may not include " inc " (" to ")"
      faults++
    }
    END {
      if (faults) { print "check-layers: " faults " fault(s) against the layer map of docs/architecture.md"; exit 1 }
    }'
