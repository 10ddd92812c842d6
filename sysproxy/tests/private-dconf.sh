#!/usr/bin/env bash
# Runs a test program under a private session bus whose dconf service keeps its database in a
# temporary configuration folder, so no user's settings are touched; with --no-bus first, in that
# folder with no session bus at all.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/config" "$home/cache" "$home/runtime"
chmod 700 "$home/runtime"
unset GSETTINGS_BACKEND
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime"
# The bus's dconf service keeps these: the test program keeps them too instead of its own.
export TOLVANE_TEST_FOLDERS_GIVEN=HOME:XDG_CONFIG_HOME:XDG_CACHE_HOME:XDG_RUNTIME_DIR
if [ "${1:-}" = --no-bus ]; then
  shift
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
  export TOLVANE_DCONF_TEST_NO_BUS=1
  "$@"
else
  export TOLVANE_DCONF_TEST_BUS=1
  dbus-run-session -- "$@"
fi
