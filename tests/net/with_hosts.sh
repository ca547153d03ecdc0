#!/bin/sh
# with_hosts.sh HOSTS COMMAND...: runs COMMAND with /etc/hosts replaced by the
# file HOSTS, in private mount and network namespaces (loopback only), so that
# a name's answers are known and no traffic can leave the machine. Exits 77
# (skipped) where such namespaces cannot be made, and for an ordinary user:
# the user namespace it would need shows root's folders as the unmapped
# account's, and the TLS module is rightly not loaded from below folders that
# an account we cannot name owns.
set -eu
hosts=$1
shift
if [ "$(id -u)" -ne 0 ]; then
    echo "needs root: in a user namespace root's folders belong to no known account"
    exit 77
fi
namespaces="--mount --net"
# shellcheck disable=SC2086 # one word per option
if ! unshare $namespaces true >/dev/null 2>&1; then
    echo "no private mount and network namespaces here"
    exit 77
fi
# shellcheck disable=SC2086
exec unshare $namespaces sh -eu -c \
    'ip link set lo up && mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
