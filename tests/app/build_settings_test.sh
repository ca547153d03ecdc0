#!/bin/bash
# A build tree's settings file: made from the package's settings when the
# program's folder has none, so that the first window fetches from a page that
# answers, and never touched once it is there.
set -euo pipefail
script="$1"
source_dat="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
make_settings() { cmake -DSOURCE="$source_dat" -DTARGET="$work/$1" -P "$script"; }

make_settings adjust.dat
# The [setup] section as the program reads it: its keys up to the next header.
setup="$(sed -n '/^\[setup\]/,/^\[/{/^[a-z]/p}' "$work/adjust.dat")"
[ "$setup" = "$(sed -n '/^\[setup\]/,/^\[/{/^[a-z]/p}' "$source_dat")" ] ||
    fail "the keys differ from the package's: $setup"
for key in type=lan source=date url=https://www.nict.go.jp/; do
    grep -qx "$key" <<<"$setup" || fail "no $key in [setup]: $setup"
done
# Its heading says what this copy is, not what /etc/adjust/adjust.dat is.
head -1 "$work/adjust.dat" | grep -q "build tree" || fail "heading: $(head -1 "$work/adjust.dat")"
if grep -q "every user of this machine" "$work/adjust.dat"; then
    fail "the administrator's heading was kept"
fi
[ ! -e "$work/adjust.dat.new" ] || fail "the temporary file was left behind"

# What 設定保存 wrote stays, and so does a link's target.
printf '\r\n[setup]\r\ntype=dialup\r\n' >"$work/adjust.dat"
saved="$(od -c "$work/adjust.dat")"
make_settings adjust.dat
[ "$(od -c "$work/adjust.dat")" = "$saved" ] || fail "a saved file was replaced"
ln -s "$work/elsewhere" "$work/linked.dat"
make_settings linked.dat
[ ! -e "$work/elsewhere" ] || fail "a dangling link was followed"
echo "PASS: made from the package's settings when missing, left alone when present"
