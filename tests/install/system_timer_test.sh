#!/bin/bash
# The system timer of a system-wide install (contrib/system/adjust.service with
# contrib/adjust.timer), checked offline as systemd would load it: the units
# verify, the service runs as a dynamic user holding CAP_SYS_TIME and nothing
# else, and `systemd-analyze security` rates its exposure 2.0 or lower.
set -euo pipefail
program="$1"
source_dir="$2"
fail() {
    echo "FAIL: $*"
    exit 1
}
command -v systemd-analyze >/dev/null || fail "systemd-analyze is needed (the systemd package)"

units="$(mktemp -d)"
trap 'rm -rf "$units"' EXIT
sed "s#^ExecStart=/usr/bin/adjust #ExecStart=$program #" "$source_dir/contrib/system/adjust.service" \
    >"$units/adjust.service"
cp "$source_dir/contrib/adjust.timer" "$units/"
grep -q "^ExecStart=$program -s$" "$units/adjust.service" || fail "ExecStart is not adjust -s"

out="$(systemd-analyze verify --man=no "$units/adjust.timer" "$units/adjust.service" 2>&1)" ||
    fail "units do not verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"

for line in DynamicUser=yes AmbientCapabilities=CAP_SYS_TIME CapabilityBoundingSet=CAP_SYS_TIME \
    NoNewPrivileges=yes Environment=QT_QPA_PLATFORM=offscreen; do
    grep -qx "$line" "$units/adjust.service" || fail "the service lacks $line"
done
grep -q "^\[Install\]" "$units/adjust.service" && fail "the service is started by its timer only"

security="$(systemd-analyze security --offline=true --no-pager "$units/adjust.service" 2>&1)" ||
    fail "systemd-analyze security: $security"
level="$(echo "$security" | sed -n 's/.*Overall exposure level for adjust.service: \([0-9.]*\) .*/\1/p')"
[ -n "$level" ] || fail "no exposure level: $security"
awk -v level="$level" 'BEGIN { exit !(level <= 2.0) }' ||
    fail "exposure $level, more than 2.0: $security"
echo "PASS: the system timer verifies; exposure $level"
