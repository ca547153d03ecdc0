#!/bin/bash
# The install-time step for adjust-settime, run on a stand-in file (empty and
# not executable, so that nothing with the capability can ever be run): by
# default no capability and the commands to enable it are printed (the same
# recipe as the README's and the manual page's); with a group, root:GROUP mode
# 0750 first and the capability last, and nothing half done when a step fails;
# a default install takes off a capability left on the file before it opens the
# mode, or fails. Every capability it grants is removed by the exit trap,
# whatever happens.
set -euo pipefail
script="$1"
readme="$2"
manual="$3"
work="$(mktemp -d)"
getcap_bin="$(command -v getcap || echo /usr/sbin/getcap)"
setcap_bin="$(command -v setcap || echo /usr/sbin/setcap)"
cleanup() {
    if [ "$(id -u)" -eq 0 ]; then
        find "$work" -type f -exec "$setcap_bin" -r {} \; 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# install PREFIX GROUP [DESTDIR]: runs the step on PREFIX/bin/adjust-settime,
# copied with mode 0700 as the install rule does, and prints what it said.
install_step() {
    local prefix="$1" group="$2" destdir="${3:-}"
    mkdir -p "$destdir$prefix/bin"
    : >"$destdir$prefix/bin/adjust-settime"
    chmod 0600 "$destdir$prefix/bin/adjust-settime"
    DESTDIR="$destdir" cmake -DCMAKE_INSTALL_PREFIX="$prefix" -DADJUST_SETTIME_BINDIR=bin \
        -DADJUST_SETTIME_GROUP="$group" -P "$script" 2>&1
}

caps() { "$getcap_bin" "$1" 2>/dev/null | grep -o 'cap_sys_time[=+]ep' || true; }
mode() { stat -c %a "$1"; }

# The default, as anyone: no capability, and the commands that enable it, in
# order, for the final path: as root (a system install) those that give it to
# one group; as a user on a file of their own (a per-user install), those
# that make it theirs alone and grant it.
out="$(install_step "$work/plain" "")"
file="$work/plain/bin/adjust-settime"
[ -z "$(caps "$file")" ] || fail "a default install set a capability"
[ "$(mode "$file")" = 755 ] || fail "mode $(mode "$file") after a default install"
if [ "$(id -u)" -eq 0 ]; then
    expected="chown root:timeadj $file
    chmod 0750 $file
    setcap cap_sys_time+ep $file"
else
    expected="chmod 0700 $file
    sudo setcap cap_sys_time+ep $file"
fi
echo "$out" | grep -qF "$expected" || fail "no commands to enable the helper: $out"
echo "$out" | grep -q "any time" || fail "the risk is not named: $out"

# recipe PATH [group]: the commands that grant the helper at PATH, read from
# standard input (a printout, the README, the manual page) one a line: each as
# run, without "sudo", comments and troff's escapes, the path as P and the
# user let in as USER. With "group", also the group's steps, which name no
# file.
recipe() {
    local path="$1" group="${2:-}"
    sed -E -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/^[[:space:]]+//' -e 's/^sudo //' \
        -e 's/[[:space:]]+#.*$//' -e 's/[[:space:]]+$//' |
        grep -E '^(groupadd -f --system|usermod -aG|chown root:[^ ]+|chmod 07[05]0|setcap cap_sys_time\+ep) ' |
        grep -F -e "$path" ${group:+-e groupadd -e usermod} |
        sed -E -e 's/^(usermod -aG [^ ]+) [^ ]+$/\1 USER/' -e "s#$path#P#g" || true
}
# The README's and the manual page's: one recipe for a per-user install, one
# for a system install.
user_recipe="$(recipe '~/.local/bin/adjust-settime' <"$readme")"
system_recipe="$(recipe /usr/local/bin/adjust-settime group <"$readme")"
[ "$(wc -l <<<"$user_recipe")" -eq 2 ] || fail "README per-user recipe: [$user_recipe]"
[ "$(wc -l <<<"$system_recipe")" -eq 5 ] || fail "README system recipe: [$system_recipe]"
[ "$(recipe '~/.local/bin/adjust-settime' <"$manual")" = "$user_recipe" ] ||
    fail "the manual page's per-user recipe differs from the README's"
[ "$(recipe /usr/local/bin/adjust-settime group <"$manual")" = "$system_recipe" ] ||
    fail "the manual page's system recipe differs from the README's"
# An install as root (a system install) prints the system recipe; one as a
# user, the per-user recipe (checked as nobody below, too).
if [ "$(id -u)" -eq 0 ]; then
    [ "$(recipe "$file" group <<<"$out")" = "$system_recipe" ] ||
        fail "the printout's recipe is not the README's: $out"
else
    [ "$(recipe "$file" group <<<"$out")" = "$user_recipe" ] ||
        fail "the printout's recipe is not the README's per-user one: $out"
fi

# A staged install for a package: nothing granted, commands name the final
# path, quoted for the shell.
out="$(install_step "/opt/my tools" timeadj "$work/stage")"
[ -z "$(caps "$work/stage/opt/my tools/bin/adjust-settime")" ] ||
    fail "capability set in a staging folder"
echo "$out" | grep -qF "setcap cap_sys_time+ep '/opt/my tools/bin/adjust-settime'" ||
    fail "no quoted command for the final path: $out"

# A per-user install (not as root) prints the per-user recipe: make it the
# user's alone, then grant it.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all)
fi
# The script copied where that user can read it.
mkdir -p "$work/mine"
cp "$script" "$work/mine/settime-install.cmake"
if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$work/mine"
    chmod 755 "$work"
fi
out="$("${as_user[@]}" env HOME="$work/mine" script="$work/mine/settime-install.cmake" \
    bash -c "$(declare -f install_step); install_step \"\$1\" ''" _ "$work/mine/prefix")"
file="$work/mine/prefix/bin/adjust-settime"
[ "$(recipe "$file" group <<<"$out")" = "$user_recipe" ] ||
    fail "a per-user install does not print the per-user recipe: $out"
[ -z "$(caps "$file")" ] || fail "a per-user install set a capability"

if [ "$(id -u)" -ne 0 ]; then
    out="$(install_step "$work/user" "$(id -gn)")"
    [ -z "$(caps "$work/user/bin/adjust-settime")" ] || fail "a user install set a capability"
    echo "$out" | grep -qF "setcap cap_sys_time+ep $work/user/bin/adjust-settime" ||
        fail "no setcap command for a user install: $out"
    echo "PASS (as a user: the commands are printed)"
    exit 0
fi

# As root with a group: root:GROUP 0750, then the capability.
out="$(install_step "$work/group" nogroup)"
file="$work/group/bin/adjust-settime"
[ "$(stat -c %U:%G "$file")" = root:nogroup ] || fail "owner or group not set: $out"
[ "$(mode "$file")" = 750 ] || fail "mode $(mode "$file"), expected 750: $out"
[ "$(caps "$file")" = "cap_sys_time=ep" ] || fail "capability lost to the group change: $out"
echo "$out" | grep -q "Run as root" && fail "asked for commands it could run itself: $out"

# A default install over a helper that still holds its capability (an earlier
# grouped install that CMake found up to date and did not copy again): the
# capability goes before the mode opens. When it cannot be removed (a setcap
# that does nothing stands in for that), the install fails, says how to
# revoke it, and leaves the file closed to others. The files are stand-ins,
# empty and never run.
held_step() {
    local prefix="$1" path_prefix="$2"
    local file="$prefix/bin/adjust-settime"
    mkdir -p "$prefix/bin"
    : >"$file"
    chown root:nogroup "$file"
    chmod 0750 "$file"
    "$setcap_bin" cap_sys_time+ep "$file"
    [ -n "$(caps "$file")" ] || fail "cannot give the stand-in a capability"
    PATH="$path_prefix$PATH" cmake -DCMAKE_INSTALL_PREFIX="$prefix" -DADJUST_SETTIME_BINDIR=bin \
        -DADJUST_SETTIME_GROUP= -P "$script" 2>&1
}
out="$(held_step "$work/held" "")" || fail "the default step over a held capability failed: $out"
file="$work/held/bin/adjust-settime"
[ -z "$("$getcap_bin" "$file")" ] || fail "capability kept by a default install: $out"
[ "$(mode "$file")" = 755 ] || fail "mode $(mode "$file") after a default install over a grouped one"
mkdir "$work/fake"
printf '#!/bin/sh\nexit 0\n' >"$work/fake/setcap"
chmod 0755 "$work/fake/setcap"
if out="$(held_step "$work/stuck" "$work/fake:")"; then
    fail "the install went on with a capability it could not remove: $out"
fi
file="$work/stuck/bin/adjust-settime"
[ "$(( 0$(mode "$file") & 07 ))" -eq 0 ] || fail "others may run a helper that holds a capability"
held="$(caps "$file")"
"$setcap_bin" -r "$file"
[ -n "$held" ] || fail "the stand-in lost its capability, so the failure shows nothing: $out"
echo "$out" | grep -qF "setcap -r $file" || fail "no command to revoke it: $out"

# A group that does not exist: no capability, the file still closed to
# others, and every command printed.
out="$(install_step "$work/nosuch" adjust-no-such-group-7f3)"
file="$work/nosuch/bin/adjust-settime"
[ -z "$(caps "$file")" ] || fail "capability set although the group failed"
[ "$(( 0$(mode "$file") & 07 ))" -eq 0 ] || fail "others may use a half-installed helper"
echo "$out" | grep -qF "chown root:adjust-no-such-group-7f3 $file" || fail "no chown command: $out"
echo "$out" | grep -qF "setcap cap_sys_time+ep $file" || fail "no setcap command: $out"

# Whatever was done: no file that holds a capability is open to others.
while IFS= read -r held; do
    f="${held%% *}"
    [ "$(( 0$(mode "$f") & 01 ))" -eq 0 ] || fail "$f holds a capability and others may run it"
done < <("$getcap_bin" -r "$work" 2>/dev/null)

echo "PASS"
