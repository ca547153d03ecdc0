#!/bin/bash
# `make run` is a new user's first command: it must install only what building
# and running the tool needs, and build only the tool and its helper. Checks
# what `make run` would do (make -n) against the package lists of
# tools/install-deps.sh: it installs the run list alone, that list holds no
# package of the test list, and it configures and builds no test or
# benchmark. Needs make, nothing installed.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "check-run-deps: $*" >&2; exit 1; }

# One command a line: continued lines joined.
plan="$(make -n run BUILD_DIR=build-check-run-deps | sed -e ':a' -e '/\\$/N; s/\\\n//; ta')"

installs="$(grep -E 'install-deps\.sh' <<<"$plan" || true)"
[ "$(wc -l <<<"$installs")" -eq 1 ] && grep -qE 'install-deps\.sh run$' <<<"$installs" ||
    fail "make run must install the run list only; it runs: $installs"

run_list="$(tools/install-deps.sh --print run | sort -u)"
test_list="$(tools/install-deps.sh --print test | sort -u)"
[ -n "$run_list" ] && [ -n "$test_list" ] || fail "empty package list"
both="$(comm -12 <(echo "$run_list") <(echo "$test_list"))"
[ -z "$both" ] || fail "test-only packages in make run's list: $(echo $both)"

configure="$(grep -E '^cmake -S' <<<"$plan" || true)"
for flag in -DADJUST_BUILD_TESTS=OFF -DADJUST_BUILD_BENCH=OFF; do
    grep -qe "$flag" <<<"$configure" || fail "make run configures without $flag: $configure"
done
builds="$(grep -E '^cmake --build' <<<"$plan" || true)"
while IFS= read -r line; do
    grep -qE -- '--target adjust adjust-settime *$' <<<"$line" ||
        fail "make run builds more than the tool and its helper: $line"
done <<<"$builds"
[ -n "$builds" ] || fail "make run builds nothing"

echo "make run installs $(echo $run_list), builds adjust and adjust-settime;" \
    "$(wc -l <<<"$test_list") packages are left to make test"
