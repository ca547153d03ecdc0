#!/usr/bin/python3
"""Runs every benchmark of the tool and prints one table.

Each figure of the tool is set against a floor measured in the same run on the
same machine, and reported as a ratio with its budget: shared machines are
noisy, so absolute times are only compared within one run.

    bench/run.py BUILD/bench/bench.json [--quick] [--readme bench/README.md]

What is measured:
  - start to window shown and fully painted, and peak memory (VmHWM): the
    program against a bare Qt Widgets window of the same size and font, both
    started the same way on a private Xvfb display and watched from outside
    (adjust_xwatch);
  - one fetch on loopback, Start to the clock decision: the tool's own fetch
    path in-process against a plain blocking client, and one HTTPS fetch
    against curl fetching the same page (adjust_fetchbench);
  - idle cost: CPU time and wake-ups with the window open in manual use, and
    in the countdown of an unattended run (-s100);
  - micro-benchmarks of the core routines (adjust_corebench).

The programs run as uid 65534 without any capability when started as root
(never with the right to set the clock), with a preloaded library that refuses
every clock change, and with network traffic only on loopback.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# Budgets of the start against the bare Qt window of the same run.
START_BUDGET = 1.10  # wall time and CPU time to the painted window
MEMORY_BUDGET = 1.08  # peak resident memory

RUNNER_ID = 65534
CAP_SYS_TIME = 25
README_BEGIN = "<!-- bench-table:begin -->"
README_END = "<!-- bench-table:end -->"


class BenchError(Exception):
    pass


def log(message):
    print("bench: " + message, file=sys.stderr, flush=True)


# --- where and as whom the programs run --------------------------------------


def holds_clock_right():
    """True when this process could set the clock (CAP_SYS_TIME effective,
    permitted or ambient)."""
    with open("/proc/self/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("CapEff", "CapPrm", "CapAmb") and int(value, 16) & (1 << CAP_SYS_TIME):
                return True
    return False


class Sandbox:
    """A fresh folder that the runner owns: the programs are copied in (the
    build tree may sit where the runner cannot enter), with a private HOME and
    XDG_RUNTIME_DIR and the tool's settings file beside it."""

    def __init__(self, config):
        self.as_root = os.geteuid() == 0
        if not self.as_root and holds_clock_right():
            raise BenchError("this user may set the clock: run as root (the programs then run "
                             "as uid 65534) or as a user without CAP_SYS_TIME")
        self.dir = tempfile.mkdtemp(prefix="adjust-bench-")
        os.chmod(self.dir, 0o755)
        self.program = self.install(config["program"], "adjust")
        # Beside the program, as in a build tree (never loaded here: no run
        # fetches anything).
        self.install(config["tls_module"], "adjust-tls.so")
        self.floor = self.install(config["floor"], "adjust_floor")
        guard = self.install(config["clockshim"], "clockshim.so")
        runtime = config.get("asan_runtime") or ""
        self.preload = (runtime + ":" if runtime else "") + guard
        self.home = self.folder("home")
        self.xdg = self.folder("xdg")
        # Always-on, through a "proxy" on loopback that nothing listens on: no
        # run here ever gets as far as a fetch, and none could leave the host.
        self.write("adjust.dat", "\r\n[setup]\r\ntype=lan\r\nproxy=on\r\nhost=127.0.0.1\r\n"
                   "port=9\r\nadjust=0\r\n")
        self.chown(self.dir)

    def chown(self, path):
        if self.as_root:
            os.chown(path, RUNNER_ID, RUNNER_ID)

    def install(self, source, name):
        target = os.path.join(self.dir, name)
        shutil.copy2(source, target)
        os.chmod(target, 0o755)
        return target

    def folder(self, name):
        path = os.path.join(self.dir, name)
        os.mkdir(path, 0o700)
        self.chown(path)
        return path

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", newline="") as out:
            out.write(text)
        self.chown(path)

    def as_runner(self, command):
        if not self.as_root:
            return command
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            raise BenchError("setpriv is missing: cannot drop root for the programs")
        return [setpriv, "--reuid=%d" % RUNNER_ID, "--regid=%d" % RUNNER_ID, "--clear-groups",
                "--inh-caps=-all", "--bounding-set=-all", "--"] + command

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Xvfb:
    """A private X server on a display number it picks itself."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp", "-noreset"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip().isdigit():
            self.stop()
            raise BenchError("Xvfb did not start")
        self.display = ":" + number.strip().decode()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def runner_environment(box, display):
    dropped = ("LD_PRELOAD", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
               "SESSION_MANAGER", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
               "XDG_SESSION_TYPE", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
               "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_STYLE_OVERRIDE", "QT_QPA_PLATFORMTHEME")
    env = {k: v for k, v in os.environ.items() if k not in dropped}
    env.update(DISPLAY=display, QT_QPA_PLATFORM="xcb", HOME=box.home, XDG_RUNTIME_DIR=box.xdg,
               # Never the machine's own system bus, where the time service lives.
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/adjust-bench/system_bus_socket")
    return env


# --- statistics ---------------------------------------------------------------


class Figure:
    """Several measurements of one quantity."""

    def __init__(self, values):
        if not values:
            raise BenchError("no measurements")
        self.values = list(values)
        self.median = statistics.median(self.values)
        self.min = min(self.values)
        self.max = max(self.values)

    def text(self, fmt):
        return "%s [%s–%s]" % (fmt(self.median), fmt(self.min), fmt(self.max))


def ms(value):
    if value >= 100:
        return "%.0f ms" % value
    if value >= 1:
        return "%.1f ms" % value
    return "%.3f ms" % value


def mib(kib):
    return "%.1f MiB" % (kib / 1024.0)


def per_second(value):
    return "%.2f/s" % value


def duration_ns(value):
    if value >= 1e6:
        return "%.2f ms" % (value / 1e6)
    if value >= 1e3:
        return "%.2f µs" % (value / 1e3)
    return "%.0f ns" % value


# --- the measurements ---------------------------------------------------------


def watch(config, box, env, command, idle_ms=0, settle_ms=500, name="run"):
    """Starts `command` under adjust_xwatch; returns the watcher's process."""
    output = os.path.join(box.dir, name + ".out")
    argv = [config["xwatch"], "--preload", box.preload, "--output", output,
            "--settle-ms", str(settle_ms), "--idle-ms", str(idle_ms), "--timeout-ms", "60000",
            "--"] + box.as_runner(command)
    return subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, text=True)


def watched(process, what):
    out, _ = process.communicate()
    try:
        result = json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        raise BenchError("%s: the watcher gave no result (%r)" % (what, out))
    if not result.get("ok"):
        raise BenchError("%s: %s" % (what, result.get("error")))
    return result


def measure_start(config, box, env, runs):
    """Start to painted window, and peak memory, one program at a time, in the
    order floor, tool, tool, floor, ... so that neither always goes first."""
    programs = {"tool": [box.program], "floor": [box.floor]}
    results = {"tool": [], "floor": []}
    # One run of each first, unmeasured: caches (fonts, the loader) are then
    # warm for both alike.
    for name, command in programs.items():
        watched(watch(config, box, env, command, name="warm-" + name), name + " (warm-up)")
    order = []
    for i in range(runs):
        order += ["floor", "tool"] if i % 2 == 0 else ["tool", "floor"]
    for i, name in enumerate(order):
        result = watched(watch(config, box, env, programs[name], name="start-%s-%d" % (name, i)),
                         name)
        if (result["width"], result["height"]) != (282, 311):
            raise BenchError("%s: window of %dx%d, expected 282x311"
                             % (name, result["width"], result["height"]))
        results[name].append(result)
    return results


def measure_idle(config, box, seconds, copies):
    """Idle cost, all runs side by side, each on a display of its own (a
    window that another covers or uncovers would be drawn again) and each
    measured on its own process: the tool in manual use, the tool counting
    down (-s100, which never reaches its fetch within the window), and the
    floor for reference."""
    kinds = {
        "manual": [box.program],
        "countdown": [box.program, "-s100"],
        "floor": [box.floor],
    }
    if seconds + 5 >= 100:
        raise BenchError("the idle window must end well before the countdown's fetch")
    servers = []
    running = []
    try:
        for kind, command in kinds.items():
            for i in range(copies):
                servers.append(Xvfb())
                env = runner_environment(box, servers[-1].display)
                running.append((kind, watch(config, box, env, command, idle_ms=seconds * 1000,
                                            settle_ms=1000, name="idle-%s-%d" % (kind, i))))
        results = {kind: [] for kind in kinds}
        for kind, process in running:
            results[kind].append(watched(process, "idle " + kind))
        return results
    finally:
        for _, process in running:
            if process.poll() is None:
                process.kill()
                process.wait()
        for server in servers:
            server.stop()


def measure_fetch(config, rounds, https_rounds):
    """Both fetch rows: plain HTTP against the blocking client, and HTTPS
    against curl (the same page from the same loopback origin, curl started
    by adjust_fetchbench itself between the tool's rounds)."""
    curl = shutil.which("curl")
    if curl is None:
        raise BenchError("curl is missing: the HTTPS fetch has no floor")
    # The clock shim goes into the fetch benchmark too (and from it into
    # curl), like into every other program started here.
    runtime = config.get("asan_runtime") or ""
    env = dict(os.environ)
    env["LD_PRELOAD"] = (runtime + ":" if runtime else "") + config["clockshim"]
    out = subprocess.run([config["fetchbench"], "--rounds", str(rounds), "--warmup", "20",
                          "--curl", curl, "--once", config["httpsonce"], "--tls-module",
                          config["tls_module"], "--https-rounds", str(https_rounds),
                          "--https-warmup", "3"],
                         stdout=subprocess.PIPE, text=True, timeout=600, env=env).stdout
    try:
        result = json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        raise BenchError("fetch: no result (%r)" % out)
    if not result.get("ok"):
        raise BenchError("fetch: " + str(result.get("error")))
    return result


def measure_micro(config, repetitions, min_time):
    out = subprocess.run(
        [config["corebench"], "--benchmark_format=json",
         "--benchmark_repetitions=%d" % repetitions, "--benchmark_min_time=%g" % min_time],
        stdout=subprocess.PIPE, text=True, timeout=900).stdout
    data = json.loads(out)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    runs = {}
    for entry in data["benchmarks"]:
        if entry.get("run_type", "iteration") != "iteration":
            continue
        if entry.get("error_occurred"):
            raise BenchError("%s: %s" % (entry["name"], entry.get("error_message")))
        name = entry.get("run_name", entry["name"])
        runs.setdefault(name, []).append(entry["real_time"] * scale[entry["time_unit"]])
    return runs


# --- the table ----------------------------------------------------------------


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {
        "nproc": os.cpu_count(),
        "cpu": model,
        "kernel": platform.release(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        # How busy the machine was: the figures of a loaded machine spread.
        "load": "%.1f" % os.getloadavg()[0],
    }


def build_rows(start, idle, fetch, micro, idle_seconds):
    rows = []
    misses = []

    def add(measure, tool, floor, ratio, budget, met):
        result = "—" if met is None else ("met" if met else "MISSED")
        if met is False:
            misses.append(measure)
        rows.append((measure, tool, floor, ratio, budget, result))

    painted_tool = Figure(r["painted_ms"] for r in start["tool"])
    painted_floor = Figure(r["painted_ms"] for r in start["floor"])
    ratio = painted_tool.median / painted_floor.median
    add("Start to window painted", painted_tool.text(ms), painted_floor.text(ms),
        "%.2f" % ratio, "≤ %.2f × floor" % START_BUDGET, ratio <= START_BUDGET)

    # The same path in CPU time of the program itself: what it costs, without
    # the waiting for a core that a loaded machine adds to the wall time.
    def start_cpu(result):
        if result["painted_cpu_ms"] >= 0:
            return result["painted_cpu_ms"]
        return result["painted_cpu_ticks"] * 10.0  # no schedstat: clock ticks

    cpu_tool = Figure(start_cpu(r) for r in start["tool"])
    cpu_floor = Figure(start_cpu(r) for r in start["floor"])
    ratio = cpu_tool.median / cpu_floor.median
    add("Start to window painted, CPU time", cpu_tool.text(ms), cpu_floor.text(ms),
        "%.2f" % ratio, "≤ %.2f × floor" % START_BUDGET, ratio <= START_BUDGET)

    hwm_tool = Figure(r["hwm_kb"] for r in start["tool"])
    hwm_floor = Figure(r["hwm_kb"] for r in start["floor"])
    ratio = hwm_tool.median / hwm_floor.median
    add("Peak memory (VmHWM)", hwm_tool.text(mib), hwm_floor.text(mib), "%.2f" % ratio,
        "≤ %.2f × floor" % MEMORY_BUDGET, ratio <= MEMORY_BUDGET)

    fetch_tool = Figure(fetch["tool_ms"])
    fetch_plain = Figure(fetch["plain_ms"])
    ratio = fetch_tool.median / fetch_plain.median
    limit = 1.5 * fetch_plain.median + 1.0
    add("One fetch, Start to decision (loopback)", fetch_tool.text(ms), fetch_plain.text(ms),
        "%.2f" % ratio, "≤ 1.5 × floor + 1 ms (%s)" % ms(limit), fetch_tool.median <= limit)

    https_tool = Figure(fetch["https_tool_ms"])
    https_curl = Figure(fetch["curl_ms"])
    ratio = https_tool.median / https_curl.median
    add("One HTTPS fetch, Start to decision (loopback; a fresh process's first, which loads "
        "the TLS module)", https_tool.text(ms), "curl: " + https_curl.text(ms), "%.2f" % ratio,
        "≤ 1.5 × curl", ratio <= 1.5)
    add("One HTTPS fetch: the same process's second", Figure(fetch["https_tool_later_ms"]).text(ms),
        "—", "—", "informative", None)
    add("One HTTPS fetch: curl's process, wall time", "—",
        "curl: " + Figure(fetch["curl_wall_ms"]).text(ms), "—", "informative", None)

    def cpu_ms(result):
        if result["cpu_ns"] >= 0:
            return result["cpu_ns"] / 1e6
        return result["cpu_ticks"] * 10.0

    def rate(result, key):
        return result[key] / (result["idle_ms"] / 1000.0)

    window = "%d s" % idle_seconds
    manual_cpu = Figure(cpu_ms(r) for r in idle["manual"])
    floor_cpu = Figure(cpu_ms(r) for r in idle["floor"])
    ticks = max(r["cpu_ticks"] for r in idle["manual"])
    add("Idle, manual: CPU time in %s" % window, manual_cpu.text(ms), floor_cpu.text(ms), "—",
        "0 within measurement (≤ 1 tick, 10 ms)", ticks <= 1)

    manual_wake = Figure(rate(r, "bursts") for r in idle["manual"])
    floor_wake = Figure(rate(r, "bursts") for r in idle["floor"])
    add("Idle, manual: wake-ups", manual_wake.text(per_second), floor_wake.text(per_second),
        "—", "≤ 0.1/s (no polling)", manual_wake.max <= 0.1)

    count_wake = Figure(rate(r, "bursts") for r in idle["countdown"])
    # One tick a second, no more and no fewer. The window may hold one tick
    # more or less than its length in seconds, and one more wake-up that is
    # Qt's own: the one-shot flush of its pixmap cache, 30 s after the first
    # paint (see the manual rows).
    low = 1.0 - 1.0 / idle_seconds
    high = 1.0 + 2.0 / idle_seconds
    add("Countdown (-s100): wake-ups", count_wake.text(per_second), floor_wake.text(per_second),
        "—", "1/s (%.2f–%.2f/s)" % (low, high), low <= count_wake.median <= high)

    count_cpu = Figure(cpu_ms(r) / (r["idle_ms"] / 1000.0) for r in idle["countdown"])
    count_switches = Figure(rate(r, "wakeups") for r in idle["countdown"])
    add("Countdown (-s100): CPU per second", count_cpu.text(ms), floor_cpu.text(
        lambda v: ms(v / idle_seconds)), "—", "informative", None)
    add("Countdown (-s100): voluntary switches", count_switches.text(per_second), "—", "—",
        "informative", None)

    labels = {
        "BM_AdjustClock_NoGap": "AdjustClock, no gap",
        "BM_AdjustClock_Step": "AdjustClock, 5 s step (refused)",
        "BM_AdjustClock_NoKeywordFullBuffer": "AdjustClock, full buffer, no keyword",
        "BM_ReadSevenSettings": "ReadSetting × 7 (start)",
        "BM_SaveFiveSettings": "WriteSetting × 5 (save)",
    }
    for name, values in micro.items():
        add("Micro: " + labels.get(name, name), Figure(values).text(duration_ns), "—", "—",
            "regression watch", None)
    return rows, misses


def render(rows, facts):
    header = ("Measure", "Tool: median [min–max]", "Floor: median [min–max]", "Ratio", "Budget",
              "Result")
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    for row in rows:
        lines.append("| " + " | ".join(row) + " |")
    intro = ("Machine: %(nproc)s × %(cpu)s, Linux %(kernel)s, load average %(load)s at the "
             "start; %(date)s; %(build)s build "
             "(%(compiler)s%(sanitized)s); %(mode)s mode: %(startruns)d start runs of each, "
             "idle window %(idle)d s × %(copies)d runs, %(rounds)d fetch rounds, "
             "%(https_rounds)d HTTPS rounds.") % facts
    table = intro + "\n\n" + "\n".join(lines) + "\n"
    if facts["mode"] == "quick":
        table += ("\nQuick mode runs too few starts for a verdict on a shared machine; the "
                  "full run (make bench) decides.\n")
    return table


def update_readme(path, table):
    with open(path, encoding="utf-8") as source:
        text = source.read()
    begin = text.find(README_BEGIN)
    end = text.find(README_END)
    if begin < 0 or end < begin:
        raise BenchError("%s has no table markers" % path)
    text = text[:begin + len(README_BEGIN)] + "\n" + table + text[end:]
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("config", help="bench.json from the build folder")
    parser.add_argument("--quick", action="store_true",
                        help="fewer runs and a 5 s idle window (for CI)")
    parser.add_argument("--readme", help="replace the table in this README with the new one")
    parser.add_argument("--idle-seconds", type=int, help="length of the idle window")
    parser.add_argument("--runs", type=int, help="start runs of each program")
    args = parser.parse_args()

    with open(args.config) as source:
        config = json.load(source)
    quick = args.quick or os.environ.get("BENCH_QUICK", "") not in ("", "0")
    facts = machine()
    facts.update(
        mode="quick" if quick else "full",
        startruns=args.runs or (5 if quick else 21),
        idle=args.idle_seconds or (5 if quick else 30),
        copies=2 if quick else 3,
        rounds=100 if quick else 400,
        https_rounds=10 if quick else 60,
        build=config.get("build_type") or "default",
        compiler=config.get("compiler", "?"),
        sanitized=", SANITIZED: not the tool's cost" if config.get("sanitized") else "",
    )
    if facts["idle"] < 1 or facts["startruns"] < 1:
        raise BenchError("the idle window and the number of runs must be at least 1")
    if config.get("sanitized"):
        log("this build is sanitized: its figures say nothing about the tool's cost")

    log("machine: %(nproc)s × %(cpu)s; %(mode)s mode" % facts)
    box = Sandbox(config)
    try:
        xvfb = Xvfb()
        try:
            log("start and memory: %d runs of each on %s" % (facts["startruns"], xvfb.display))
            start = measure_start(config, box, runner_environment(box, xvfb.display),
                                  facts["startruns"])
        finally:
            xvfb.stop()
        log("idle: %d s, %d runs of each side by side" % (facts["idle"], facts["copies"]))
        idle = measure_idle(config, box, facts["idle"], facts["copies"])
    finally:
        box.remove()
    log("fetch: %d rounds of each, %d HTTPS rounds of each" % (facts["rounds"],
                                                               facts["https_rounds"]))
    fetch = measure_fetch(config, facts["rounds"], facts["https_rounds"])
    log("micro-benchmarks")
    micro = measure_micro(config, 3 if quick else 5, 0.05 if quick else 0.2)

    rows, misses = build_rows(start, idle, fetch, micro, facts["idle"])
    table = render(rows, facts)
    print(table)
    latest = os.path.join(os.path.dirname(os.path.abspath(args.config)), "latest.md")
    with open(latest, "w", encoding="utf-8") as out:
        out.write(table)
    if args.readme:
        update_readme(args.readme, table)
        log("table written to " + args.readme)
    if misses:
        log("budgets missed: " + ", ".join(misses))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (BenchError, OSError, subprocess.SubprocessError) as error:
        log("error: %s" % error)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
