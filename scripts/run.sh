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
# API host the page chose stays good; while that port is taken (a `make run` that only hands over to
# a running one) a free one serves for this run. It ends with this script.
state_dir=${XDG_STATE_HOME:-$HOME/.local/state}
[[ "$state_dir" == /* ]] || state_dir=$HOME/.local/state
port_file="$state_dir/tolvane-web-api.port"
remembered=$(cat "$port_file" 2>/dev/null || true)
[[ "$remembered" =~ ^[0-9]+$ ]] || remembered=0
start_web_api() {
  coproc WEB_API { exec "$build/bin/tolvane-web-api" --port "$1" 2>/dev/null; }
  web_api_pid=$WEB_API_PID
  local line=""
  read -r -t 10 line <&"${WEB_API[0]}" || true
  web_api_port=${line#PORT }
  [[ "$web_api_port" =~ ^[0-9]+$ ]]
}
end_web_api() {
  if [ -n "${web_api_pid:-}" ]; then
    kill "$web_api_pid" 2>/dev/null || true
    wait "$web_api_pid" 2>/dev/null || true
  fi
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
trap end_web_api EXIT
if [ "$remembered" != 0 ] && is_web_api "$remembered" 2>/dev/null; then
  # A `make run` that runs already: this start hands over to its program and shares its stand-in.
  web_api_port=$remembered
  echo "run: the running start's stand-in web API serves the account section at http://127.0.0.1:$web_api_port"
else
  if ! start_web_api "$remembered"; then
    end_web_api
    start_web_api 0 || { echo "run: the stand-in web API did not start" >&2; exit 1; }
  fi
  if [ "$remembered" = 0 ] || [ "$web_api_port" = "$remembered" ]; then
    mkdir -p "$state_dir" && echo "$web_api_port" > "$port_file" || true
  fi
  echo "run: the stand-in web API serves the account section at http://127.0.0.1:$web_api_port" \
       "(accounts and balances: README, \"The two commands\")"
fi

status=0
TOLVANE_API_LIST="http://127.0.0.1:$web_api_port" "$build/bin/tolvanevpn" || status=$?
exit "$status"
