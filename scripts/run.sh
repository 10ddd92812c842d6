#!/usr/bin/env bash
# Starts the program from a build folder with its default home, against the stand-in peers.
set -euo pipefail
build=${1:-build}
exec "$build/bin/tolvanevpn"
