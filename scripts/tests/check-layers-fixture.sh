#!/usr/bin/env bash
# The layer check on its fixture tree must fail, and name exactly the fixture's faults: two upward includes
# (one indented), a platform folder reaching into the program, and a file in no folder of the map. The allowed
# includes beside them (same folder, a lower layer, a system header, a header without a folder) pass.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(bash "$here/../check-layers.sh" "$here/layers-fixture")
rc=$?
if [ "$rc" -ne 1 ]; then
  echo "check-layers-fixture: the check ended with $rc on its fixture, not 1" >&2
  exit 1
fi
if ! diff -u "$here/layers-fixture.expected" <(printf '%s\n' "$out"); then
  echo "check-layers-fixture: the report differs from layers-fixture.expected" >&2
  exit 1
fi
echo "check-layers-fixture: the fixture's four faults are reported"
