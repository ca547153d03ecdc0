#!/bin/bash
# Installs the build into a temporary prefix, as a user would with
# `cmake --install build --prefix ~/.local`, and checks what a desktop needs:
# the program, its desktop entry and icons, valid metainfo, a manual page that
# renders, and the contrib timer units.
set -euo pipefail
build="$1"
source_dir="$2"
prefix="$(mktemp -d)"
grouped="$(mktemp -d)"
# Every capability an install granted is taken back before the files go.
cleanup() {
    if [ "$(id -u)" -eq 0 ] && command -v setcap >/dev/null; then
        find "$prefix" "$grouped" -type f -exec setcap -r {} \; 2>/dev/null || true
    fi
    rm -rf "$prefix" "$grouped" "${units:-}" "${marker:-}"
}
trap cleanup EXIT

app_id=io.github.adjusttool.adjust
fail() { echo "FAIL: $*"; exit 1; }
# An install writes nothing into the build tree (which may be someone else's,
# or stay the user's after a root install): the desktop entry is made with the
# build. CMake's own install_manifest.txt is the one file it writes there.
marker="$(mktemp)"
out="$(cmake --install "$build" --prefix "$prefix" 2>&1)"
written="$(find "$build/data" "$build/app" -newer "$marker" -type f)"
[ -z "$written" ] || fail "the install wrote into the build tree: $written"

[ -x "$prefix/bin/adjust" ] || fail "no program"
# A start maps only what it uses: OpenSSL comes with the TLS module on the
# first https:// fetch, Kerberos only when a proxy asks for Negotiate, and
# nothing needs Qt Network.
needed="$(readelf -dW "$prefix/bin/adjust" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')"
echo "$needed" | grep -q '^libQt6Widgets\.' || fail "no needed libraries read from the program: $needed"
if unwanted="$(echo "$needed" | grep -E '^(libssl|libcrypto|libQt6Network|libgssapi_krb5|libkrb5)\.')"; then
    fail "the program needs $(echo $unwanted)"
fi
[ -n "$(find "$prefix" -path '*/adjust/adjust-tls.so' -type f)" ] ||
    fail "no TLS module in the program's library folder"
helper="$prefix/bin/adjust-settime"
[ -x "$helper" ] || fail "no clock helper beside the program"
# Never run here: the helper is only inspected.
headers="$(readelf -lW "$helper")"
dynamic="$(readelf -dW "$helper")"
readelf -hW "$helper" | grep -q "Type:.*DYN" || fail "the clock helper is not position independent"
echo "$dynamic" | grep -q "FLAGS_1.*PIE" || fail "the clock helper is not a PIE"
echo "$headers" | grep -q "GNU_RELRO" || fail "the clock helper has no RELRO segment"
echo "$dynamic" | grep -Eq "\(FLAGS\).*BIND_NOW|\(BIND_NOW\)|FLAGS_1.*NOW" ||
    fail "the clock helper binds lazily (no full RELRO)"
if [ "$(id -u)" -eq 0 ] && command -v getcap >/dev/null; then
    # The default install grants nothing and says how to.
    [ -z "$(getcap "$helper")" ] || fail "a default install gave the helper a capability"
    [ "$(stat -c %a "$helper")" = 755 ] || fail "helper mode $(stat -c %a "$helper")"
    echo "$out" | grep -qF "setcap cap_sys_time+ep $helper" || fail "no enabling commands: $out"
    # With a group named at install time: root:GROUP 0750, then the capability.
    cmake -DCMAKE_INSTALL_PREFIX="$grouped" -DADJUST_SETTIME_GROUP=nogroup \
        -P "$build/cmake_install.cmake" >/dev/null
    g="$grouped/bin/adjust-settime"
    [ "$(stat -c %U:%G:%a "$g")" = root:nogroup:750 ] || fail "grouped helper $(stat -c %U:%G:%a "$g")"
    getcap "$g" | grep -q "cap_sys_time=ep" || fail "the grouped helper lacks its capability"
    echo "installed: default $(stat -c %U:%G:%a "$helper") caps='$(getcap "$helper")';" \
        "grouped $(stat -c %U:%G:%a "$g") caps='$(getcap "$g" | cut -d' ' -f2)'"
    # A default install over the grouped one, from the same build: the helper
    # is the same file, so CMake would find it up to date and not copy it. It
    # must still end without any capability, since mode 0755 lets everyone
    # run it (a chmod keeps capabilities).
    out="$(cmake --install "$build" --prefix "$grouped" 2>&1)" ||
        fail "a default install over a grouped one failed: $out"
    [ -z "$(getcap "$g")" ] || fail "a default install over a grouped one left $(getcap "$g")"
    [ "$(stat -c %a "$g")" = 755 ] || fail "helper mode $(stat -c %a "$g") after the re-install"
    echo "$out" | grep -qF "setcap cap_sys_time+ep $g" || fail "no enabling commands: $out"
    echo "re-installed by default over the grouped one: $(stat -c %U:%G:%a "$g")" \
        "caps='$(getcap "$g")'"
    # No file of any install holds a capability that others may run.
    while IFS= read -r held; do
        f="${held%% *}"
        [ "$(( 0$(stat -c %a "$f") & 01 ))" -eq 0 ] || fail "$held, runnable by others"
    done < <(getcap -r "$prefix" "$grouped" 2>/dev/null)
fi
desktop="$prefix/share/applications/$app_id.desktop"
[ -f "$desktop" ] || fail "no desktop entry"
grep -qx "Exec=$prefix/bin/adjust" "$desktop" || fail "Exec does not name the installed program"
grep -qx "Icon=$app_id" "$desktop" || fail "wrong icon name"
grep -qx "Terminal=false" "$desktop" || fail "Terminal is not false"
[ -f "$prefix/share/icons/hicolor/scalable/apps/$app_id.svg" ] || fail "no scalable icon"
for size in 16 22 24 32 48 64 128 256; do
    png="$prefix/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
    [ -f "$png" ] || fail "no ${size}px icon"
done
metainfo="$prefix/share/metainfo/$app_id.metainfo.xml"
[ -f "$metainfo" ] || fail "no metainfo"
man_page="$prefix/share/man/man1/adjust.1"
[ -f "$man_page" ] || fail "no manual page"

if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" || fail "desktop entry does not validate"
else
    echo "note: desktop-file-validate missing, entry not validated"
fi
if command -v appstreamcli >/dev/null; then
    # As a packager runs it. Without a home page configured (the default) it
    # names no web address, so nothing is fetched; one that is configured is
    # only checked offline here, and must not be a placeholder.
    if grep -q "://" "$metainfo"; then
        grep -Eq "://([a-z0-9-]+\.)?example\.(org|com|net)" "$metainfo" &&
            fail "metainfo names a placeholder address"
        appstreamcli validate --no-net --pedantic "$metainfo" || fail "metainfo does not validate"
    else
        appstreamcli validate --pedantic "$metainfo" || fail "metainfo does not validate"
    fi
else
    echo "note: appstreamcli missing, metainfo not validated"
fi
if command -v groff >/dev/null; then
    warnings="$(LC_ALL=C.UTF-8 groff -k -man -Tutf8 -ww -z "$man_page" 2>&1)"
    [ -z "$warnings" ] || fail "manual page warnings: $warnings"
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$man_page" 2>/dev/null | grep -q -- "-s\[N\]" ||
        fail "manual page does not render the option"
else
    echo "note: groff missing, manual page not rendered"
fi

if command -v systemd-analyze >/dev/null; then
    # The units as a user manager loads them, in a private home and runtime
    # folder: they verify cleanly, and every unit they name is one that a
    # user manager has (it has no network-online.target, for one).
    units="$(mktemp -d)"
    mkdir -m 700 "$units/runtime" "$units/home"
    sed "s#%h/.local/bin/adjust#$prefix/bin/adjust#" "$source_dir/contrib/adjust.service" \
        >"$units/adjust.service"
    cp "$source_dir/contrib/adjust.timer" "$units/"
    as_user_manager() {
        env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$units/home" \
            XDG_RUNTIME_DIR="$units/runtime" systemd-analyze --user "$@"
    }
    out="$(as_user_manager verify --man=no "$units/adjust.timer" "$units/adjust.service" 2>&1)" ||
        fail "timer units do not verify: $out"
    [ -z "$out" ] || fail "systemd-analyze --user verify: $out"
    unit_paths="$(as_user_manager unit-paths)"
    named="$(sed -nE 's/^(Wants|Requires|Requisite|BindsTo|PartOf|After|Before|WantedBy|RequiredBy)=//p' \
        "$units/adjust.service" "$units/adjust.timer")"
    for unit in $named; do
        [ -e "$units/$unit" ] && continue
        found=""
        while IFS= read -r folder; do
            [ -e "$folder/$unit" ] && found="$folder"
        done <<<"$unit_paths"
        [ -n "$found" ] || fail "the user units name $unit, which a user manager does not have"
    done
else
    echo "SKIP-NOTE: systemd-analyze missing, timer units not verified"
fi
echo "PASS: installed under a prefix with desktop entry, icons, metainfo and manual page"
