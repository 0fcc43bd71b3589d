#!/bin/bash
# Checks that a program carries no test code: no symbol of the scripted DNS-SD world
# and not the environment variable that would select it. The program's test build,
# given second, must carry them, so that the check is seen to find them.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
program="$1"
test_build="$2"

carries() {
    local symbols texts
    symbols=$(nm -C "$1" | grep -ci 'zeldnssd::scripted' || true)
    texts=$(strings "$1" | grep -c 'ZELDNSSD_SCRIPTED' || true)
    ((symbols > 0 || texts > 0))
}
carries "$test_build" || fail "the test build $test_build has no scripted world: the check finds nothing"
if carries "$program"; then
    nm -C "$program" | grep -i -m 5 'zeldnssd::scripted' >&2 || true
    fail "$program carries the scripted DNS-SD world"
fi
echo "no test code in $program"
