#!/bin/sh
# Installs the Debian 12 packages that building, running and testing need, and
# only those that are missing. Uses sudo when not run as root. systemd is here
# for systemd-timedated, which the clock tests run unprivileged on a private
# bus, and polkitd for the polkit rule's test beside it; installing them in a
# container starts nothing.
set -eu

PACKAGES="g++ cmake ninja-build make pkg-config qt6-base-dev libgtest-dev libgmock-dev \
fonts-ipafont-gothic xvfb xauth x11-utils xdotool imagemagick \
squid tinyproxy iproute2 util-linux libcap2-bin binutils \
clang-14 libclang-rt-14-dev clang-format clang-tidy cppcheck \
desktop-file-utils appstream groff-base man-db dbus dbus-daemon \
libbenchmark-dev libxcb-damage0-dev python3 apache2-bin libfaketime tzdata \
libssl-dev openssl curl systemd polkitd"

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
