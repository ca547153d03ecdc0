#!/bin/bash
# Times the README's two commands as a new user meets them: on a fresh Debian
# 12 (debootstrap, the default variant, into FOLDER), with the committed source
# copied in and `make` installed first (a fresh Debian lacks it).
#
#   run:  `make run` from its start until the window 時刻調整 is shown, on an
#         Xvfb of this machine whose socket the chroot shares; then the
#         program is ended.
#   test: `make test` to its end.
#   user-run, user-test: the same as an ordinary user with sudo (no password
#         asked), in a copy of the source in that user's home, as the README
#         tells a newcomer.
#
# After each test command it checks that installing the test proxies left
# their services disabled.
#
# Each command gets its own fresh copy of the base system. Prints the times,
# the packages installed and the result; the logs stay in FOLDER. Not part of
# the tests: it needs root, debootstrap, Xvfb, xdotool and Debian's mirror,
# and downloads some hundred megabytes.
#
#   sudo tools/time-fresh-debian.sh /var/tmp/adjust-fresh run test
#   sudo tools/time-fresh-debian.sh /var/tmp/adjust-fresh user-run user-test
#   SOURCE_REV=main sudo tools/time-fresh-debian.sh /var/tmp/adjust-fresh run
#   JOBS=4 ...                       at most 4 parallel jobs
#
# No service of the packages it installs is started inside the chroot
# (policy-rc.d), and every mount it makes is undone on the way out.
set -euo pipefail

usage="usage: $0 FOLDER run|test|user-run|user-test ..."
folder="$(realpath -m "${1:?$usage}")"
shift
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
source_dir="${SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}"
rev="${SOURCE_REV:-HEAD}"
mirror="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
[ "$(id -u)" -eq 0 ] || { echo "needs root (debootstrap, chroot, mounts)" >&2; exit 2; }

mkdir -p "$folder"
base="$folder/base.tar"
if [ ! -f "$base" ]; then
    echo "== debootstrap bookworm (once; reused from $base)"
    rm -rf "$folder/debootstrap"
    debootstrap bookworm "$folder/debootstrap" "$mirror" >"$folder/debootstrap.log" 2>&1
    tar -C "$folder/debootstrap" -cf "$base" .
    rm -rf "$folder/debootstrap"
fi

root=""
xvfb=""
unmount_all() {
    [ -n "$root" ] || return 0
    for m in tmp/.X11-unix sys dev proc ""; do
        if mountpoint -q "$root/$m"; then
            umount -R "$root/$m" || umount -R -l "$root/$m"
        fi
    done
}
cleanup() {
    unmount_all
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT

# A fresh root at $root from the base, with the source in /src.
fresh_root() {
    local name="$1"
    root="$folder/root-$name"
    if [ -e "$root" ]; then
        # Never remove a tree that still has something mounted inside it.
        if grep -qE " $root(/| )" /proc/mounts; then
            echo "mounts left under $root; not removing it" >&2
            exit 1
        fi
        rm -rf "$root"
    fi
    mkdir -p "$root"
    tar -C "$root" -xf "$base"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    # The root a mount point of its own, as on a real machine: tests make
    # private mount namespaces, which need it.
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount --make-rslave "$root/dev"
    mkdir -p "$root/src"
    git -C "$source_dir" archive "$rev" | tar -C "$root/src" -x
    in_root apt-get update -qq
    in_root apt-get install -y -qq --no-install-recommends make >/dev/null
    # The newcomer: an ordinary user who may use sudo, with the source in
    # their home. Installing sudo is part of making the user, not of the
    # commands timed.
    if [ -n "$as_user" ]; then
        in_root apt-get install -y -qq --no-install-recommends sudo >/dev/null
        in_root useradd --create-home --shell /bin/bash newcomer
        printf 'newcomer ALL=(ALL) NOPASSWD: ALL\n' >"$root/etc/sudoers.d/newcomer"
        chmod 0440 "$root/etc/sudoers.d/newcomer"
        cp -a "$root/src" "$root/home/newcomer/src"
        in_root chown -R newcomer:newcomer /home/newcomer/src
    fi
}

# A make command in the source folder: as root, or as the newcomer; JOBS, when
# set, limits its parallel jobs (a machine shared with other work).
in_source() {
    set -- "$1${JOBS:+ JOBS=$JOBS}"
    if [ -n "$as_user" ]; then
        in_root runuser -u newcomer -- sh -c "cd ~/src && $1"
    else
        in_root sh -c "cd /src && $1"
    fi
}

in_root() {
    chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive \
        ${DISPLAY:+DISPLAY=$DISPLAY} "$@"
}

packages() { chroot "$root" dpkg-query -W -f='${Status}\n' | grep -c "install ok installed"; }

now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.0f", a - b }'; }
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

time_run() {
    fresh_root run
    local before
    before="$(packages)"
    exec {displayfd}<> <(:)
    Xvfb -displayfd "$displayfd" -screen 0 800x600x24 -nolisten tcp >"$folder/xvfb.log" 2>&1 &
    xvfb=$!
    read -r -t 10 -u "$displayfd" number
    mkdir -p "$root/tmp/.X11-unix"
    mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
    export DISPLAY=":$number"
    local start log="$folder/run.log"
    start="$(now)"
    in_source 'make run' >"$log" 2>&1 &
    local make_pid=$!
    local window
    window="$(timeout 3600 xdotool search --sync --onlyvisible --name '^時刻調整$' | head -1)"
    local took
    took="$(since "$start")"
    [ -n "$window" ] || { echo "run: no window; see $log"; exit 1; }
    local pid
    pid="$(xdotool getwindowpid "$window")"
    kill "$pid"
    wait "$make_pid" || true
    echo "run: window shown after $(minutes "$took") ($took s); packages $before -> $(packages);" \
        "load now $(cut -d' ' -f1-3 /proc/loadavg)"
    grep -m1 '^Installing:' "$log" | awk '{print "run: named " NF-1 " packages:" substr($0, 12)}'
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    xvfb=""
    unset DISPLAY
    unmount_all
}

time_test() {
    fresh_root test
    local before start rc=0 log="$folder/test.log"
    before="$(packages)"
    start="$(now)"
    in_source 'make test' >"$log" 2>&1 || rc=$?
    local took
    took="$(since "$start")"
    echo "test: ended with $rc after $(minutes "$took") ($took s); packages $before -> $(packages);" \
        "load now $(cut -d' ' -f1-3 /proc/loadavg)"
    grep -m1 '^Installing:' "$log" | awk '{print "test: named " NF-1 " packages"}'
    grep -E 'tests passed|tests failed' "$log" | tail -1 | sed 's/^/test: /'
    if [ -n "$as_user" ]; then
        echo "test: skipped as a user (they need root): $(grep -c '\*\*\*Skipped' "$log" || true)"
    fi
    # Debian's postinst enabled them (policy-rc.d only kept them from
    # starting here); the install step must have disabled them again.
    local wanted
    wanted="$(find "$root/etc/systemd/system" -name 'squid.service' -o -name 'tinyproxy.service' |
        grep '\.wants/' || true)"
    echo "test: proxy services left enabled: ${wanted:-none}"
    [ -z "$wanted" ] || rc=1
    unmount_all
    return "$rc"
}

echo "source: $(git -C "$source_dir" rev-parse --short "$rev"); $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
for what in "$@"; do
    as_user=""
    case "$what" in
        run) time_run ;;
        test) time_test ;;
        user-run) as_user=1 time_run ;;
        user-test) as_user=1 time_test ;;
        *) echo "unknown: $what" >&2; exit 2 ;;
    esac
done
