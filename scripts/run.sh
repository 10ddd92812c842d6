#!/usr/bin/env bash
# Starts the program from a build folder with its default home, against the stand-in peers: the
# stand-in web API runs beside it as the account section's service and ends with it.
set -euo pipefail
build=${1:-build}
# The UWP loopback tool is a Windows program: a stand-in that exits at once takes its place in the
# resources folder beside the program, so the launcher has something to start.
tool="$build/bin/resources/enableLoopback"
if [ ! -x "$tool" ]; then
  mkdir -p "$(dirname "$tool")"
  printf '#!/bin/sh\n# Stand-in for the UWP loopback tool: it exempts nothing and exits at once.\nexit 0\n' > "$tool"
  chmod 755 "$tool"
fi
# The service's programs are looked for in the resources folder too, as the installer ships them.
for program in clash-zelto-service clash-zelto-service-install clash-zelto-service-uninstall; do
  ln -f "$build/bin/$program" "$build/bin/resources/$program"
done

# The stand-in web API, on the port it had the last time (kept in the user's state folder), so the
# API host the page chose stays good, and with its accounts, balances, orders and sign-ins kept in a
# folder of its own beside it, so that the page is still signed in after a restart. One stand-in
# uses that folder at a time (it holds the folder's lock while it runs): a start that finds the lock
# held shares the running start's stand-in, whose port is on file. A port another program holds is
# said, and a new one taken and kept on file. It ends with this script.
state_dir=${XDG_STATE_HOME:-$HOME/.local/state}
[[ "$state_dir" == /* ]] || state_dir=$HOME/.local/state
port_file="$state_dir/tolvane-web-api.port"
web_api_dir="$state_dir/tolvane-web-api"
web_api_lock="$web_api_dir/lock"
mkdir -p "$state_dir"
mkdir -p -m 700 "$web_api_dir"
web_api_pid=""
watcher_pid=""

remembered_port() {
  local port
  port=$(cat "$port_file" 2>/dev/null || true)
  if [[ "$port" =~ ^[0-9]{1,5}$ ]] && (( 10#$port > 0 && 10#$port < 65536 )); then echo $(( 10#$port )); else echo 0; fi
}
# Starts the stand-in on port $1 (0: one the kernel chooses): 0 with web_api_port set once it
# listens, else its exit status (2: another program listens on the port, 3: another stand-in uses
# the folder). Its standard input is a pipe this script holds, so it also ends when the script does.
start_web_api() {
  local line="" code=0 pipes
  pipes=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-run.XXXXXX")
  mkfifo -m 600 "$pipes/in" "$pipes/out"
  "$build/bin/tolvane-web-api" --port "$1" --state-dir "$web_api_dir" <"$pipes/in" >"$pipes/out" &
  web_api_pid=$!
  exec {web_api_in}>"$pipes/in" {web_api_out}<"$pipes/out"
  # Both ends are open: the names are no longer needed, and nothing is left behind however this ends.
  rm -rf "$pipes"
  read -r -t 30 line <&"$web_api_out" || true
  if [[ "$line" =~ ^PORT\ ([0-9]+)$ ]]; then
    web_api_port=${BASH_REMATCH[1]}
    return 0
  fi
  # Ended, or silent past any reasonable start.
  kill "$web_api_pid" 2>/dev/null || true
  wait "$web_api_pid" || code=$?
  web_api_pid=""
  exec {web_api_in}>&- {web_api_out}<&-
  return $(( code == 0 ? 1 : code ))
}
end_web_api() {
  if [ -n "$web_api_pid" ]; then
    kill "$web_api_pid" 2>/dev/null || true
    wait "$web_api_pid" 2>/dev/null || true
    web_api_pid=""
  fi
}
end_all() {
  if [ -n "$watcher_pid" ]; then
    kill "$watcher_pid" 2>/dev/null || true
    wait "$watcher_pid" 2>/dev/null || true
  fi
  end_web_api
}
# Whether a stand-in web API answers its base configuration on port $1.
is_web_api() {
  local fd reply
  exec {fd}<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET /v2/config.php HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&"$fd"
  reply=$(timeout 2 cat <&"$fd" || true)
  exec {fd}>&-
  [[ "$reply" == *'"app_name"'* ]]
}
# A start that shares the running start's stand-in: should that start end while this program goes
# on (it was quitting as this one began, so this program is now the running one), this start
# serves the stand-in from then on, on the same port and with the same accounts.
take_over_web_api() {
  trap end_web_api EXIT
  trap 'exit 0' TERM
  local code
  while :; do
    code=0
    flock -w 1 -E 75 "$web_api_lock" true || code=$?
    if [ "$code" = 75 ]; then continue; fi
    [ "$code" = 0 ] || return 0
    code=0
    start_web_api "$web_api_port" || code=$?
    if [ "$code" = 0 ]; then
      echo "run: the start whose stand-in web API this one shared has ended; this start's serves the account section at http://127.0.0.1:$web_api_port"
      wait "$web_api_pid" || true
      return 0
    fi
    [ "$code" = 3 ] || { echo "run: the stand-in web API could not serve on port $web_api_port again" >&2; return 0; }
  done
}
trap end_all EXIT

shared=0
moved_from=0
for (( tries = 0; ; tries++ )); do
  if (( tries >= 50 )); then
    echo "run: the stand-in web API did not start" >&2
    exit 1
  fi
  remembered=$(remembered_port)
  if flock -n "$web_api_lock" true; then
    code=0
    start_web_api "$remembered" || code=$?
    if [ "$code" = 2 ] && [ "$remembered" != 0 ]; then
      # Another program listens on the port on file: a new one, kept from now on.
      moved_from=$remembered
      code=0
      start_web_api 0 || code=$?
    fi
    [ "$code" = 0 ] && break
    if [ "$code" != 3 ]; then
      echo "run: the stand-in web API did not start" >&2
      exit 1
    fi
    # Another start took the folder meanwhile: look again.
  elif [ "$remembered" != 0 ] && is_web_api "$remembered" 2>/dev/null; then
    shared=1
    web_api_port=$remembered
    break
  fi
  # A start is starting or ending its stand-in: look again in a moment.
  sleep 0.2
done

if [ "$shared" = 1 ]; then
  # A `make run` that runs already: this start hands over to its program and shares its stand-in.
  echo "run: the running start's stand-in web API serves the account section at http://127.0.0.1:$web_api_port"
  take_over_web_api &
  watcher_pid=$!
else
  if [ "$web_api_port" != "$remembered" ]; then
    echo "$web_api_port" > "$port_file" || true
  fi
  if [ "$moved_from" != 0 ]; then
    echo "run: port $moved_from, which the stand-in web API had before (kept in $port_file), is taken by another program;" \
         "it serves on port $web_api_port from now on"
  fi
  echo "run: the stand-in web API serves the account section at http://127.0.0.1:$web_api_port" \
       "(accounts and balances: README, \"The two commands\"; kept in $web_api_dir)"
fi

status=0
if [ -n "$web_api_pid" ]; then
  # The program holds none of the stand-in's pipes: only this script ends it.
  TOLVANE_API_LIST="http://127.0.0.1:$web_api_port" "$build/bin/tolvanevpn" {web_api_in}>&- {web_api_out}<&- || status=$?
else
  TOLVANE_API_LIST="http://127.0.0.1:$web_api_port" "$build/bin/tolvanevpn" || status=$?
fi
exit "$status"
