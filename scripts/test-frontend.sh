#!/usr/bin/env bash
# Front-end tests, run by `make test` after CTest: the catalogue check, the type check, the lint
# (typescript-eslint, the React hooks rules, the folder layers and import cycles), the Vitest unit
# tests, and in Debian's headless Chromium against the front end the build embedded: the layout
# check, and the live views against the stand-in core the build made.
#
#   test-frontend.sh [BUILD]
#
# The checks run side by side, up to FRONTEND_JOBS at once (by default one more than the
# processors this script may use), the longest first: a browser check waits on its pages and
# programs for part of its time, which another check fills. tsc, ESLint and Vitest keep more than
# one processor busy on their own, so at most one of them runs for every two processors, beside
# browser checks only. Every check has its own folders, ports and browser profile, and its waits
# have no time limit that a loaded machine can miss: the one limit, for a check that hangs, is
# WAIT_LIMIT in frontend/tests/browser/standin-core.mjs.
# FRONTEND_JOBS=1 runs them one after another.
#
# A check's output is held apart and printed whole, in the order below, once it and every check
# above it have ended; a failed check's output ends with its exit status, and the script exits
# non-zero when any failed. At the end the slowest checks are named with their wall and CPU seconds
# (the CPU of every process the check started, the browser's and the programs' too): what a small
# machine waits on beside CTest's own list (`make test-cost`).
set -euo pipefail
# In folders of its own, whatever the caller's environment holds: the checks' browsers and programs
# write below HOME and the XDG folders (scripts/own-environment.sh).
if [ -z "${TOLVANE_FRONTEND_OWN_FOLDERS:-}" ]; then
  export TOLVANE_FRONTEND_OWN_FOLDERS=1
  exec bash "$(dirname "$0")/own-environment.sh" bash "$0" "$@"
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cd "$root/frontend"

dist="$build/frontend/dist"
core="$build/bin/zelto-mihomo"
program="$build/bin/tolvanevpn"
web_api="$build/bin/tolvane-web-api"
out="$build/frontend"
for need in "$dist/index.html" "$core" "$program" "$web_api"; do
  if [ ! -e "$need" ]; then
    echo "test-frontend: $need is missing; build first" >&2
    exit 1
  fi
done

names=()
commands=()
busy=()
# check NAME COMMAND [ARG...]: a check of the list, run in this folder, that mostly waits.
check() {
  names+=("$1")
  busy+=(0)
  shift
  commands+=("$(printf '%q ' "$@")")
}
# busy_check NAME COMMAND [ARG...]: a check that keeps the processors busy itself.
busy_check() {
  check "$@"
  busy[-1]=1
}

# Longest first (as measured on two processors), so that the list does not end on one long check.
# Vitest's files share their worker's modules (no isolation): loading jsdom, React and MUI afresh for
# every file took two thirds of the run. The setup file returns the page-wide state to a fresh page's
# after every test. The files that need modules of their own (a module mock, translations never
# loaded) run apart, each in its own, as Vitest's default gives them.
own_modules=(tests/unit/headless-run.test.ts tests/unit/profiles/editor.test.tsx)
busy_check "unit tests" node node_modules/vitest/vitest.mjs run --reporter=default --isolate=false \
  "${own_modules[@]/#/--exclude=}"
check "profiles page and editors in headless Chromium" node tests/browser/profiles-page.mjs "$dist" "$core" "$out"
check "account section against the program's profile, settings and system-proxy commands and the stand-in web API" \
  node tests/browser/account-program.mjs "$program" "$web_api" "$out"
busy_check "lint" node node_modules/eslint/bin/eslint.js --max-warnings 0 .
check "profiles page against the program's own profile commands" node tests/browser/profiles-program.mjs "$program" "$out"
check "account section in headless Chromium against the stand-in web API" \
  node tests/browser/account-pages.mjs "$dist" "$core" "$web_api" "$out"
busy_check "type check" node node_modules/typescript/bin/tsc --noEmit -p .
check "profile editors and visual editors against the program's own file commands" \
  node tests/browser/profiles-editors-program.mjs "$program" "$out"
check "the home page against the program, the stand-in web API and the update endpoint" \
  node tests/browser/home-program.mjs "$program" "$web_api" "$out"
check "proxies, connections, rules and logs pages against the program and its stand-in core" \
  node tests/browser/core-pages-program.mjs "$program" "$out"
check "proxies and connections pages in headless Chromium against the stand-in core" \
  node tests/browser/core-pages.mjs "$dist" "$core" "$out"
busy_check "unit tests that need modules of their own" node node_modules/vitest/vitest.mjs run --reporter=default "${own_modules[@]}"
check "back-end events and the service prompts through the program's headless shell, the stand-in service and installer" \
  node tests/browser/program-events.mjs "$program" "$out"
check "settings page against the program's own settings commands" node tests/browser/settings-program.mjs "$program" "$out"
check "plans, cart, orders and the fault repair against the program and the stand-in web API" \
  node tests/browser/shop-program.mjs "$program" "$web_api" "$out"
check "live views in headless Chromium against the stand-in core" node tests/browser/live-views.mjs "$dist" "$core" "$out"
check "Newcomer: make run's start script in a fresh home, the stand-in web API and the page across a restart, a quit and a start again" \
  node tests/browser/newcomer.mjs "$root" "$build" "$out"
check "settings page and its dialogs in headless Chromium" node tests/browser/settings-page.mjs "$dist" "$core" "$out"
check "backup dialogs against the program's backups, locally and on a loopback WebDAV server" \
  node tests/browser/backup-program.mjs "$program" "$out"
check "application dialogs against the program's settings, icons and updater" \
  node tests/browser/app-dialogs-program.mjs "$program" "$out"
check "live views through the program's headless shell against the stand-in core" \
  node tests/browser/program-live.mjs "$program" "$core" "$out"
check "Kept: the floating help buttons and the notices cover no control at the main window's default and smallest sizes, against the program and the stand-in web API" \
  node tests/browser/floating-program.mjs "$program" "$web_api" "$out"
check "layout in headless Chromium" node tests/browser/layout-screenshot.mjs "$dist" "$out/layout.png"
check "proxies page against the program's mode switch, proxy view and delay probe" \
  node tests/browser/proxies-program.mjs "$program" "$out"
check "RealDesktop: the page of the program run as the unprivileged test user, its core and desktop proxy settings" \
  node tests/browser/real-desktop-user.mjs "$program" "$out"
check "the page's update check through the program's headless shell against a loopback endpoint" \
  node tests/browser/program-updater.mjs "$program"
check "unlock page against the program's unlock checks through the stand-in core" \
  node tests/browser/unlock-program.mjs "$program" "$out"
check "the main window's theme script and first show through the program's headless shell" \
  node tests/browser/main-window-theme.mjs "$program"
check "AsWritten: the stored start page, the theme in a dark browser and in the app dialogs, and a sign-in whose stored API host went away, through the program as root and as the test user" \
  node tests/browser/as-written-program.mjs "$program" "$web_api" "$out"
check "translation catalogues" node scripts/check-catalogues.mjs locales

# Runs a check and writes its wall and CPU seconds to the file given first. It takes in every
# process the check leaves behind (a subreaper), so the CPU counts the browser's and the programs'
# processes too, which their own parents never wait for; it waits a few seconds for the last of them.
measure='
import ctypes, os, resource, subprocess, sys, time
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
began = time.monotonic()
child = subprocess.Popen(sys.argv[2:])
code = None
deadline = None
while True:
    try:
        pid, status = os.waitpid(-1, os.WNOHANG if deadline else 0)
    except ChildProcessError:
        break
    if pid == child.pid:
        code = os.waitstatus_to_exitcode(status)
        deadline = time.monotonic() + 5
    elif pid == 0:
        if time.monotonic() > deadline:
            break
        time.sleep(0.05)
used = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(sys.argv[1], "w") as f:
    f.write(f"{time.monotonic() - began:.1f} {used.ru_utime + used.ru_stime:.1f}\n")
sys.exit(code if code >= 0 else 128 - code)
'

count=${#names[@]}
cores=$(nproc)
jobs=${FRONTEND_JOBS:-$((cores + 1))}
busy_limit=$(( cores / 2 > 1 ? cores / 2 : 1 ))
logs=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-frontend.XXXXXX")
declare -A index_of_pid=()
status=()
started=()
ended=()
running=0
busy_running=0
next_print=0
failed=()
began=$SECONDS

stop_all() {
  for pid in "${!index_of_pid[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  rm -rf "$logs"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

launch() {
  local i=$1
  # Each check in a process group of its own, so that an interrupted run ends its programs too.
  set -m
  python3 -c "$measure" "$logs/$i.time" bash -c "${commands[$i]}" >"$logs/$i.log" 2>&1 </dev/null &
  set +m
  index_of_pid[$!]=$i
  started[$i]=1
  running=$((running + 1))
  busy_running=$((busy_running + busy[i]))
}

# Starts checks in list order while there is room: a busy check waits while the busy ones are at
# their limit, and the checks below it go first.
start_ready() {
  local i
  for ((i = 0; i < count && running < jobs; i++)); do
    [ -z "${started[$i]:-}" ] || continue
    [ "${busy[$i]}" -eq 0 ] || [ "$busy_running" -lt "$busy_limit" ] || continue
    launch "$i"
  done
}

print_ready() {
  while [ "$next_print" -lt "$count" ] && [ -n "${ended[$next_print]:-}" ]; do
    local i=$next_print
    echo "test-frontend: ${names[$i]}"
    cat "$logs/$i.log"
    if [ "${status[$i]}" -ne 0 ]; then
      echo "test-frontend: FAILED (exit ${status[$i]}): ${names[$i]}"
      failed+=("${names[$i]}")
    fi
    next_print=$((next_print + 1))
  done
}

while [ "$next_print" -lt "$count" ]; do
  start_ready
  code=0
  wait -n -p pid || code=$?
  i=${index_of_pid[$pid]}
  unset "index_of_pid[$pid]"
  running=$((running - 1))
  busy_running=$((busy_running - busy[i]))
  status[$i]=$code
  ended[$i]=1
  print_ready
done

wall_total=$((SECONDS - began))
echo "test-frontend: the slowest checks (wall and CPU seconds, $jobs at once on $cores processors):"
for i in $(seq 0 $((count - 1))); do
  read -r wall cpu < <(cat "$logs/$i.time" 2>/dev/null) || true
  printf '%s\t%s\t%s\n' "${wall:-?}" "${cpu:-?}" "${names[$i]}"
done >"$logs/times"
sort -rn "$logs/times" | head -8 | awk -F'\t' '{ printf "  %6.1f %6.1f  %s\n", $1, $2, $3 }'
cpu_total=$(awk -F'\t' '{ s += $2 } END { printf "%.0f", s }' "$logs/times")
echo "test-frontend: all checks took $wall_total s, $cpu_total s of CPU"
if [ ${#failed[@]} -gt 0 ]; then
  echo "test-frontend: ${#failed[@]} of $count checks failed:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
