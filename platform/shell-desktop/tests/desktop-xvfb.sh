#!/usr/bin/env bash
# Opens the desktop shell's window under Xvfb twice over one web data folder. The first run checks
# the command round trip, the event, the progress channel, the refusals, that the window stayed
# hidden until the page had loaded, and takes a screenshot that must show the drawn front end; the
# second run checks that the page's local storage outlived the first.
# Usage: desktop-xvfb.sh DEMO_PROGRAM OUT_PNG
set -euo pipefail
demo=$1
png=$2
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each run its own display and private folders, so parallel tests never meet.
export XDG_RUNTIME_DIR=$work/runtime
export TOLVANE_DEMO_WEB_DATA=$work/web-data
mkdir -m 0700 "$XDG_RUNTIME_DIR"
export TOLVANE_DEMO_ICON="$work/icon dir/g.png"
mkdir "$work/icon dir"
convert -size 7x5 xc:red "$TOLVANE_DEMO_ICON"

# run OUT [SCREENSHOT]
run() {
  bash "$root/scripts/xvfb-session" 1280x800x24 bash -c '
    "$1" > "$2" 2>"$2.err" &
    pid=$!
    for _ in $(seq 1 600); do grep -q "^REPORT" "$2" && break; kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    # The report can come before the window has been painted on a loaded machine: shoot again
    # until the picture has more than a flat colour or the window lingers no longer.
    if [ -n "$3" ]; then
      for _ in $(seq 1 40); do
        import -window root "$3" || true
        c=$(convert "$3" -format %k info: 2>/dev/null || echo 0)
        [ "$c" -gt 64 ] && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
      done
    fi
    wait $pid
  ' _ "$demo" "$1" "${2:-}"
}

fails=0
failed() { echo "FAIL: $1"; fails=$((fails+1)); }

TOLVANE_DEMO_LINGER_MS=8000 run "$work/first" "$png"
cat "$work/first"
report=$(grep "^REPORT" "$work/first" | sed 's/^REPORT //' || true)
check() { grep -qF -- "$1" <<<"$report" || failed "$2 ($report)"; }
grep -q "^LOADED tolvane://localhost/ visible=0" "$work/first" ||
  failed "the page loads from the asset scheme while the window is still hidden"
check '"echo":{"v":42}' "a command answers"
check '"identity":{"name":"TolvaneVPN Demo","version":"2.0.2-demo.1"}' "the app plugin answers the context's name and version"
check '"event":{"n":7}' "an event reaches the page"
check '"afterUnlisten":null' "an event stops reaching the page once its last handler is gone"
check '"theme":{"chosen":"dark","events":["dark","light"],"followed":"light","system":"light"}' \
  "the window's theme: its own choice, the desktop's again, one event for each change"
check '"resized":{"height":720,"width":1000}' "a resize of the window reaches the page"
check '"icon":"7x5"' "a file from disk shows through the asset scheme"
check '"missing":"failed"' "a missing file through the asset scheme fails"
check "\"bytes\":\"café $(printf '\357\277\275\357\277\275') end\"" "an answer that is not UTF-8 arrives with replacement characters"
check '"counted":"counted"' "a command with a progress channel answers"
check '"steps":[{"index":0,"message":{"step":0}},{"index":1,"message":{"step":1}},{"index":2,"message":{"step":2}},{"index":3,"message":{"step":3}},{"index":4,"message":{"step":4}},{"end":true,"index":5}]' \
  "the channel delivers its messages in order, then its end, before the answer"
check '"refused":"refused"' "an ungranted plugin call is refused"
check '"frame":{"bridge":"undefined"' "a sub-frame gets no bridge"
grep -q "^FORGED" "$work/first" && failed "a call forged in a sub-frame reached a command"
check '"origin":"tolvane:"' "the page comes from the asset scheme"
check '"path":"/"' "the front end starts at its root route"
check '"scriptsAtInit":0' "the initialisation script runs before the page's scripts"
check '"stored":null' "the first run starts with empty storage"
grep -q "^AFTER-DESTROY window main was destroyed" "$work/first" ||
  failed "a destroyed window answers with an error"
rendered=$(grep -o '"rendered":[0-9]*' <<<"$report" | cut -d: -f2 || true)
[ "${rendered:-0}" -gt 20 ] || failed "the front end mounted (#root holds ${rendered:-0} elements)"
if [ -s "$png" ]; then
  # A blank window is one or two flat colours; the drawn front end has text, icons and shades.
  colours=$(convert "$png" -format %k info:)
  [ "$colours" -gt 64 ] || failed "the screenshot shows the drawn front end (only $colours colours)"
else
  failed "no screenshot"
fi

TOLVANE_DEMO_LINGER_MS=0 run "$work/second"
report=$(grep "^REPORT" "$work/second" | sed 's/^REPORT //' || true)
check '"stored":"1"' "local storage outlives the run"
[ "$(stat -c %a "$TOLVANE_DEMO_WEB_DATA")" = 700 ] || failed "the web data folder is private to the user"

[ $fails -eq 0 ] && echo "desktop-xvfb: all checks passed (#root holds $rendered elements, $colours colours)"
exit $fails
