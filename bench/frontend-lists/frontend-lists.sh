#!/usr/bin/env bash
# The proxies and connections pages with thousands of rows against the program in its headless shell
# (its Sidecar the stand-in core), beside a plain-DOM reference page fed the same proxy view and
# connection snapshots, in Debian's headless Chromium, the two sides in turns over several rounds.
# Prints figures, their spread and ratios with each target; asserts nothing.
# Usage: bash bench/frontend-lists/frontend-lists.sh BUILD [--rounds N] [--profile]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
exec node "$here/frontend-lists.mjs" "$build/bin/tolvanevpn" "${@:2}"
