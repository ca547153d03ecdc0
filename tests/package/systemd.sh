#!/bin/bash
# tests/package/systemd.sh DEB CLOCKSHIM [CACHE]
#
# The Debian package under a real systemd as PID 1: a Debian 12 root made by
# debootstrap (from the mirror that apt on this machine uses, kept in CACHE,
# by default build/package-container, for the later runs of the same build),
# booted with systemd-nspawn on a private network, the package installed in
# it. Checks what only a booted system shows: a first install enables and
# starts nothing; polkitd, with the package in place, grants the group
# nothing (the group's only right is the bounded helper); the system service,
# started by hand, reads /etc/adjust/adjust.dat, reaches a time page served
# on the container's loopback, logs to the journal and ends by itself with
# the status of its outcome (and names no transient user when it cannot set
# the clock); the system timer runs it; a lingering user's user timer runs;
# an upgrade keeps the enabled timer active; removal stops it and leaves the
# system running, not degraded; purge leaves nothing of the package, the
# timer's stamp included.
#
# What must stay true: nothing here holds CAP_SYS_TIME. The script drops it
# from its own bounding set before anything else (so debootstrap, the chroot
# and the container cannot gain it), the container is started without it as
# well, and its PID 1's bounding set is read and must lack it before
# anything runs inside; the services run with the clock shim preloaded
# through drop-ins. Nothing is installed on this machine, and the container
# reaches no network but its own loopback. Needs root (CI); fails, never
# skips, where a container cannot be booted.
set -euo pipefail

readonly cap_sys_time=25
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
lacks_clock_right() { # the CapBnd line of /proc/PID/status, and its CapEff
    local bnd eff
    bnd=$(sed -n 's/^CapBnd:\s*//p' "/proc/$1/status")
    eff=$(sed -n 's/^CapEff:\s*//p' "/proc/$1/status")
    [ -n "$bnd" ] && [ -n "$eff" ] &&
        [ $((0x$bnd >> cap_sys_time & 1)) -eq 0 ] && [ $((0x$eff >> cap_sys_time & 1)) -eq 0 ]
}
[ "$(id -u)" -eq 0 ] || fail "needs root to boot a container"
if ! lacks_clock_right $$; then
    command -v setpriv >/dev/null || fail "setpriv (util-linux) is needed"
    exec setpriv --bounding-set=-sys_time --inh-caps=-sys_time -- "$0" "$@"
fi
lacks_clock_right $$ || fail "could not drop CAP_SYS_TIME from this script"

[ $# -ge 2 ] || fail "usage: $0 DEB CLOCKSHIM [CACHE]"
deb=$(realpath "$1")
shim=$(realpath "$2")
cache=$(realpath -m "${3:-build/package-container}")
here=$(cd "$(dirname "$0")" && pwd)
for tool in debootstrap systemd-nspawn nsenter dpkg-deb; do
    command -v "$tool" >/dev/null ||
        fail "$tool is needed (tools/install-deps.sh: debootstrap, systemd-container)"
done

# The Debian 12 mirror that apt here uses: the first deb822 stanza or
# one-line entry for bookworm.
mirror=$(
    {
        awk 'BEGIN { RS = "" } /(^|\n)Types:[^\n]*deb( |\n|$)/ && /(^|\n)Suites:[^\n]*bookworm( |\n|$)/ {
                 if (match($0, /(^|\n)URIs:[ \t]*[^ \t\n]+/)) {
                     s = substr($0, RSTART, RLENGTH); sub(/.*URIs:[ \t]*/, "", s); print s
                 }
             }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
        sed -nE 's/^deb[ \t]+(\[[^]]*\][ \t]+)?([^ \t]+)[ \t]+bookworm([ \t].*)?$/\2/p' \
            /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
    } | head -1
)
[ -n "$mirror" ] || fail "no Debian 12 (bookworm) mirror in /etc/apt/sources.list*"

# The base root: what the booted system needs, and what the package needs,
# installed beforehand (the container has no network). Made again when the
# package's dependencies change.
base="$cache/base"
packages="systemd,systemd-sysv,dbus,polkitd,libpam-systemd,python3,ca-certificates,libcap2-bin,adduser"
# An administrator's apt-get install takes the recommended packages too.
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
[ -z "$recommends" ] || depends="$depends, $recommends"
want="mirror=$mirror packages=$packages depends=$depends"
if [ ! -f "$cache/base.ready" ] || [ "$(cat "$cache/base.ready")" != "$want" ]; then
    echo "== debootstrap a Debian 12 root from $mirror"
    rm -rf "$base" "$cache/base.ready"
    mkdir -p "$cache"
    start=$SECONDS
    debootstrap --variant=minbase --include="$packages" bookworm "$base" "$mirror" \
        >"$cache/debootstrap.log" 2>&1 || {
        tail -20 "$cache/debootstrap.log"
        fail "debootstrap"
    }
    # Nothing the chroot installs may start a service.
    printf '#!/bin/sh\nexit 101\n' >"$base/usr/sbin/policy-rc.d"
    chmod 755 "$base/usr/sbin/policy-rc.d"
    chroot "$base" env DEBIAN_FRONTEND=noninteractive apt-get -q -y --no-install-recommends \
        satisfy "$depends" >"$cache/satisfy.log" 2>&1 || {
        tail -20 "$cache/satisfy.log"
        fail "the package's dependencies could not be installed in the root"
    }
    chroot "$base" apt-get clean
    rm -f "$base/usr/sbin/policy-rc.d"
    chroot "$base" useradd --create-home --uid 1000 --shell /bin/sh alice
    echo adjust-test >"$base/etc/hostname"
    echo "$want" >"$cache/base.ready"
    echo "CI: the root took $((SECONDS - start)) s"
fi

work=$(mktemp -d)
nspawn_pid=""
cleanup() {
    local status=$?
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        kill -TERM "$nspawn_pid" 2>/dev/null || true
        for _ in $(seq 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
        kill -KILL "$nspawn_pid" 2>/dev/null || true
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

# What the container reads from here, read-only.
mkdir -p "$work/files"
cp "$deb" "$work/files/adjust.deb"
install -m 644 "$shim" "$work/files/clockshim.so"
install -m 644 "$here/../support/timepage.py" "$work/files/timepage.py"
chmod -R a+rX "$work"

echo "== boot"
machine="adjust-test-$$"
# The base stays as it is: every write goes to a tmpfs over it.
systemd-nspawn --quiet --boot --directory="$base" --volatile=overlay --private-network \
    --register=no --keep-unit --machine="$machine" --drop-capability=CAP_SYS_TIME \
    --bind-ro="$work/files:/opt/adjust-test" --console=read-only \
    >"$work/console.log" 2>&1 &
nspawn_pid=$!
leader=""
for _ in $(seq 100); do
    for child in $(pgrep -P "$nspawn_pid" || true) $(for c in $(pgrep -P "$nspawn_pid" || true); do
        pgrep -P "$c" || true
    done); do
        if [ "$(sed -n 's/^NSpid:\s*[0-9]*\s*//p' "/proc/$child/status" 2>/dev/null)" = 1 ]; then
            leader=$child
        fi
    done
    [ -n "$leader" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$leader" ] || fail "systemd-nspawn did not start a container: $(cat "$work/console.log")"
# Before anything runs inside: its PID 1 may never set the clock.
bounding=$(sed -n 's/^CapBnd:\s*//p' "/proc/$leader/status")
if [ -z "$bounding" ] || [ $((0x$bounding >> cap_sys_time & 1)) -ne 0 ]; then
    kill -KILL "$leader" 2>/dev/null || true
    fail "the container's PID 1 holds CAP_SYS_TIME in its bounding set ($bounding): stopped"
fi
echo "container PID 1: $leader, CapBnd $bounding (no CAP_SYS_TIME)"

in_container() { nsenter --target "$leader" --all -- "$@"; }
as_alice() {
    in_container setpriv --reuid=1000 --regid=1000 --init-groups -- \
        env -i PATH=/usr/bin:/bin HOME=/home/alice XDG_RUNTIME_DIR=/run/user/1000 "$@"
}
# And what this script runs in it lacks it too.
inner=$(in_container sed -n 's/^CapBnd:\s*//p' /proc/self/status)
[ -n "$inner" ] && [ $((0x$inner >> cap_sys_time & 1)) -eq 0 ] ||
    fail "a command run in the container holds CAP_SYS_TIME ($inner)"
state=$(timeout 120 nsenter --target "$leader" --all -- systemctl is-system-running --wait || true)
[ "$state" = running ] || fail "the container came up $state: $(in_container systemctl --failed --no-legend)"
journal_since() { in_container journalctl --no-pager -o cat --since "@$1" "${@:2}"; }
now() { in_container date +%s; }

echo "== install: nothing enabled, nothing started"
in_container env DEBIAN_FRONTEND=noninteractive apt-get -q -y install /opt/adjust-test/adjust.deb \
    >"$work/install.log" 2>&1 || fail "apt-get install: $(cat "$work/install.log")"
for unit in adjust.timer adjust.service; do
    [ "$(in_container systemctl is-active "$unit" || true)" = inactive ] || fail "$unit started on install"
done
[ "$(in_container systemctl is-enabled adjust.timer || true)" = disabled ] || fail "the timer was enabled"
[ -z "$(in_container find /etc/systemd -name 'adjust.*')" ] || fail "enabled on install"

echo "== polkitd grants the group nothing"
in_container adduser --quiet alice timeadj
in_container useradd --uid 1001 bob
refused_set_time() { # UID: pkcheck refuses a process of that user (1: no, 2: would ask)
    local status=0
    in_container setpriv --reuid="$1" --regid="$1" --init-groups -- sh -c \
        'exec pkcheck --action-id org.freedesktop.timedate1.set-time --process $$' >/dev/null 2>&1 ||
        status=$?
    [ "$status" -eq 1 ] || [ "$status" -eq 2 ]
}
[ -z "$(in_container dpkg -L adjust | grep polkit-1 || true)" ] || fail "the package ships a polkit rule"
refused_set_time 1000 || fail "polkitd did not refuse set-time to a member of timeadj"
refused_set_time 1001 || fail "polkitd did not refuse set-time to a user outside timeadj"
journal_since 0 -u polkit | grep -q "Loading rules from directory /usr/share/polkit-1/rules.d" ||
    fail "polkitd never answered: it did not read its rules"

echo "== the system service, started by hand"
in_container systemd-run --quiet --unit=adjust-test-page --property=RuntimeDirectory=adjust-test \
    python3 /opt/adjust-test/timepage.py /run/adjust-test/port /run/adjust-test/requests
port=""
for _ in $(seq 50); do
    port=$(in_container cat /run/adjust-test/port 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || fail "the time page did not start"
# The administrator's settings: the page through the container's loopback
# as a proxy, and a correction of 20 s, so that a step is due.
in_container sh -c "printf '[setup]\r\ntype=lan\r\nproxy=on\r\nhost=127.0.0.1\r\nport=$port\r\nurl=http://etc.test/time.pl\r\nsource=page\r\nadjust=20\r\n' >/etc/adjust/adjust.dat"
in_container mkdir -p /etc/systemd/system/adjust.service.d /run/adjust-test/env /run/adjust-test/log
# The service's transient user writes the shim's log there.
in_container chmod 1777 /run/adjust-test/log
in_container sh -c 'cat >/etc/systemd/system/adjust.service.d/clockshim.conf' <<'EOF'
[Service]
Environment=LD_PRELOAD=/opt/adjust-test/clockshim.so ADJUST_TEST_CLOCK_LOG=/run/adjust-test/log/clock.log
EnvironmentFile=-/run/adjust-test/env/clock
ReadWritePaths=/run/adjust-test/log
EOF
in_container systemctl daemon-reload
run_service() { # ENVIRONMENT: one run of the service, by hand; its status
    in_container sh -c "printf '%s\n' $1 >/run/adjust-test/env/clock; rm -f /run/adjust-test/log/clock.log"
    in_container systemctl start adjust.service >/dev/null 2>&1 || true
    in_container systemctl show -P ExecMainStatus adjust.service
}
since=$(now)
status=$(run_service "ADJUST_TEST_CLOCK_RESULT=ok ADJUST_TEST_CLOCK_SYNC=synced")
journal_since "$since" -u adjust.service >"$work/run1.log"
cat "$work/run1.log"
[ "$status" = 0 ] || fail "the service ended with $status: $(cat "$work/run1.log")"
grep -qx "GET http://etc.test/time.pl HTTP/1.0" <(in_container cat /run/adjust-test/requests) ||
    fail "the service did not fetch with the settings of /etc/adjust/adjust.dat"
for line in "時刻を合わせました" "注意: 自動時刻同期が有効です。合わせた時刻は自動同期で上書きされることがあります" \
    "終了します"; do
    grep -qxF "$line" "$work/run1.log" || fail "the journal lacks \"$line\""
done
delta=$(in_container sed -n 's/^clock_adjtime .* delta=\(-\{0,1\}[0-9]*\) .*/\1/p' /run/adjust-test/log/clock.log | head -1)
[ -n "$delta" ] && [ "$delta" -ge 19 ] && [ "$delta" -le 21 ] ||
    fail "the shim caught no step of 20 s: [$delta]"

since=$(now)
status=$(run_service "")
journal_since "$since" -u adjust.service >"$work/run2.log"
cat "$work/run2.log"
[ "$status" = 12 ] || fail "a run that could not set the clock ended with $status"
in_container systemctl --failed --no-legend | grep -q "adjust.service" || fail "systemctl --failed does not list it"
failure=$(grep "^時刻を合わせられませんでした: " "$work/run2.log") || fail "no failure line"
echo "$failure" | grep -q "CAP_SYS_TIME がない" || fail "the failure line does not say why: $failure"
dynamic_uid=$(in_container journalctl --no-pager -o verbose --since "@$since" -u adjust.service |
    sed -n 's/^ *_UID=//p' | grep -v '^0$' | head -1)
if echo "$failure" | grep -q "usermod" ||
    { [ -n "$dynamic_uid" ] && echo "$failure" | grep -qw "$dynamic_uid"; }; then
    fail "the failure line grants the service's transient user something: $failure"
fi
in_container systemctl reset-failed adjust.service

echo "== the system timer, enabled"
in_container mkdir -p /etc/systemd/system/adjust.timer.d
in_container sh -c 'cat >/etc/systemd/system/adjust.timer.d/soon.conf' <<'EOF'
[Timer]
OnActiveSec=1s
AccuracySec=1s
RandomizedDelaySec=0
EOF
in_container systemctl daemon-reload
in_container sh -c "printf 'ADJUST_TEST_CLOCK_RESULT=ok\n' >/run/adjust-test/env/clock"
since=$(now)
in_container systemctl enable --now adjust.timer >/dev/null 2>&1 || fail "enable --now adjust.timer"
for _ in $(seq 100); do
    in_container test -e /var/lib/systemd/timers/stamp-adjust.timer && break
    sleep 0.2
done
in_container test -e /var/lib/systemd/timers/stamp-adjust.timer || fail "the timer did not run"
for _ in $(seq 100); do
    journal_since "$since" -u adjust.service | grep -qx "終了します" && break
    sleep 0.2
done
journal_since "$since" -u adjust.service | grep -qx "時刻を合わせました" || fail "the timer's run set nothing"
for _ in $(seq 100); do
    [ "$(in_container systemctl is-active adjust.service || true)" = inactive ] && break
    sleep 0.2
done
[ "$(in_container systemctl show -P Result adjust.service)" = success ] || fail "the timer's run failed"

echo "== a lingering user's timer"
as_alice mkdir -p /home/alice/.config/systemd/user/adjust.service.d \
    /home/alice/.config/systemd/user/adjust.timer.d
as_alice sh -c 'cat >/home/alice/.config/systemd/user/adjust.service.d/clockshim.conf' <<'EOF'
[Service]
Environment=LD_PRELOAD=/opt/adjust-test/clockshim.so ADJUST_TEST_CLOCK_LOG=%h/clock.log
EOF
as_alice sh -c 'cat >/home/alice/.config/systemd/user/adjust.timer.d/soon.conf' <<'EOF'
[Timer]
OnActiveSec=1s
AccuracySec=1s
RandomizedDelaySec=0
EOF
in_container loginctl enable-linger alice
for _ in $(seq 100); do
    [ "$(in_container systemctl is-active user@1000.service || true)" = active ] && break
    sleep 0.2
done
as_alice systemctl --user daemon-reload
as_alice systemctl --user enable --now adjust.timer >/dev/null 2>&1 || fail "the user's enable --now"
for _ in $(seq 150); do
    [ -n "$(as_alice systemctl --user show -P ExecMainExitTimestampMonotonic adjust.service |
        grep -v '^0$')" ] && break
    sleep 0.2
done
user_status=$(as_alice systemctl --user show -P ExecMainStatus adjust.service)
in_container journalctl --no-pager -o cat _UID=1000 --since "@$since" >"$work/user.log" || true
cat "$work/user.log"
# alice is in timeadj, and the helper holds cap_sys_time; but no process
# here may hold that capability, so the kernel refuses to start it.
[ "$user_status" = 12 ] || fail "the user timer's run ended with [$user_status]"
failure=$(grep "^時刻を合わせられませんでした: " "$work/user.log") || fail "no failure line from the user's run"
echo "$failure" | grep -q "すでに実行を許されています" || fail "the user's failure line: $failure"
! echo "$failure" | grep -q "usermod" || fail "a member of timeadj is told to join it: $failure"
as_alice test -s /home/alice/clock.log || fail "the shim was not preloaded into the user's run"
as_alice systemctl --user reset-failed

echo "== upgrade: the enabled timer stays active"
invocation=$(in_container systemctl show -P InvocationID adjust.timer)
in_container env DEBIAN_FRONTEND=noninteractive apt-get -q -y install --reinstall \
    /opt/adjust-test/adjust.deb >"$work/upgrade.log" 2>&1 || fail "upgrade: $(cat "$work/upgrade.log")"
[ "$(in_container systemctl is-enabled adjust.timer)" = enabled ] || fail "the timer is no longer enabled"
[ "$(in_container systemctl is-active adjust.timer || true)" = active ] || fail "the upgrade stopped the timer"
[ "$(in_container systemctl show -P InvocationID adjust.timer)" != "$invocation" ] ||
    fail "the timer was not restarted with the new files"

echo "== removal: stopped, and the system stays running"
# The documented step before a removal, for a user's own enabled timer.
as_alice systemctl --user disable --now adjust.timer >/dev/null 2>&1
since=$(now)
in_container env DEBIAN_FRONTEND=noninteractive apt-get -q -y remove adjust \
    >"$work/remove.log" 2>&1 || fail "remove: $(cat "$work/remove.log")"
sleep 2
[ "$(in_container systemctl is-active adjust.timer || true)" = inactive ] || fail "the timer still runs"
if journal_since "$since" | grep -F "Unit to trigger vanished"; then
    fail "a timer was left without its service"
fi
state=$(in_container systemctl is-system-running || true)
[ "$state" = running ] || fail "after removal the system is $state: $(in_container systemctl --failed --no-legend)"
user_state=$(as_alice systemctl --user is-system-running || true)
[ "$user_state" = running ] || fail "after removal alice's manager is $user_state"

echo "== purge: nothing of the package left"
in_container rm -rf /etc/systemd/system/adjust.service.d /etc/systemd/system/adjust.timer.d
in_container dpkg --purge adjust >"$work/purge.log" 2>&1 || fail "purge: $(cat "$work/purge.log")"
left=$(in_container sh -c 'for f in /var/lib/systemd/timers/stamp-adjust.timer /etc/adjust \
    /usr/libexec/adjust /usr/bin/adjust /lib/systemd/system/adjust.timer; do
        [ -e "$f" ] && echo "$f"; done; find /etc/systemd -name "adjust.*"' || true)
[ -z "$left" ] || fail "left after purge: $left"
state=$(in_container systemctl is-system-running || true)
[ "$state" = running ] || fail "after purge the system is $state"
echo "PASS: under systemd: install, polkit, service, timers, upgrade, removal and purge"
