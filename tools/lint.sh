#!/bin/bash
# Static analysis of our own sources: the layers' arrows, clang-tidy with the checked-in
# .clang-tidy, and cppcheck. Both must be clean. Needs a configured build
# directory with compile_commands.json (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json"; exit 2; }

sources=$(git ls-files -co --exclude-standard 'app/*.cpp' 'fetch/*.cpp' 'dialup/*.cpp' 'settings/*.cpp' \
    'net/*.cpp' 'clock/*.cpp' 'platform/*.cpp')

echo "== layer arrows"
tools/check-layers.sh

echo "== clang-tidy"
# Generated files (moc, uic) must exist before clang-tidy reads the sources.
printf '%s\n' $sources | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet

echo "== cppcheck"
cppcheck --std=c++20 --language=c++ --enable=warning,performance,portability \
    --error-exitcode=1 --inline-suppr --quiet \
    --suppress=missingIncludeSystem --suppress=unmatchedSuppression \
    -I . $sources
echo "static analysis clean"
