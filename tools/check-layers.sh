#!/bin/bash
# The layers' arrows, checked over the sources: a file of a layer may include
# the headers of its own folder and of the layers below it, nothing above it
# or beside it. Our headers are included with quotes; angle brackets name the
# system's, such as <net/if.h>, which is not the layer net/. The build's per-layer include folders stop most such includes
# from compiling; this check also covers headers no target compiles alone.
#
#   platform  (the bottom)
#   measure   (plain arithmetic: includes nothing of ours)
#   net       -> platform
#   clock     -> platform
#   settings  -> platform
#   dialup    -> platform
#   fetch     -> measure, net, clock, dialup, platform
#   app       -> fetch, settings, dialup, net, clock, platform
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
    [platform]="platform"
    [measure]="measure"
    [net]="net platform"
    [clock]="clock platform"
    [settings]="settings platform"
    [dialup]="dialup platform"
    [fetch]="fetch measure net clock dialup platform"
    [app]="app fetch settings dialup net clock platform"
)
layers="${!allowed[*]}"

failed=0
for layer in $layers; do
    while IFS=: read -r file line text; do
        target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([a-z]+)\/.*/\1/' <<<"$text")
        case " $layers " in *" $target "*) ;; *) continue ;; esac
        case " ${allowed[$layer]} " in
            *" $target "*) ;;
            *)
                header=$(sed -E 's/^[^"]*"([^"]*)".*/\1/' <<<"$text")
                echo "$file:$line: $layer may not include $header (allowed: ${allowed[$layer]})"
                failed=1
                ;;
        esac
    done < <(git ls-files -co --exclude-standard "$layer/*.h" "$layer/*.cpp" |
             xargs -r grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z]+/' /dev/null)
done
if [ "$failed" -ne 0 ]; then
    echo "layer check failed: an include points up or beside its layer (docs/architecture.md)"
    exit 1
fi
echo "layer arrows hold"
