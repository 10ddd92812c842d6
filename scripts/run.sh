#!/usr/bin/env bash
# Starts the program from a build folder with its default home, against the stand-in peers.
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
exec "$build/bin/tolvanevpn"
