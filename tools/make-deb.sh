#!/bin/sh
# Builds the Debian package from this checkout as it is (tracked files and new
# ones that git does not ignore) and leaves dist/adjust_<version>_<arch>.deb,
# then checks the package with lintian: any error or warning fails. Installs
# what it needs first, and only what is missing: dpkg-dev, lintian and the
# Build-Depends of debian/control. The build runs in a temporary copy, so no
# file is written beside this checkout.
set -eu
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
updated=""
apt_get() {
    if [ -z "$updated" ]; then
        $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
        updated=yes
    fi
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
        -y -qq --no-install-recommends "$@"
}

missing=""
for p in dpkg-dev lintian; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
# shellcheck disable=SC2086 # one word per package
[ -z "$missing" ] || apt_get install $missing
dpkg-checkbuilddeps >/dev/null 2>&1 || apt_get build-dep ./

version=$(dpkg-parsechangelog -S Version)
cmake_version=$(sed -n 's/^project(adjust VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "$version" != "$cmake_version" ]; then
    echo "debian/changelog says $version, CMakeLists.txt $cmake_version: make them agree" >&2
    exit 1
fi
arch=$(dpkg-architecture -qDEB_HOST_ARCH)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
src="$stage/adjust-$version"
mkdir "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    git ls-files -z --cached --others --exclude-standard |
        xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' copy |
        tar --null -T - -cf - | tar -xf - -C "$src"
else
    tar --exclude='./build*' --exclude=./dist --exclude=./.git -cf - . | tar -xf - -C "$src"
fi

# Source and binary: lintian then checks debian/ as a source package too.
(cd "$src" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)}" dpkg-buildpackage -us -uc)

deb="adjust_${version}_${arch}.deb"
mkdir -p dist
cp "$stage/$deb" dist/
echo "== lintian"
lintian --info --display-info --fail-on error,warning "$stage/adjust_${version}_${arch}.changes"
# Every label of the window is Japanese: installed without a face that has
# them (--no-install-recommends), each would be drawn as empty boxes.
depends=$(dpkg-deb -f "dist/$deb" Depends)
if ! echo "$depends" | grep -qE '(^|, )fonts-ipafont-gothic \| fonts-noto-cjk(,|$)'; then
    echo "the package does not depend on a Japanese font: $depends" >&2
    exit 1
fi
echo "built dist/$deb"
