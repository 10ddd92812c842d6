#!/usr/bin/env bash
# Front-end tests, run by `make test` after CTest: the catalogue check, the type check, the lint
# (typescript-eslint, the React hooks rules, the folder layers and import cycles), the Vitest unit
# tests, and in Debian's headless Chromium against the front end the build embedded: the layout
# check, and the live views against the stand-in core the build made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cd "$root/frontend"

# Each step's wall time, the slowest printed when the checks end, passed or failed: what a small machine
# waits on beside CTest's own list (`make test-cost`).
timings=()
step_name=""
step_start=0
end_step() {
  if [ -n "$step_name" ]; then timings+=("$((SECONDS - step_start))	$step_name"); fi
  step_name=""
}
step() {
  end_step
  step_name=$1
  step_start=$SECONDS
  echo "test-frontend: $1"
}
report() {
  end_step
  [ ${#timings[@]} -gt 0 ] || return 0
  echo "test-frontend: the slowest steps (wall seconds):"
  printf '%s\n' "${timings[@]}" | sort -rn | head -8 | sed 's/^/  /'
}
trap report EXIT

step "translation catalogues"
node scripts/check-catalogues.mjs locales

step "type check"
node node_modules/typescript/bin/tsc --noEmit -p .

step "lint"
node node_modules/eslint/bin/eslint.js --max-warnings 0 .

step "unit tests"
node node_modules/vitest/vitest.mjs run --reporter=default

step "layout in headless Chromium"
dist="$build/frontend/dist"
if [ ! -f "$dist/index.html" ]; then
  echo "test-frontend: $dist/index.html is missing; build first" >&2
  exit 1
fi
node tests/browser/layout-screenshot.mjs "$dist" "$build/frontend/layout.png"

step "live views in headless Chromium against the stand-in core"
core="$build/bin/zelto-mihomo"
if [ ! -x "$core" ]; then
  echo "test-frontend: $core is missing; build first" >&2
  exit 1
fi
node tests/browser/live-views.mjs "$dist" "$core" "$build/frontend"

step "live views through the program's headless shell against the stand-in core"
node tests/browser/program-live.mjs "$build/bin/tolvanevpn" "$core" "$build/frontend"

step "RealDesktop: the page of the program run as the unprivileged test user, its core and desktop proxy settings"
node tests/browser/real-desktop-user.mjs "$build/bin/tolvanevpn" "$build/frontend"

step "back-end events and the service prompts through the program's headless shell, the stand-in service and installer"
node tests/browser/program-events.mjs "$build/bin/tolvanevpn" "$build/frontend"

step "the page's update check through the program's headless shell against a loopback endpoint"
node tests/browser/program-updater.mjs "$build/bin/tolvanevpn"

step "the main window's theme script and first show through the program's headless shell"
node tests/browser/main-window-theme.mjs "$build/bin/tolvanevpn"

step "proxies and connections pages in headless Chromium against the stand-in core"
node tests/browser/core-pages.mjs "$dist" "$core" "$build/frontend"

step "profiles page and editors in headless Chromium"
node tests/browser/profiles-page.mjs "$dist" "$core" "$build/frontend"

step "profiles page against the program's own profile commands"
node tests/browser/profiles-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

step "profile editors and visual editors against the program's own file commands"
node tests/browser/profiles-editors-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

step "proxies page against the program's mode switch, proxy view and delay probe"
node tests/browser/proxies-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

step "proxies, connections, rules and logs pages against the program and its stand-in core"
node tests/browser/core-pages-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

step "settings page and its dialogs in headless Chromium"
node tests/browser/settings-page.mjs "$dist" "$core" "$build/frontend"

step "settings page against the program's own settings commands"
node tests/browser/settings-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

step "unlock page against the program's unlock checks through the stand-in core"
node tests/browser/unlock-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

step "backup dialogs against the program's backups, locally and on a loopback WebDAV server"
node tests/browser/backup-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

step "application dialogs against the program's settings, icons and updater"
node tests/browser/app-dialogs-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

step "account section in headless Chromium against the stand-in web API"
web_api="$build/bin/tolvane-web-api"
if [ ! -x "$web_api" ]; then
  echo "test-frontend: $web_api is missing; build first" >&2
  exit 1
fi
node tests/browser/account-pages.mjs "$dist" "$core" "$web_api" "$build/frontend"

step "account section against the program's profile, settings and system-proxy commands and the stand-in web API"
node tests/browser/account-program.mjs "$build/bin/tolvanevpn" "$web_api" "$build/frontend"

step "plans, cart, orders and the fault repair against the program and the stand-in web API"
node tests/browser/shop-program.mjs "$build/bin/tolvanevpn" "$web_api" "$build/frontend"

step "the home page against the program, the stand-in web API and the update endpoint"
node tests/browser/home-program.mjs "$build/bin/tolvanevpn" "$web_api" "$build/frontend"

step "Newcomer: make run's start script in a fresh home, the stand-in web API and the page across a restart and quit"
node tests/browser/newcomer.mjs "$root" "$build" "$build/frontend"
