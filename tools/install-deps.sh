#!/bin/sh
# Installs the Debian 12 packages that are missing, and only those. Uses sudo
# when not run as root.
#
#   tools/install-deps.sh          everything: building, running, testing,
#                                  benchmarks, analysis (`make test`, CI)
#   tools/install-deps.sh run      only what building and running the tool
#                                  needs (`make run`)
#   tools/install-deps.sh --print run|test
#                                  prints the list (test: the packages that
#                                  only the tests, benchmarks and analysis need)
#
# systemd is here for systemd-timedated, which the clock tests run
# unprivileged on a private bus, and polkitd for the polkit test beside
# it; installing them in a container starts nothing. debootstrap and
# systemd-container make and boot the Debian 12 container in which the
# package is tried under systemd (tests/package/systemd.sh).
set -eu

# The compiler and build tools, Qt (with its platform plugins), OpenSSL for
# https pages, GSSAPI's header for a proxy's Kerberos login (libgssapi_krb5
# itself is loaded only when a proxy asks for it), and the Japanese face the
# window is drawn in.
RUN_PACKAGES="g++ cmake ninja-build make qt6-base-dev libssl-dev libkrb5-dev fonts-ipafont-gothic"

# Everything else: test frameworks, the X server and tools the window tests
# drive, real proxies, clock and sandbox tools, analysis, packaging checks,
# benchmark libraries, a KDC and a keyring for the proxy logins.
TEST_PACKAGES="pkg-config libgtest-dev libgmock-dev \
xvfb xauth x11-utils xdotool imagemagick \
squid tinyproxy iproute2 util-linux libcap2-bin binutils \
clang-14 libclang-rt-14-dev clang-format clang-tidy cppcheck \
desktop-file-utils appstream groff-base man-db dbus dbus-daemon \
libbenchmark-dev libxcb-damage0-dev python3 apache2-bin libfaketime tzdata \
openssl curl systemd polkitd valgrind debootstrap systemd-container \
krb5-kdc krb5-admin-server krb5-user gnome-keyring libsecret-tools"

case "${1:-all}" in
    --print)
        case "${2:-}" in
            run) echo "$RUN_PACKAGES" | tr -s ' ' '\n' ;;
            test) echo "$TEST_PACKAGES" | tr -s ' ' '\n' ;;
            *) echo "usage: $0 --print run|test" >&2; exit 2 ;;
        esac
        exit 0
        ;;
    run) PACKAGES="$RUN_PACKAGES" ;;
    all) PACKAGES="$RUN_PACKAGES $TEST_PACKAGES" ;;
    *) echo "usage: $0 [run | --print run|test]" >&2; exit 2 ;;
esac

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing

# Debian's squid, tinyproxy and Kerberos servers enable and start their
# system services when installed: open proxies that nobody asked for, a squid
# whose shared memory is in everyone's way, a KDC. The tests run servers of
# their own, so a service that this install brought in is disabled and
# stopped again; one whose package was there before is left as it was.
for service in squid tinyproxy krb5-kdc krb5-admin-server; do
    case " $missing " in *" $service "*) ;; *) continue ;; esac
    if [ -d /run/systemd/system ]; then
        $SUDO systemctl disable --now --quiet "$service.service" || true
    else
        # No systemd running: the init script stops what its package may have
        # started, and the unit is disabled for a later boot under systemd.
        $SUDO invoke-rc.d "$service" stop >/dev/null 2>&1 || true
        if command -v systemctl >/dev/null; then
            $SUDO systemctl disable --quiet "$service.service" >/dev/null 2>&1 || true
        fi
        $SUDO update-rc.d "$service" disable >/dev/null 2>&1 || true
    fi
done
