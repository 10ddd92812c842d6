#!/usr/bin/env bash
# Front-end tests, run by `make test` after CTest: the catalogue check, the type check, the lint
# (typescript-eslint, the React hooks rules, the folder layers and import cycles), the Vitest unit
# tests, and in Debian's headless Chromium against the front end the build embedded: the layout
# check, and the live views against the stand-in core the build made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cd "$root/frontend"

echo "test-frontend: translation catalogues"
node scripts/check-catalogues.mjs locales

echo "test-frontend: type check"
node node_modules/typescript/bin/tsc --noEmit -p .

echo "test-frontend: lint"
node node_modules/eslint/bin/eslint.js --max-warnings 0 .

echo "test-frontend: unit tests"
node node_modules/vitest/vitest.mjs run --reporter=default

echo "test-frontend: layout in headless Chromium"
dist="$build/frontend/dist"
if [ ! -f "$dist/index.html" ]; then
  echo "test-frontend: $dist/index.html is missing; build first" >&2
  exit 1
fi
node tests/browser/layout-screenshot.mjs "$dist" "$build/frontend/layout.png"

echo "test-frontend: live views in headless Chromium against the stand-in core"
core="$build/bin/zelto-mihomo"
if [ ! -x "$core" ]; then
  echo "test-frontend: $core is missing; build first" >&2
  exit 1
fi
node tests/browser/live-views.mjs "$dist" "$core" "$build/frontend"

echo "test-frontend: live views through the program's headless shell against the stand-in core"
node tests/browser/program-live.mjs "$build/bin/tolvanevpn" "$core" "$build/frontend"

echo "test-frontend: RealDesktop: the page of the program run as the unprivileged test user, its core and desktop proxy settings"
node tests/browser/real-desktop-user.mjs "$build/bin/tolvanevpn" "$build/frontend"

echo "test-frontend: back-end events and the service prompts through the program's headless shell, the stand-in service and installer"
node tests/browser/program-events.mjs "$build/bin/tolvanevpn" "$build/frontend"

echo "test-frontend: the page's update check through the program's headless shell against a loopback endpoint"
node tests/browser/program-updater.mjs "$build/bin/tolvanevpn"

echo "test-frontend: the main window's theme script and first show through the program's headless shell"
node tests/browser/main-window-theme.mjs "$build/bin/tolvanevpn"

echo "test-frontend: proxies and connections pages in headless Chromium against the stand-in core"
node tests/browser/core-pages.mjs "$dist" "$core" "$build/frontend"

echo "test-frontend: profiles page and editors in headless Chromium"
node tests/browser/profiles-page.mjs "$dist" "$core" "$build/frontend"

echo "test-frontend: profiles page against the program's own profile commands"
node tests/browser/profiles-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

echo "test-frontend: profile editors and visual editors against the program's own file commands"
node tests/browser/profiles-editors-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

echo "test-frontend: proxies page against the program's mode switch, proxy view and delay probe"
node tests/browser/proxies-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

echo "test-frontend: proxies, connections, rules and logs pages against the program and its stand-in core"
node tests/browser/core-pages-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

echo "test-frontend: settings page and its dialogs in headless Chromium"
node tests/browser/settings-page.mjs "$dist" "$core" "$build/frontend"

echo "test-frontend: settings page against the program's own settings commands"
node tests/browser/settings-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

echo "test-frontend: unlock page against the program's unlock checks through the stand-in core"
node tests/browser/unlock-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

echo "test-frontend: backup dialogs against the program's backups, locally and on a loopback WebDAV server"
node tests/browser/backup-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

echo "test-frontend: application dialogs against the program's settings, icons and updater"
node tests/browser/app-dialogs-program.mjs "$build/bin/tolvanevpn" "$build/frontend"

echo "test-frontend: account section in headless Chromium against the stand-in web API"
web_api="$build/bin/tolvane-web-api"
if [ ! -x "$web_api" ]; then
  echo "test-frontend: $web_api is missing; build first" >&2
  exit 1
fi
node tests/browser/account-pages.mjs "$dist" "$core" "$web_api" "$build/frontend"

echo "test-frontend: account section against the program's profile, settings and system-proxy commands and the stand-in web API"
node tests/browser/account-program.mjs "$build/bin/tolvanevpn" "$web_api" "$build/frontend"

echo "test-frontend: plans, cart, orders and the fault repair against the program and the stand-in web API"
node tests/browser/shop-program.mjs "$build/bin/tolvanevpn" "$web_api" "$build/frontend"

echo "test-frontend: the home page against the program, the stand-in web API and the update endpoint"
node tests/browser/home-program.mjs "$build/bin/tolvanevpn" "$web_api" "$build/frontend"

echo "test-frontend: Newcomer: make run's start script in a fresh home, the stand-in web API and the page across a restart and quit"
node tests/browser/newcomer.mjs "$root" "$build" "$build/frontend"
