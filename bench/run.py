#!/usr/bin/python3
"""Runs every benchmark of the tool and prints one table.

Each figure of the tool is set against a floor measured in the same run on the
same machine, and reported as a ratio with its budget: shared machines are
noisy, so absolute times are only compared within one run.

    bench/run.py BUILD/bench/bench.json [--quick] [--readme bench/README.md]

What is measured:
  - in instructions (callgrind), the budgets: an unattended start to the
    dial-up gate against the bare window that ends after the same second
    (and the form alone beside them), with the peak memory of native runs;
    one plain fetch and the first https fetch of a process against curl's
    transfer;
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

# Budgets, in instructions (callgrind), which stay within a few tenths of a
# per cent from run to run where times swing by tens of per cent.
START_BUDGET = 1.05  # an unattended start to the dial-up gate, against the bare window
MEMORY_BUDGET = 1.08  # peak resident memory of the same starts
FETCH_BUDGET = 1.2  # one plain fetch, request to decision, against curl's transfer
HTTPS_BUDGET = 1.1  # the first https fetch of a process, against curl's transfer
# How long the bare window and the form alone stay open: an unattended start
# (-s) reaches the dial-up gate at its first tick, one second after the show.
CLOSE_AFTER_MS = 1000
# The unattended run's status when it read no time (fetch/runstatus.h).
EXIT_NO_TIME = 10

RUNNER_ID = 65534
CAP_SYS_TIME = 25
ALWAYS_ON_SETTINGS = "\r\n[setup]\r\ntype=lan\r\nproxy=on\r\nhost=127.0.0.1\r\nport=9\r\nadjust=0\r\n"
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
        self.form = self.install(config["formwindow"], "adjust_formwindow")
        guard = self.install(config["clockshim"], "clockshim.so")
        runtime = config.get("asan_runtime") or ""
        self.preload = (runtime + ":" if runtime else "") + guard
        self.home = self.folder("home")
        self.xdg = self.folder("xdg")
        # Always-on, through a "proxy" on loopback that nothing listens on: no
        # run here ever gets as far as a fetch, and none could leave the host.
        self.write("adjust.dat", ALWAYS_ON_SETTINGS)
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


def unattended_environment(box):
    """The start runs: no display (an unattended run then takes the offscreen
    platform, and the floors are given it), the clock shim preloaded."""
    env = runner_environment(box, "")
    del env["DISPLAY"]
    env.update(QT_QPA_PLATFORM="offscreen", LD_PRELOAD=box.preload)
    return env


def run_native(box, command, env, timeout=60, expect=0):
    """Runs `command` (as the runner) to its end: wall time, CPU time (ms) and
    peak resident memory (KiB) of the program itself (setpriv execs it). Any
    exit status but `expect` is an error."""
    started = time.monotonic()
    process = subprocess.Popen(box.as_runner(command), env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        _, status, usage = os.wait4(process.pid, 0)
    except BaseException:
        process.kill()
        process.wait()
        raise
    process.returncode = os.waitstatus_to_exitcode(status)
    wall = (time.monotonic() - started) * 1000.0
    error = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if process.returncode != expect:
        raise BenchError("%s ended with %d: %s" % (command[0], process.returncode, error[-400:]))
    return {"wall_ms": wall, "cpu_ms": (usage.ru_utime + usage.ru_stime) * 1000.0,
            "hwm_kb": usage.ru_maxrss}


def callgrind_count(box, command, env, name, toggle=None, timeout=300, expect=0):
    """The instructions `command` executes under callgrind: all of them, or
    those inside the function `toggle` (and what it calls) alone."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        raise BenchError("valgrind is missing: no instruction counts")
    out = os.path.join(box.dir, "callgrind.%s.out" % name)
    argv = [valgrind, "--tool=callgrind", "--callgrind-out-file=" + out]
    if toggle:
        argv += ["--collect-atstart=no", "--toggle-collect=" + toggle]
    result = subprocess.run(box.as_runner(argv + command), env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, timeout=timeout)
    if result.returncode != expect:
        raise BenchError("%s under callgrind ended with %d: %s"
                         % (name, result.returncode, result.stderr.decode(errors="replace")[-600:]))
    count = None
    with open(out) as data:
        for line in data:
            if line.startswith(("summary:", "totals:")):
                count = int(line.split()[1])
    os.unlink(out)
    if not count:
        raise BenchError("%s: callgrind counted nothing" % name)
    return count


def measure_start_instructions(box, runs, counted_runs):
    """An unattended start to the dial-up gate (the settings say dial-up and no
    link is up, so the run ends at its first tick) against the bare window and
    the form alone, each closing after the same second: instructions under
    callgrind, and CPU time and peak memory of native runs."""
    env = unattended_environment(box)
    # Dial-up: the gate ends the run at the first tick, before any fetch.
    box.write("adjust.dat", "\r\n[setup]\r\ntype=dialup\r\nproxy=on\r\nhost=127.0.0.1\r\n"
              "port=9\r\nadjust=0\r\n")
    close = ["--close-after-ms", str(CLOSE_AFTER_MS)]
    programs = {"tool": [box.program, "-s"], "floor": [box.floor] + close,
                "form": [box.form] + close}
    # An unattended run that stops at the gate read no time: its own status
    # for that (kExitNoTime in fetch/runstatus.h); the floors end with 0.
    expect = {"tool": EXIT_NO_TIME, "floor": 0, "form": 0}
    results = {name: {"instructions": [], "native": []} for name in programs}
    for name, command in programs.items():
        run_native(box, command, env, expect=expect[name])  # warm-up: fonts and the loader's caches
    for i in range(runs):
        for name in (list(programs) if i % 2 == 0 else list(reversed(list(programs)))):
            results[name]["native"].append(
                run_native(box, programs[name], env, expect=expect[name]))
    for i in range(counted_runs):
        for name, command in programs.items():
            results[name]["instructions"].append(
                callgrind_count(box, command, env, "start-%s-%d" % (name, i),
                                expect=expect[name]))
    box.write("adjust.dat", ALWAYS_ON_SETTINGS)
    return results


class TimePage:
    """tests/support/timepage.py on loopback: plain (answering as a proxy
    answers the absolute url) or, given a certificate, an https origin."""

    def __init__(self, config, folder, certificate=None):
        self.portfile = os.path.join(folder, "port-%s" % ("tls" if certificate else "plain"))
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        if certificate:
            env.update(TLS_CERT=certificate + ".pem", TLS_KEY=certificate + ".key")
        script = os.path.join(config["source_dir"], "tests", "support", "timepage.py")
        self.process = subprocess.Popen([sys.executable, script, self.portfile], env=env)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.portfile):
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise BenchError("the loopback time page did not start")
            time.sleep(0.02)
        with open(self.portfile) as port:
            self.port = int(port.read())

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


def measure_fetch_instructions(config, box, counted_runs):
    """One fetch in a fresh process, counted from Start to the clock decision
    (adjust_fetchcount, AdjustBenchMeasuredFetch) against curl's transfer
    (curl_easy_perform) from the same loopback page: plain through the page
    as a proxy, and https straight to it with the test authority named by
    file on both sides (SSL_CERT_FILE for the tool, --cacert for curl)."""
    curl = shutil.which("curl")
    if curl is None:
        raise BenchError("curl is missing: the fetches have no floor")
    certs = os.path.join(box.dir, "certs")
    script = os.path.join(config["source_dir"], "tests", "support", "make-test-certs.sh")
    if subprocess.run(["sh", script, certs]).returncode != 0:
        raise BenchError("making the test certificates failed; see %s" % certs)
    for folder, _, files in os.walk(certs):
        for name in [folder] + [os.path.join(folder, f) for f in files]:
            os.chmod(name, 0o755 if os.path.isdir(name) else 0o644)
    ca = os.path.join(certs, "ca.pem")
    env = runner_environment(box, "")
    del env["DISPLAY"]
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                 "ALL_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_DIR", "CURL_CA_BUNDLE"):
        env.pop(name, None)
    env.update(QT_QPA_PLATFORM="offscreen", LD_PRELOAD=box.preload, SSL_CERT_FILE=ca)
    tool = [box.install(config["fetchcount"], "adjust_fetchcount")]
    module = os.path.join(box.dir, "adjust-tls.so")
    counts = {key: [] for key in ("tool", "curl", "https_tool", "https_curl")}
    plain = TimePage(config, box.dir)
    try:
        origin = TimePage(config, box.dir, os.path.join(certs, "good"))
        try:
            url = "http://time.example/cgi-bin/JST.pl"
            https = "https://127.0.0.1:%d/cgi-bin/JST.pl" % origin.port
            base = [curl, "-q", "-s", "-S", "-f", "-o", "/dev/null", "--http1.0"]
            for i in range(counted_runs):
                counts["tool"].append(callgrind_count(
                    box, tool + [url, module, str(plain.port)], env, "fetch-tool-%d" % i,
                    "AdjustBenchMeasuredFetch"))
                counts["curl"].append(callgrind_count(
                    box, base + ["-x", "http://127.0.0.1:%d" % plain.port, url], env,
                    "fetch-curl-%d" % i, "curl_easy_perform"))
                counts["https_tool"].append(callgrind_count(
                    box, tool + [https, module], env, "https-tool-%d" % i,
                    "AdjustBenchMeasuredFetch"))
                counts["https_curl"].append(callgrind_count(
                    box, base + ["--no-sessionid", "--cacert", ca, "--noproxy", "*", https], env,
                    "https-curl-%d" % i, "curl_easy_perform"))
        finally:
            origin.stop()
    finally:
        plain.stop()
    return counts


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


def instructions(value):
    return "%.2f M" % (value / 1e6)


def build_rows(start, idle, fetch, micro, idle_seconds, counted):
    rows = []
    misses = []

    def add(measure, tool, floor, ratio, budget, met):
        result = "—" if met is None else ("met" if met else "MISSED")
        if met is False:
            misses.append(measure)
        rows.append((measure, tool, floor, ratio, budget, result))

    def budgeted(measure, tool, floor, budget, fmt, floor_name="floor", prefix=""):
        ratio = tool.median / floor.median
        add(measure, tool.text(fmt), prefix + floor.text(fmt), "%.3f" % ratio,
            "≤ %.2f × %s" % (budget, floor_name), ratio <= budget)

    def informative(measure, tool, floor, fmt, prefix=""):
        add(measure, tool.text(fmt), prefix + floor.text(fmt), "%.2f" % (tool.median / floor.median),
            "informative", None)

    if counted is not None:
        gate = counted["start"]
        budgeted("Unattended start (-s) to the dial-up gate, instructions",
                 Figure(gate["tool"]["instructions"]), Figure(gate["floor"]["instructions"]),
                 START_BUDGET, instructions)
        informative("The same starts, CPU time (native)",
                    Figure(r["cpu_ms"] for r in gate["tool"]["native"]),
                    Figure(r["cpu_ms"] for r in gate["floor"]["native"]), ms)
        budgeted("The same starts, peak memory (native)",
                 Figure(r["hwm_kb"] for r in gate["tool"]["native"]),
                 Figure(r["hwm_kb"] for r in gate["floor"]["native"]), MEMORY_BUDGET, mib)
        informative("The form alone (no logic) to the same second, instructions",
                    Figure(gate["form"]["instructions"]), Figure(gate["floor"]["instructions"]),
                    instructions)
        informative("The form alone, CPU time (native)",
                    Figure(r["cpu_ms"] for r in gate["form"]["native"]),
                    Figure(r["cpu_ms"] for r in gate["floor"]["native"]), ms)

    painted_tool = Figure(r["painted_ms"] for r in start["tool"])
    painted_floor = Figure(r["painted_ms"] for r in start["floor"])
    informative("Start to window painted (X display)", painted_tool, painted_floor, ms)

    # The same path in CPU time of the program itself: what it costs, without
    # the waiting for a core that a loaded machine adds to the wall time.
    def start_cpu(result):
        if result["painted_cpu_ms"] >= 0:
            return result["painted_cpu_ms"]
        return result["painted_cpu_ticks"] * 10.0  # no schedstat: clock ticks

    informative("Start to window painted, CPU time", Figure(start_cpu(r) for r in start["tool"]),
                Figure(start_cpu(r) for r in start["floor"]), ms)
    informative("Peak memory (VmHWM) of the painted window",
                Figure(r["hwm_kb"] for r in start["tool"]),
                Figure(r["hwm_kb"] for r in start["floor"]), mib)

    if counted is not None:
        fetches = counted["fetch"]
        budgeted("One fetch, request to decision (loopback, through a proxy), instructions",
                 Figure(fetches["tool"]), Figure(fetches["curl"]), FETCH_BUDGET, instructions,
                 "curl", "curl: ")
    fetch_tool = Figure(fetch["tool_ms"])
    fetch_plain = Figure(fetch["plain_ms"])
    informative("One fetch, Start to decision (loopback), time against a blocking client",
                fetch_tool, fetch_plain, ms)

    if counted is not None:
        budgeted("One HTTPS fetch, a fresh process's first (module, OpenSSL's start, context, "
                 "authority file, handshake), instructions", Figure(fetches["https_tool"]),
                 Figure(fetches["https_curl"]), HTTPS_BUDGET, instructions, "curl", "curl: ")
    informative("One HTTPS fetch, a fresh process's first, time", Figure(fetch["https_tool_ms"]),
                Figure(fetch["curl_ms"]), ms, "curl: ")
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
    # Counted from the first second after the paint on (the watcher's settle).
    add("Idle, manual: wake-ups after the first second", manual_wake.text(per_second),
        floor_wake.text(per_second), "—", "≤ the floor's", manual_wake.max <= floor_wake.max)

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
             "%(https_rounds)d HTTPS rounds; %(gateruns)d native and %(counted)d counted "
             "(callgrind) runs of each unattended start and fetch.") % facts
    table = intro + "\n\n" + "\n".join(lines) + "\n"
    if facts["mode"] == "quick":
        table += ("\nQuick mode runs few starts: its times are a smoke test, while its "
                  "instruction counts, stable to a few tenths of a per cent, are checked.\n")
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
        gateruns=3 if quick else 11,
        counted=1 if quick else 3,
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
    counted = None
    if config.get("sanitized"):
        log("no instruction counts: valgrind cannot run a sanitized build")
    else:
        box = Sandbox(config)
        try:
            log("instructions: start to the dial-up gate, %d native and %d counted runs of each"
                % (facts["gateruns"], facts["counted"]))
            gate = measure_start_instructions(box, facts["gateruns"], facts["counted"])
            log("instructions: one fetch and one https fetch, %d counted runs of each"
                % facts["counted"])
            counted = {"start": gate, "fetch": measure_fetch_instructions(config, box,
                                                                          facts["counted"])}
        finally:
            box.remove()
    log("fetch: %d rounds of each, %d HTTPS rounds of each" % (facts["rounds"],
                                                               facts["https_rounds"]))
    fetch = measure_fetch(config, facts["rounds"], facts["https_rounds"])
    log("micro-benchmarks")
    micro = measure_micro(config, 3 if quick else 5, 0.05 if quick else 0.2)

    rows, misses = build_rows(start, idle, fetch, micro, facts["idle"], counted)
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
