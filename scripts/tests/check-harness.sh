#!/bin/bash
# Checks what scripts/run-test promises a test: private folders, and with
# --dbus a private session bus, with --xvfb (or --own-xvfb) a display with a
# tray host.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

for var in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR TMPDIR; do
    dir="${!var}"
    [[ -d "$dir" && -w "$dir" ]] || fail "$var ($dir) is not a writable folder"
    [[ "$dir" == "$VANTOR_TEST_HOME"* || "$var" == XDG_RUNTIME_DIR ]] || fail "$var is outside the test's folder"
done
[[ "$(stat -c %a "$XDG_RUNTIME_DIR")" == 700 ]] || fail "runtime folder is not private"

for want in "$@"; do
    case "$want" in
        dbus)
            [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] || fail "no session bus"
            dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.ListNames >/dev/null || fail "session bus does not answer"
            ;;
        xvfb)
            [[ -n "${DISPLAY:-}" ]] || fail "no display"
            xdpyinfo >/dev/null || fail "display $DISPLAY does not answer"
            # The search walks every window; on the run's shared display another
            # test's window may go during the walk, which fails that one search.
            found=0
            for _ in 1 2 3 4 5; do
                if xdotool search --onlyvisible --class trayer >/dev/null 2>&1; then
                    found=1
                    break
                fi
            done
            ((found)) || fail "no tray host on $DISPLAY"
            ;;
    esac
done
echo "harness ok: $*"
