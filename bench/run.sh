#!/usr/bin/env bash
# Runs every benchmark: each executable in <build>/bench (the targets under bench/*/ put their
# programs there), then every bench/*/*.sh script with the build folder as its argument.
# A new benchmark only adds its folder; nothing here changes.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
status=0
shopt -s nullglob
for exe in "$build"/bench/*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe" || { echo "!! $(basename "$exe") failed"; status=1; }
done
for script in "$here"/*/*.sh; do
  echo "== ${script#$here/}"
  bash "$script" "$build" || { echo "!! ${script#$here/} failed"; status=1; }
done
exit $status
