#!/bin/bash
# The real program in a real X server behind real squid that asks for a Basic
# login: スタート brings the login dialog, the user name and password typed
# there fetch the page, and "キーリングに保存する" keeps them in a real keyring
# (gnome-keyring on a private session bus), read back with secret-tool.
# Everything runs as nobody when root; the page's time equals the local
# clock, so nothing is stepped, and the clock shim catches any attempt.
set -euo pipefail
program="$1"
shim="$2"
timepage="$(dirname "$0")/../support/timepage.py"

for tool in Xvfb xdotool squid dbus-daemon gnome-keyring-daemon secret-tool python3 openssl; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done

# shellcheck source=../../tools/x11-session.sh
. "$(dirname "$0")/../../tools/x11-session.sh"
x11_session "$program"
cp "$shim" "$work/clockshim.so"
chmod 644 "$work/clockshim.so"
# A sanitized program needs its sanitizer runtime first in the preload list.
asan="$(ldd "$program" | awk '/libasan/ { print $3 }')"
# Runs as the program's user, in the session; always in a subshell (started
# with & or inside $(...)), which it becomes, so that its pid is the one to end.
as_user() { exec env -i PATH=/usr/bin:/bin:/usr/sbin HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
    LANG=C.UTF-8 DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus" "${run_as[@]}" "$@"; }
fail() { echo "FAIL: $*"; echo "--- program"; cat "$work/out.log" 2>/dev/null || true; exit 1; }
password='Typed-in-the-dialog-34'

# The origin, a private bus with an unlocked keyring, and squid with a login.
python3 "$timepage" "$work/origin-port" &
pids+=($!)
cat >"$work/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:path=$work/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
as_user dbus-daemon --config-file="$work/bus.conf" --nofork &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.05; done
printf keyring-pw >"$work/unlock"
chmod 644 "$work/unlock"
as_user sh -c "exec gnome-keyring-daemon --foreground --unlock --components=secrets < '$work/unlock'" \
    >"$work/keyring.log" 2>&1 &
pids+=($!)
mkdir -p "$work/squid"
echo "alice:$(printf %s "$password" | openssl passwd -1 -stdin)" >"$work/squid/passwd"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat >"$work/squid/squid.conf" <<CONF
http_port 127.0.0.1:$port
pinger_enable off
dns_nameservers 127.0.0.1
visible_hostname localhost
cache deny all
cache_mem 8 MB
pid_filename $work/squid/squid.pid
cache_log $work/squid/cache.log
access_log none
cache_store_log none
coredump_dir $work/squid
netdb_filename none
shutdown_lifetime 0 seconds
auth_param basic program /usr/lib/squid/basic_ncsa_auth $work/squid/passwd
auth_param basic children 2
auth_param basic realm adjust test
acl authed proxy_auth REQUIRED
http_access allow authed
http_access deny all
CONF
[ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$work/squid"
as_user squid -N -n "adjustx11$port" -f "$work/squid/squid.conf" >"$work/squid/out.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$work/origin-port" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done
[ -s "$work/origin-port" ] || fail "no origin"
printf '[setup]\r\ntype=lan\r\nproxy=on\r\nhost=127.0.0.1\r\nport=%s\r\nurl=http://127.0.0.1:%s/cgi-bin/JST.pl\r\n' \
    "$port" "$(cat "$work/origin-port")" >"$work/adjust.dat"

env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" DISPLAY="$DISPLAY" \
    LANG=C.UTF-8 QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus" \
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/adjust-x11/system_bus_socket \
    LD_PRELOAD="${asan:+$asan:}$work/clockshim.so" ADJUST_TEST_CLOCK_LOG="$work/clock.log" \
    "${run_as[@]}" "$work/adjust" >"$work/out.log" 2>&1 &
program_pid=$!
pids+=($program_pid)

window="$(timeout 30 xdotool search --sync --onlyvisible --name '^時刻調整$' | head -1)" ||
    fail "no window"
xdotool mousemove --window "$window" 140 20 click 1
dialog="$(timeout 30 xdotool search --sync --onlyvisible --name '^プロキシへのログイン$' | head -1)" ||
    fail "no login dialog after スタート"
# The user name has the focus; then the password, the keep box, and Return
# for OK.
xdotool windowfocus --sync "$dialog"
xdotool type --delay 20 alice
xdotool key Tab
xdotool type --delay 20 "$password"
xdotool key Tab space Return
for _ in $(seq 200); do
    grep -q '２秒以内の誤差なので自動調整しません' "$work/out.log" && break
    sleep 0.1
done
grep -q 'プロキシにログインして、もう一度取得します (Basic)' "$work/out.log" || fail "no login line"
grep -q '２秒以内の誤差なので自動調整しません' "$work/out.log" || fail "the page was not read after the login"
kept="$(as_user secret-tool lookup application adjust proxy "127.0.0.1:$port" user alice)" ||
    fail "nothing kept in the keyring"
[ "$kept" = "$password" ] || fail "the keyring holds another password"
# Nowhere else: not on the program's command line, in its environment, its
# outputs, its settings file.
for place in "/proc/$program_pid/cmdline" "/proc/$program_pid/environ" "$work/out.log" "$work/adjust.dat"; do
    if grep -qaF "$password" "$place"; then fail "the password is in $place"; fi
done
[ ! -s "$work/clock.log" ] || fail "the clock was asked to change: $(cat "$work/clock.log")"
echo "PASS: the dialog came, the typed login fetched the page and was kept in the keyring"
