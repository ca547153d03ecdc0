#!/bin/bash
# The install-time step for adjust-settime, run on a stand-in file (empty and
# not executable, so that nothing with the capability can ever be run): it
# gives the group first and the capability last, since a group change drops
# capabilities, and prints the commands for what it could not do itself.
set -euo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
getcap_bin="$(command -v getcap || echo /usr/sbin/getcap)"

# install PREFIX GROUP [DESTDIR]: runs the step on PREFIX/bin/adjust-settime
# and prints what it said.
install_step() {
    local prefix="$1" group="$2" destdir="${3:-}"
    mkdir -p "$destdir$prefix/bin"
    : >"$destdir$prefix/bin/adjust-settime"
    chmod 0644 "$destdir$prefix/bin/adjust-settime"
    DESTDIR="$destdir" cmake -DCMAKE_INSTALL_PREFIX="$prefix" -DADJUST_SETTIME_BINDIR=bin \
        -DADJUST_SETTIME_GROUP="$group" -P "$script" 2>&1
}

caps() { "$getcap_bin" "$1" 2>/dev/null | grep -o 'cap_sys_time[=+]ep' || true; }

if [ "$(id -u)" -ne 0 ]; then
    out="$(install_step "$work/p" "")"
    echo "$out" | grep -qF "setcap cap_sys_time+ep $work/p/bin/adjust-settime" ||
        fail "no setcap command for a user install: $out"
    [ -z "$(caps "$work/p/bin/adjust-settime")" ] || fail "a user install set a capability"
    echo "PASS (as a user: the command is printed)"
    exit 0
fi

# As root, without a group: the capability is set.
out="$(install_step "$work/plain" "")"
[ "$(caps "$work/plain/bin/adjust-settime")" = "cap_sys_time=ep" ] ||
    fail "no capability after a root install: $out"
echo "$out" | grep -q "Run as root" && fail "asked for commands it could run itself: $out"

# With a group: group and capability both, in that order.
out="$(install_step "$work/group" nogroup)"
file="$work/group/bin/adjust-settime"
[ "$(stat -c %G "$file")" = nogroup ] || fail "group not set: $out"
[ "$(caps "$file")" = "cap_sys_time=ep" ] || fail "capability lost to the group change: $out"

# A group that does not exist: nothing half done, both commands printed.
out="$(install_step "$work/nosuch" adjust-no-such-group-7f3)"
file="$work/nosuch/bin/adjust-settime"
[ -z "$(caps "$file")" ] || fail "capability set although the group failed"
echo "$out" | grep -qF "chgrp adjust-no-such-group-7f3 $file" || fail "no chgrp command: $out"
echo "$out" | grep -qF "setcap cap_sys_time+ep $file" || fail "no setcap command: $out"

# A staged install for a package: left to the package, commands name the
# final path, and a path with a blank is quoted for the shell.
out="$(install_step "/opt/my tools" "" "$work/stage")"
[ -z "$(caps "$work/stage/opt/my tools/bin/adjust-settime")" ] ||
    fail "capability set in a staging folder"
echo "$out" | grep -qF "setcap cap_sys_time+ep '/opt/my tools/bin/adjust-settime'" ||
    fail "no quoted command for the final path: $out"

echo "PASS"
