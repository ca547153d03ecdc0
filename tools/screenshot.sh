#!/bin/bash
# Takes the README's screenshot from the program itself, so that it shows the
# window as the program draws it today: the built program under Xvfb, through
# a loopback "proxy" that serves a time page with this computer's own time,
# after one press of スタート. The gap is 0 s, so the program never tries to
# set the clock; it runs without the right to (as nobody when this script runs
# as root) and, when the test build has it, with the clock shim preloaded.
#
#   tools/screenshot.sh [BUILD_DIR [OUT]]      (defaults: build docs/screenshot.png)
#
# Needs Xvfb, xdotool, ImageMagick's import and python3 (tools/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
out="$(realpath -m "${2:-docs/screenshot.png}")"
program="$build/app/adjust"
shim="$build/tests/support/clockshim.so"
[ -x "$program" ] || { echo "no program at $program (make tool)" >&2; exit 2; }
for tool in Xvfb xdotool import python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (tools/install-deps.sh)" >&2; exit 2; }
done

# shellcheck source=x11-session.sh
. tools/x11-session.sh
x11_session "$program"
fail() { echo "screenshot: $*" >&2; [ -f "$work/out.log" ] && cat "$work/out.log" >&2; exit 1; }

preload=()
if [ -f "$shim" ]; then
    cp "$shim" "$work/clockshim.so"
    chmod 644 "$work/clockshim.so"
    # A sanitized build's runtime must come first among the preloads.
    asan="$(ldd "$program" | awk '/libasan/ { print $3 }')"
    preload=("LD_PRELOAD=${asan:+$asan:}$work/clockshim.so" "ADJUST_TEST_CLOCK_LOG=$work/clock.log")
fi

# The time page, with this computer's own time.
python3 tests/support/timepage.py "$work/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || fail "the time page did not start"
port="$(cat "$work/port")"
printf '\r\n[setup]\r\ntype=lan\r\nproxy=on\r\nhost=127.0.0.1\r\nport=%s\r\nadjust=0\r\n' "$port" \
    >"$work/adjust.dat"
[ "$(id -u)" -ne 0 ] || chown 65534:65534 "$work/adjust.dat"

env XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home" QT_QPA_PLATFORM=xcb LANG=C.UTF-8 \
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/adjust-screenshot/system_bus_socket \
    "${preload[@]}" "${run_as[@]}" "$work/adjust" >"$work/out.log" 2>&1 &
pids+=($!)

window="$(timeout 30 xdotool search --sync --onlyvisible --name '^時刻調整$' | head -1)" ||
    fail "no window"
# スタート (16,8 249x25), then the pointer out of the way of hover effects.
xdotool mousemove --window "$window" 140 20 click 1
xdotool mousemove 799 599
for _ in $(seq 100); do
    grep -qE '秒のずれがあります|２秒以内の誤差|１分以上違う|時刻を合わせ' "$work/out.log" && break
    sleep 0.1
done
grep -q '２秒以内の誤差なので自動調整しません' "$work/out.log" || fail "the fetch did not end within 2 s"
sleep 0.5
[ ! -s "$work/clock.log" ] || fail "the program called a clock setter: $(cat "$work/clock.log")"
import -window "$window" "$work/shot.png"
mv "$work/shot.png" "$out"
echo "screenshot: $out ($(identify -format '%wx%h' "$out"))"
