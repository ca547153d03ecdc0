#!/bin/bash
# Runs the built fuzz targets; builds nothing.
#
#   tests/fuzz/run.sh [BUILD_DIR] [TARGET...]
#
# BUILD_DIR is a build configured with -DADJUST_FUZZ=ON (default build-fuzz);
# TARGETs default to all of them. Environment:
#   FUZZ_MODE=fuzz     fuzz each target for FUZZ_SECONDS (default 60; the
#                      small parsers a quarter or half of it) from its
#                      seeds; new inputs go to FUZZ_WORK/<target>/corpus, a
#                      failing input to FUZZ_WORK/<target>/ (default
#                      BUILD_DIR/fuzz-work), never into the source tree.
#   FUZZ_MODE=regress  run each seed of tests/fuzz/corpus/<target>/ once.
# Exits non-zero when any target fails. A failing input, once the fault is
# fixed, belongs in tests/fuzz/corpus/<target>/ so that regress replays it.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build-fuzz}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_strtoint fuzz_commandline fuzz_adjustclock fuzz_collector fuzz_date fuzz_settings
    fuzz_settime fuzz_tunnel fuzz_httpsurl fuzz_stderrline)
fi
mode="${FUZZ_MODE:-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
work="${FUZZ_WORK:-$build/fuzz-work}"

# Longest input worth trying per target: the filler byte count reaches the end
# of the reply buffer, so short inputs suffice; settings files stay small so
# that each run is quick.
max_len() {
  case "$1" in
    fuzz_adjustclock) echo 512 ;;
    fuzz_collector) echo 512 ;;
    fuzz_date) echo 512 ;;
    fuzz_settings) echo 2048 ;;
    fuzz_stderrline) echo 512 ;;
    *) echo 256 ;;
  esac
}

# Seconds of fuzzing per target: the small parsers (the helper's argument, the
# proxy's CONNECT answer, the https url) cover every branch within seconds of
# their seeds, and the standard error line within half a minute; the rest get
# FUZZ_SECONDS in full.
fuzz_seconds() {
  case "$1" in
    fuzz_settime | fuzz_tunnel | fuzz_httpsurl) echo $(((seconds + 3) / 4)) ;;
    fuzz_stderrline) echo $(((seconds + 1) / 2)) ;;
    *) echo "$seconds" ;;
  esac
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
for t in "${targets[@]}"; do
  bin="$build/tests/fuzz/$t"
  seeds="$here/corpus/$t"
  if [ ! -x "$bin" ]; then
    echo "run.sh: $bin is not built (ninja -C $build adjust_fuzzers)" >&2
    failed+=("$t")
    continue
  fi
  dict=()
  if [ -f "$here/$t.dict" ]; then
    dict=(-dict="$here/$t.dict")
  fi
  echo "== $t ($mode)"
  status=0
  case "$mode" in
    regress)
      "$bin" -runs=0 "$seeds" || status=$?
      ;;
    fuzz)
      mkdir -p "$work/$t/corpus"
      "$bin" -max_total_time="$(fuzz_seconds "$t")" -timeout=10 -max_len="$(max_len "$t")" "${dict[@]}" \
        -print_final_stats=1 -artifact_prefix="$work/$t/" \
        "$work/$t/corpus" "$seeds" || status=$?
      ;;
    *)
      echo "run.sh: FUZZ_MODE must be fuzz or regress" >&2
      exit 2
      ;;
  esac
  if [ "$status" -ne 0 ]; then
    echo "== $t FAILED (exit $status); inputs: $work/$t/" >&2
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "run.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "run.sh: all passed"
