#!/usr/bin/env bash
# Runs a command in folders of its own, whatever the caller's environment holds, as every C++ test
# program does for itself (libs/test-support/own-environment.h): HOME, the XDG folders and the
# runtime folder, the program's lock, temporary and service-manager folders in a fresh folder,
# which goes when the command ends; a caller's socket folder and process list are dropped (the
# machine's own is read). So the checks that are no test program (the browser checks, the desktop
# checks on their own display and session bus, whose services the bus starts with this
# environment) never write into the caller's configuration or meet another run's lock.
#
#   own-environment.sh COMMAND [ARG...]
set -uo pipefail
if [ $# -eq 0 ]; then
  echo "usage: own-environment.sh COMMAND [ARG...]" >&2
  exit 2
fi
# Below the temporary folder, unless that is long: socket paths below the runtime folder must fit
# 107 bytes.
base=${TMPDIR:-/tmp}
if [ "${base:0:1}" != / ] || [ ${#base} -gt 40 ]; then base=/tmp; fi
own=$(mktemp -d "$base/tvn-env-XXXXXX") || exit 1
trap 'rm -rf "$own"' EXIT
# Others may pass through it to the shared lock and temporary folders, as to /run/lock and /var/tmp.
chmod 0755 "$own"
mkdir -p "$own/home/.config" "$own/home/.local/share" "$own/home/.local/state" "$own/home/.cache" "$own/run" \
  "$own/lock" "$own/tmp" "$own/service-manager"
chmod 0700 "$own/home" "$own/home/.config" "$own/home/.local/share" "$own/home/.local/state" "$own/home/.cache" "$own/run"
chmod 1777 "$own/lock" "$own/tmp"
export HOME="$own/home" XDG_CONFIG_HOME="$own/home/.config" XDG_DATA_HOME="$own/home/.local/share"
export XDG_STATE_HOME="$own/home/.local/state" XDG_CACHE_HOME="$own/home/.cache" XDG_RUNTIME_DIR="$own/run"
export TOLVANE_LOCK_DIR="$own/lock" TOLVANE_TEMP_DIR="$own/tmp" TOLVANE_SERVICE_MANAGER_DIR="$own/service-manager"
unset TOLVANE_RUNTIME_DIR TOLVANE_PROC_DIR TOLVANE_TEST_FOLDERS_GIVEN
"$@"
