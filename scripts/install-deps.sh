#!/usr/bin/env bash
# Installs every Debian and npm package the build and the tests need. Safe to run again:
# it asks apt only for what is missing and runs npm only when the lock file changed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

mapfile -t wanted < <(cat "$here"/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Debian's nodejs comes without npm; a machine whose node already carries npm needs no npm package.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The unprivileged user the tests run the program as (scripts/as-test-user.sh): a system account
# with no login shell and a home of its own, in no group but its own.
test_user=${TOLVANE_TEST_USER:-tolvane-tester}
if ! getent passwd "$test_user" >/dev/null; then
  echo "install-deps: adding the test user $test_user"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO useradd --system --user-group --create-home --home-dir "/var/lib/$test_user" \
    --shell /usr/sbin/nologin --comment "TolvaneVPN test user" "$test_user"
fi

# npm packages: one lock file per folder that has one; re-run only when the lock changes.
for lock in "$root"/frontend/package-lock.json "$root"/bench/package-lock.json "$root"/tests/e2e/package-lock.json; do
  [ -f "$lock" ] || continue
  dir=$(dirname "$lock")
  stamp="$dir/node_modules/.install-stamp"
  sum=$(sha256sum "$lock" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
    echo "install-deps: npm ci in ${dir#$root/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$sum" > "$stamp"
  fi
done
