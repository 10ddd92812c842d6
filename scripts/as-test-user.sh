#!/usr/bin/env bash
# Runs a program as the machine's unprivileged test user, the way an ordinary user of the desktop
# would run it: a home of its own and the XDG folders below it, a private runtime folder, no
# supplementary groups, none of root's privileges. The tests run as root here, and root passes
# every permission check, so ownership, private folders, sockets and tokens are only seen at work
# as this user.
#
#   as-test-user.sh [--base DIR] PROGRAM [ARG...]
#
# DIR (made when missing) becomes the user's, mode 0700; in it "home" is HOME, with ".config",
# ".local/share", ".local/state" and ".cache" as the XDG folders, and "run" is XDG_RUNTIME_DIR.
# Without --base a new folder under the temporary folder is used (and left for the caller).
# The rest of the caller's environment is kept, less what names root's own session.
# Run by a user other than root, the program simply runs as that user, in the same folders.
# The user is TOLVANE_TEST_USER, by default "tolvane-tester", which scripts/install-deps.sh makes.
set -euo pipefail

user=${TOLVANE_TEST_USER:-tolvane-tester}
base=""
if [ "${1:-}" = "--base" ]; then
  base=$2
  shift 2
fi
if [ $# -eq 0 ]; then
  echo "usage: as-test-user.sh [--base DIR] PROGRAM [ARG...]" >&2
  exit 2
fi

if [ "$(id -u)" -eq 0 ]; then
  if ! uid=$(id -u "$user" 2>/dev/null); then
    echo "as-test-user: no user $user; scripts/install-deps.sh makes it" >&2
    exit 2
  fi
  gid=$(id -g "$user")
else
  uid=$(id -u)
  gid=$(id -g)
fi

[ -n "$base" ] || base=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-user.XXXXXX")
mkdir -p "$base"
home="$base/home"
mkdir -p "$home/.config" "$home/.local/share" "$home/.local/state" "$home/.cache" "$base/run"
# The base, the home and the runtime folder become the user's; whatever else the caller put into
# the base keeps its owner (a folder only root may write, as the machine's own would be).
chown "$uid:$gid" "$base"
chown -R "$uid:$gid" "$home" "$base/run"
chmod 0700 "$base" "$home" "$base/run"

unset DBUS_SESSION_BUS_ADDRESS XDG_SESSION_ID XDG_SEAT XAUTHORITY MAIL SUDO_USER SUDO_UID SUDO_GID SUDO_COMMAND
export HOME="$home" USER="$user" LOGNAME="$user" SHELL=/usr/sbin/nologin
export XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state"
export XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$base/run"
cd "$home"

if [ "$(id -u)" -eq 0 ]; then
  exec setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all -- "$@"
fi
exec "$@"
