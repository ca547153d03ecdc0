#!/bin/bash
# The real program in a real X server: the window appears with its caption, and
# a click on the save button writes the settings file beside the program.
# Runs the program without the right to set the clock (as nobody when root).
set -euo pipefail
program="$1"

for tool in Xvfb xdotool; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done

# shellcheck source=../../tools/x11-session.sh
. "$(dirname "$0")/../../tools/x11-session.sh"
x11_session "$program"

env XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home" QT_QPA_PLATFORM=xcb \
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/adjust-x11/system_bus_socket \
    "${run_as[@]}" "$work/adjust" >"$work/out.log" 2>&1 &
pids+=($!)

window="$(xdotool search --sync --onlyvisible --name '^時刻調整$' | head -1)"
[ -n "$window" ] || { echo "FAIL: no window"; cat "$work/out.log"; exit 1; }
name="$(xdotool getwindowname "$window")"
[ "$name" = "時刻調整" ] || { echo "FAIL: caption [$name]"; exit 1; }

[ ! -e "$work/adjust.dat" ] || { echo "FAIL: settings written before saving"; exit 1; }
# The save button: 16,144 249x25 inside the window's client area.
xdotool mousemove --window "$window" 140 156 click 1
for _ in $(seq 50); do
    [ -s "$work/adjust.dat" ] && break
    sleep 0.1
done
expected=$'\r\n[setup]\r\ntype=dialup\r\nproxy=off\r\nhost=\r\nport=8080\r\nadjust=0\r\n'
actual="$(cat "$work/adjust.dat"; echo x)"
actual="${actual%x}"
if [ "$actual" != "$expected" ]; then
    echo "FAIL: settings file differs"
    od -c "$work/adjust.dat" | head -20
    exit 1
fi
echo "PASS: window shown as 時刻調整, save wrote the expected bytes"
