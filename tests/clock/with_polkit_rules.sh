#!/bin/sh
# with_polkit_rules.sh [RULE...] -- COMMAND...: runs COMMAND in a private
# mount namespace in which
# - the folders polkitd reads rules from hold the machine's own rules, each
#   RULE (as the package installs it; none today) and a rule of the test that
#   logs every question polkitd is asked (polkit.log, on polkitd's output);
# - /etc/polkit-1/rules.d is a folder of the test's, empty at first, which
#   COMMAND finds (outside the namespace's view too) as
#   ADJUST_TEST_POLKIT_SITE_RULES and may write rules of a site into;
# - timedated's actions name uid 65534 as their owner, which polkitd trusts
#   to ask about other users: in the test timedated runs as that user,
#   without any privilege, where a system runs it as root (polkitd answers
#   only root and an action's owner about callers of other identities);
# - the user database has two accounts of the test, adjust-member in the
#   group timeadj and adjust-other outside it (the group as the package
#   makes it; any timeadj of the machine is replaced here).
# Nothing of this is seen outside the namespace, and nothing is left. Exits
# 77 (skipped) unless run as root: polkitd starts as root and then becomes
# its own user, which a namespace of an unprivileged user cannot map.
set -eu
if [ "$(id -u)" -ne 0 ]; then
    echo "polkitd needs root to start"
    exit 77
fi
member_uid=64991
other_uid=64992
group_gid=64990
for id in $member_uid $other_uid; do
    if getent passwd "$id" >/dev/null; then
        echo "uid $id is taken on this machine; the test needs it free"
        exit 1
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/rules" "$work/etc-rules" "$work/actions"
cp /usr/share/polkit-1/actions/* "$work/actions/"
timedate="$work/actions/org.freedesktop.timedate1.policy"
owner='<annotate key="org.freedesktop.policykit.owner">unix-user:65534</annotate>'
sed -i "s#</action>#$owner</action>#" "$timedate"
grep -q "policykit.owner" "$timedate" || { echo "no timedated actions in $timedate"; exit 1; }
# The machine's rules, then ours; polkitd runs them in the order of their
# file names across both folders. Not the rule that earlier versions of this
# project installed: a package test on this machine may have put it there
# for a while, and it is none of the machine's own.
for dir in /usr/share/polkit-1/rules.d /etc/polkit-1/rules.d; do
    find "$dir" -maxdepth 1 -name '*.rules' ! -name 50-adjust-settime.rules \
        -exec cp {} "$work/rules/" \; 2>/dev/null || true
done
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    cp "$1" "$work/rules/"
    shift
done
[ "${1:-}" = "--" ] || { echo "usage: with_polkit_rules.sh [RULE...] -- COMMAND..."; exit 2; }
shift
cat >"$work/rules/00-adjust-test-log.rules" <<'RULES'
polkit.addRule(function(action, subject) {
    polkit.log("adjust-test: " + action.id + " for " + subject.user + ";");
});
RULES
chmod 755 "$work" "$work/rules" "$work/etc-rules" "$work/actions"
chmod 644 "$work/rules/"* "$work/actions/"*

grep -v '^timeadj:' /etc/group >"$work/group"
cat >>"$work/group" <<GROUPS
timeadj:x:$group_gid:adjust-member
adjust-member:x:$member_uid:
adjust-other:x:$other_uid:
GROUPS
cp /etc/passwd "$work/passwd"
cat >>"$work/passwd" <<USERS
adjust-member:x:$member_uid:$member_uid:adjust test:/nonexistent:/usr/sbin/nologin
adjust-other:x:$other_uid:$other_uid:adjust test:/nonexistent:/usr/sbin/nologin
USERS
chmod 644 "$work/group" "$work/passwd"

status=0
# shellcheck disable=SC2016 # expanded by the inner shell
ADJUST_TEST_POLKIT_RULES=1 ADJUST_TEST_POLKIT_SITE_RULES="$work/etc-rules" unshare --mount --propagation private sh -eu -c '
    mount --bind "$1/passwd" /etc/passwd
    mount --bind "$1/group" /etc/group
    mount --bind "$1/rules" /usr/share/polkit-1/rules.d
    mount --bind "$1/etc-rules" /etc/polkit-1/rules.d
    mount --bind "$1/actions" /usr/share/polkit-1/actions
    shift
    exec "$@"' with-polkit-rules "$work" "$@" || status=$?
exit "$status"
