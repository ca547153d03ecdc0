#!/bin/bash
# The README's screenshot is taken by tools/screenshot.sh; it must keep working,
# so that the picture can always be taken again from the program as it is. Takes
# one into a temporary file and checks that it is the whole window, as large as
# the one in docs/.
set -euo pipefail
source_dir="$1"
build="$2"
for tool in Xvfb xdotool import identify python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$source_dir/tools/screenshot.sh" "$build" "$work/shot.png"
taken="$(identify -format '%wx%h' "$work/shot.png")"
committed="$(identify -format '%wx%h' "$source_dir/docs/screenshot.png")"
[ "$taken" = 282x311 ] || { echo "FAIL: the window is $taken, the form 282x311"; exit 1; }
[ "$taken" = "$committed" ] || { echo "FAIL: docs/screenshot.png is $committed"; exit 1; }
echo "PASS: screenshot taken ($taken)"
