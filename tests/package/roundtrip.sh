#!/bin/bash
# tests/package/roundtrip.sh DEB CLOCKSHIM
#
# The Debian package on this machine, from install to purge, as an
# administrator and a user meet it: `apt-get install ./DEB`; the files where
# they belong, the override, the capability, the group, the conffile and the
# units; then the installed program run unattended as an unprivileged account
# under the clock shim against a loopback page, with settings from /etc and a
# user's file over them; the save button of the installed window, which
# writes the user's file only; finally `dpkg --purge`, after which nothing of
# the package is left.
#
# What must stay true: the capability that postinst gives the helper is
# removed at once, before anything of the package runs; the helper and any
# file holding a capability are never run; the program runs without any
# capability, and with the clock shim, which the run checks it caught the
# step with; the package is purged whatever happens. Needs root (CI); an
# adjust package installed before the test is left alone, and the test fails.
set -euo pipefail
deb=$(realpath "$1")
shim_built=$(realpath "$2")

helper=/usr/libexec/adjust/adjust-settime
conffile=/etc/adjust/adjust.dat
app_id=io.github.adjusttool.adjust
nobody=65534

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root to install the package"
installed_now() { dpkg-query -W -f='${Status}' adjust 2>/dev/null | grep -q "ok installed"; }
if installed_now; then
    fail "a package adjust is installed already; this test purges what it installs, so remove that one first"
fi

work=$(mktemp -d)
pids=()
installed=""
# The group stays after a purge, as system groups do; the test removes it
# again when it made it.
group_before=$(getent group timeadj || true)
cleanup() {
    local status=$?
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for link in "$work"/helper-link-*; do
        if [ -e "$link" ]; then setcap -r "$link" 2>/dev/null || true; fi
    done
    if [ -n "$installed" ]; then
        if [ -e "$helper" ]; then setcap -r "$helper" 2>/dev/null || true; fi
        dpkg --purge adjust >/dev/null 2>&1 || echo "cleanup: dpkg --purge adjust failed" >&2
    fi
    if [ -z "$group_before" ] && getent group timeadj >/dev/null; then
        groupdel timeadj || echo "cleanup: groupdel timeadj failed" >&2
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

echo "== install"
installed=yes
apt_log="$work/apt.log"
# The capabilities of every file of the package, read (never run) right after
# the install; then the helper's is removed before anything else happens.
if ! DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q "$deb" \
    >"$apt_log" 2>&1; then
    if [ -e "$helper" ]; then setcap -r "$helper"; fi
    cat "$apt_log"
    fail "apt-get install"
fi
package_files() { dpkg -L adjust | while IFS= read -r f; do if [ -f "$f" ]; then echo "$f"; fi; done; }
caps=$(package_files | xargs -r getcap)
setcap -r "$helper"
[ -z "$(getcap "$helper")" ] || fail "the helper's capability could not be removed"
echo "capabilities after install: $caps (removed from the helper)"

echo "== files"
for f in /usr/bin/adjust "$helper" "$conffile" \
    /usr/share/applications/$app_id.desktop /usr/share/metainfo/$app_id.metainfo.xml \
    /usr/share/icons/hicolor/scalable/apps/$app_id.svg \
    /usr/share/icons/hicolor/48x48/apps/$app_id.png /usr/share/man/man1/adjust.1.gz \
    /usr/lib/systemd/user/adjust.service /usr/lib/systemd/user/adjust.timer \
    /lib/systemd/system/adjust.service /lib/systemd/system/adjust.timer \
    /usr/share/doc/adjust/copyright; do
    [ -f "$f" ] || fail "missing $f"
done
# dh_compress compresses a document longer than 4 kB, as Debian's policy asks.
[ -f /usr/share/doc/adjust/README.Debian ] || [ -f /usr/share/doc/adjust/README.Debian.gz ] ||
    fail "missing /usr/share/doc/adjust/README.Debian"
tls_module=$(dpkg -L adjust | grep '/adjust/adjust-tls\.so$' || true)
[ "$tls_module" = "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/adjust/adjust-tls.so" ] ||
    fail "the TLS module is not in the program's library folder: [$tls_module]"
# No polkit rule: one that grants set-time grants what systemd's set-time
# implies too.
for f in /usr/bin/adjust-settime /usr/bin/adjust.dat /usr/share/polkit-1/rules.d/50-adjust-settime.rules; do
    [ ! -e "$f" ] || fail "$f should not exist"
done
grep -qx "Exec=/usr/bin/adjust" /usr/share/applications/$app_id.desktop || fail "desktop Exec"
grep -qx "ExecStart=/usr/bin/adjust -s" /usr/lib/systemd/user/adjust.service || fail "user unit"
grep -qx "ExecStart=/usr/bin/adjust -s" /lib/systemd/system/adjust.service || fail "system unit"
# Installed, not enabled, in either manager.
enabled=$(find /etc/systemd -name 'adjust.*' 2>/dev/null || true)
[ -z "$enabled" ] || fail "enabled: $enabled"
verify=$(systemd-analyze verify --man=no /lib/systemd/system/adjust.service \
    /lib/systemd/system/adjust.timer 2>&1) || fail "system units: $verify"
if echo "$verify" | grep -v network-online | grep -q .; then fail "system units: $verify"; fi

echo "== privilege"
override=$(dpkg-statoverride --list "$helper")
[ "$override" = "root timeadj 750 $helper" ] || fail "override: [$override]"
[ "$(stat -c %U:%G:%a "$helper")" = root:timeadj:750 ] || fail "helper $(stat -c %U:%G:%a "$helper")"
[ "$caps" = "$helper cap_sys_time=ep" ] || fail "capabilities after install: [$caps]"
group=$(getent group timeadj) || fail "no group timeadj"
gid=$(echo "$group" | cut -d: -f3)
[ "$gid" -lt 1000 ] || fail "timeadj is no system group: $group"
[ -z "$(echo "$group" | cut -d: -f4)" ] || fail "timeadj has members: $group"

echo "== conffile"
dpkg-query -W -f='${Conffiles}\n' adjust | grep -q "^ $conffile " || fail "$conffile is no conffile"
for line in type=lan source=date samples=8 url=https://www.nict.go.jp/; do
    tr -d '\r' <"$conffile" | grep -qx "$line" || fail "$conffile lacks $line"
done

echo "== an unattended run as an unprivileged user"
chmod 755 "$work"
install -m 755 "$shim_built" "$work/clockshim.so"
# A loopback proxy that answers every request with a time page of the local
# time, and notes the request line.
python3 "$(dirname "$0")/../support/timepage.py" "$work/port" "$work/requests" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

# The administrator's defaults: the loopback proxy, a url of their own and a
# correction of 40 s; the user's file overrides the correction with 20 s.
printf '[setup]\r\ntype=lan\r\nproxy=on\r\nhost=127.0.0.1\r\nport=%s\r\nurl=http://etc.test/time.pl\r\nsource=page\r\nadjust=40\r\n' \
    "$port" >"$conffile"
cp "$conffile" "$work/conffile.before"
mkdir -p "$work/home/.config/adjust" "$work/runtime" "$work/runtime2" "$work/home2" "$work/log"
printf '[setup]\r\nadjust=20\r\n' >"$work/home/.config/adjust/adjust.dat"
chown -R "$nobody:$nobody" "$work/home" "$work/home2" "$work/runtime" "$work/runtime2" "$work/log"
chmod 700 "$work/runtime" "$work/runtime2"
as_nobody=(setpriv "--reuid=$nobody" "--regid=$nobody" --clear-groups --inh-caps=-all
    --bounding-set=-all -- env -i PATH=/usr/bin:/bin LANG=C.UTF-8
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/adjust-package-test/bus)
"${as_nobody[@]}" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen \
    LD_PRELOAD="$work/clockshim.so" ADJUST_TEST_CLOCK_LOG="$work/log/clock.log" \
    ADJUST_TEST_CLOCK_RESULT=ok timeout 60 /usr/bin/adjust -s >"$work/run.out" 2>"$work/run.err" ||
    fail "the run ended with $?: $(cat "$work/run.out" "$work/run.err")"
cat "$work/run.out"
transcript() { cat "$work/run.out" "$work/run.err" "$work/log/clock.log" "$work/requests" 2>/dev/null; }
grep -qx "GET http://etc.test/time.pl HTTP/1.0" "$work/requests" ||
    fail "the proxy, port and url of /etc were not used: $(transcript)"
grep -Eqx "(19|20|21) 秒のずれがあります" "$work/run.out" ||
    fail "the user's correction (20 s, over 40 s in /etc) was not used: $(transcript)"
grep -qx "時刻を合わせました" "$work/run.out" || fail "no step: $(transcript)"
delta=$(sed -n 's/.* delta=\(-\{0,1\}[0-9]*\) .*/\1/p' "$work/log/clock.log" 2>/dev/null | head -1)
if [ -z "$delta" ] || [ "$delta" -lt 19 ] || [ "$delta" -gt 21 ]; then
    fail "the shim caught no step of 20 s: $(transcript)"
fi
cmp -s "$conffile" "$work/conffile.before" || fail "the run changed $conffile"

echo "== as the system timer runs it: the administrator's settings only"
# The environment of the system unit (its runtime folder made here, for the
# user the unit's DynamicUser= would be), with HOME=/ as systemd gives such
# a user: no user's file is read, and nothing needs to be written.
mkdir -p "$work/run/adjust"
chown "$nobody:$nobody" "$work/run/adjust"
chmod 700 "$work/run/adjust"
mapfile -t unit_env < <(sed -n 's/^Environment=//p' /lib/systemd/system/adjust.service |
    tr ' ' '\n' | sed "s#%t#$work/run#")
"${as_nobody[@]}" HOME=/ "${unit_env[@]}" LD_PRELOAD="$work/clockshim.so" \
    ADJUST_TEST_CLOCK_LOG="$work/log/unit.log" ADJUST_TEST_CLOCK_RESULT=ok \
    timeout 60 /usr/bin/adjust -s >"$work/unit.out" 2>"$work/unit.err" ||
    fail "the run ended with $?: $(cat "$work/unit.out" "$work/unit.err")"
grep -Eqx "(39|40|41) 秒のずれがあります" "$work/unit.out" ||
    fail "not the correction of /etc (40 s): $(cat "$work/unit.out" "$work/unit.err")"
grep -qx "時刻を合わせました" "$work/unit.out" || fail "no step: $(cat "$work/unit.out")"
[ -s "$work/log/unit.log" ] || fail "the shim caught no step"
if [ -s "$work/unit.err" ]; then
    echo "standard error of the run (not a failure):"
    cat "$work/unit.err"
fi

echo "== an https fetch through the TLS module the package installed"
# The package's own default is an https:// url: its first fetch loads the
# module from the library folder. A loopback origin with the tests' authority,
# which the run trusts through SSL_CERT_FILE; the user's file points at it.
sh "$(dirname "$0")/../support/make-test-certs.sh" "$work/certs"
chmod -R a+rX "$work/certs"
TLS_CERT="$work/certs/good.pem" TLS_KEY="$work/certs/good.key" \
    python3 "$(dirname "$0")/../support/timepage.py" "$work/tlsport" "$work/tlsrequests" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/tlsport" ] && break; sleep 0.1; done
mkdir -p "$work/home3/.config/adjust" "$work/runtime3"
printf '[setup]\r\nproxy=off\r\nurl=https://127.0.0.1:%s/time.pl\r\nsource=page\r\nadjust=20\r\n' \
    "$(cat "$work/tlsport")" >"$work/home3/.config/adjust/adjust.dat"
chown -R "$nobody:$nobody" "$work/home3" "$work/runtime3"
chmod 700 "$work/runtime3"
"${as_nobody[@]}" HOME="$work/home3" XDG_RUNTIME_DIR="$work/runtime3" QT_QPA_PLATFORM=offscreen \
    SSL_CERT_FILE="$work/certs/ca.pem" LD_PRELOAD="$work/clockshim.so" \
    ADJUST_TEST_CLOCK_LOG="$work/log/tls.log" ADJUST_TEST_CLOCK_RESULT=ok \
    timeout 60 /usr/bin/adjust -s >"$work/tls.out" 2>"$work/tls.err" ||
    fail "the run ended with $?: $(cat "$work/tls.out" "$work/tls.err")"
grep -qx "GET /time.pl HTTP/1.0" "$work/tlsrequests" ||
    fail "no request reached the https origin: $(cat "$work/tls.out" "$work/tls.err")"
grep -Eqx "(19|20|21) 秒のずれがあります" "$work/tls.out" ||
    fail "the page's time was not read over TLS: $(cat "$work/tls.out" "$work/tls.err")"
grep -qx "時刻を合わせました" "$work/tls.out" || fail "no step: $(cat "$work/tls.out" "$work/tls.err")"

echo "== the save button writes the user's file only"
for tool in Xvfb xdotool; do command -v "$tool" >/dev/null || fail "$tool is needed"; done
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 -u "$displayfd" display_number
touch "$work/before-save"
"${as_nobody[@]}" HOME="$work/home2" XDG_RUNTIME_DIR="$work/runtime2" QT_QPA_PLATFORM=xcb \
    DISPLAY=":$display_number" LD_PRELOAD="$work/clockshim.so" \
    ADJUST_TEST_CLOCK_LOG="$work/log/clock2.log" /usr/bin/adjust >"$work/window.log" 2>&1 &
pids+=($!)
window=$(DISPLAY=":$display_number" xdotool search --sync --onlyvisible --name '^時刻調整$' | head -1)
[ -n "$window" ] || fail "no window: $(cat "$work/window.log")"
# The save button: 16,144 249x25 inside the window's client area.
DISPLAY=":$display_number" xdotool mousemove --window "$window" 140 156 click 1
saved="$work/home2/.config/adjust/adjust.dat"
for _ in $(seq 50); do [ -s "$saved" ] && break; sleep 0.1; done
expected=$(printf '\r\n[setup]\r\ntype=lan\r\nproxy=on\r\nhost=127.0.0.1\r\nport=%s\r\nadjust=40\r\n' "$port")
[ "$(cat "$saved")" = "$expected" ] || fail "the user's file: $(od -c "$saved" | head)"
for folder in "$work/home2/.config" "$work/home2/.config/adjust"; do
    [ "$(stat -c %u:%a "$folder")" = "$nobody:700" ] || fail "$folder: $(stat -c %u:%a "$folder")"
done
cmp -s "$conffile" "$work/conffile.before" || fail "the save changed $conffile"
written=$(find /etc /usr /lib /var -xdev -newer "$work/before-save" -name '*adjust*' 2>/dev/null || true)
[ -z "$written" ] || fail "the save wrote elsewhere too: $written"
echo "saved: $saved"
# The window and the display end here, before their files go.
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()

echo "== an upgrade and a purge take the capability from every name of the helper"
# A hard link that root made to the helper shares its file, capability and
# all. The reinstall (prerm upgrade) must take it away before the file is
# replaced; postinst then gives the new file its own, which is removed at
# once as after the install. The capability is put back for it here, on the
# installed helper; neither file is ever run.
ln "$helper" "$work/helper-link-upgrade"
setcap cap_sys_time+ep "$helper"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$work/upgrade.log" 2>&1 ||
    { setcap -r "$helper" 2>/dev/null || true; fail "dpkg -i (again): $(cat "$work/upgrade.log")"; }
upgraded_caps=$(getcap "$helper")
setcap -r "$helper"
[ -z "$(getcap "$work/helper-link-upgrade")" ] ||
    fail "a hard link kept the capability through an upgrade: $(getcap "$work/helper-link-upgrade")"
[ "$upgraded_caps" = "$helper cap_sys_time=ep" ] || fail "after the upgrade: [$upgraded_caps]"
# The same on purge (prerm remove): the capability is put back for it here,
# on the installed helper that nothing runs.
ln "$helper" "$work/helper-link-purge"
setcap cap_sys_time+ep "$helper"

echo "== purge"
files=$(package_files)
dpkg --purge adjust >"$work/purge.log" 2>&1 || fail "dpkg --purge: $(cat "$work/purge.log")"
installed=""
[ -z "$(getcap "$work/helper-link-purge")" ] ||
    fail "a hard link kept the capability through the purge: $(getcap "$work/helper-link-purge")"
left=$(for f in $files /etc/adjust /usr/libexec/adjust /usr/share/doc/adjust; do
    if [ -e "$f" ]; then echo "$f"; fi
done)
[ -z "$left" ] || fail "left after purge: $left"
[ -z "$(dpkg-statoverride --list "$helper" || true)" ] || fail "the override is left"
getent group timeadj >/dev/null || fail "the group went with the purge"
! installed_now || fail "still installed"
echo "PASS: installed, checked, run as a user with /etc and user settings, saved, purged"
