# Sourced (bash) by the scripts that run the built program on a private X
# server: the window test (tests/x11) and the screenshot (tools/screenshot.sh).
#
# x11_session PROGRAM sets
#   work    a fresh folder holding the program as $work/adjust, with runtime/
#           and home/ for XDG_RUNTIME_DIR and HOME; removed on exit
#   run_as  the command prefix that runs the program without the right to set
#           the clock: as nobody with no capabilities when we are root
#   DISPLAY a new Xvfb of its own (800x600)
# and ends every process in `pids` on exit (add what you start).

x11_session_end() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}

x11_session() {
    work="$(mktemp -d)"
    pids=()
    trap x11_session_end EXIT
    chmod 755 "$work"
    cp "$1" "$work/adjust"
    mkdir -p "$work/runtime" "$work/home"
    chmod 700 "$work/runtime"
    run_as=()
    if [ "$(id -u)" -eq 0 ]; then
        chown 65534:65534 "$work" "$work/runtime" "$work/home"
        run_as=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all)
    fi
    # A free display: Xvfb picks it and writes its number to the pipe.
    local displayfd display_number
    exec {displayfd}<> <(:)
    Xvfb -displayfd "$displayfd" -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    read -r -t 10 -u "$displayfd" display_number || { echo "Xvfb did not start" >&2; return 1; }
    export DISPLAY=":$display_number"
}
