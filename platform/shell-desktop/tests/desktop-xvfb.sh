#!/usr/bin/env bash
# Opens the desktop shell's window under Xvfb, waits for the page's command round trip and event,
# and saves a screenshot of the screen. Usage: desktop-xvfb.sh DEMO_PROGRAM OUT_PNG
set -euo pipefail
demo=$1
png=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Each run its own server number and a private runtime folder, so parallel tests never meet.
export XDG_RUNTIME_DIR=$(mktemp -d)
export TOLVANE_DEMO_LINGER_MS=3000
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  "$1" > "$2" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 600); do grep -q "^REPORT" "$2" && break; kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  import -window root "$3" || true
  wait $pid
' _ "$demo" "$out" "$png"
rm -rf "$XDG_RUNTIME_DIR"
cat "$out"
report=$(grep "^REPORT" "$out" | sed 's/^REPORT //')
fails=0
check() { if ! grep -q "$1" <<<"$report"; then echo "FAIL: $2 ($report)"; fails=$((fails+1)); fi; }
grep -q "^LOADED tolvane://" "$out" || { echo "FAIL: the page did not load from the asset scheme"; fails=$((fails+1)); }
check '"echo":{"v":42}' "a command answers"
check '"event":{"n":7}' "an event reaches the page"
check '"refused":"refused"' "an ungranted plugin call is refused"
check '"origin":"tolvane:"' "the page comes from the asset scheme"
rendered=$(grep -o '"rendered":[0-9]*' <<<"$report" | cut -d: -f2)
# The element count of the rendered front end is shown, not yet checked: under Xvfb the page's
# React tree has not been seen to mount in WebKitGTK so far.
echo "desktop-xvfb: #root holds ${rendered:-0} elements"
[ -s "$png" ] || { echo "FAIL: no screenshot"; fails=$((fails+1)); }
exit $fails
