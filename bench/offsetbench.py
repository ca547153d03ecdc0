#!/usr/bin/env python3
"""The offset side by side: this tool and Debian's htpdate against the same
loopback servers whose clocks run a known fraction of a second off ours.

Usage: offsetbench.py BENCH_JSON [--quick] [--offsets N] [--table PATH]

Each server is a loopback web server here whose every reply carries, in its
Date header (and as a time page), its clock: ours plus the row's offset. Each
tool is asked for that offset, directly and through a loopback relay that
holds each direction's bytes for 100 ms, and the table gives mean and worst
error, requests per server and the time each took.

Neither tool may set this machine's clock: both run as uid 65534 (when this
runs as root) without any capability (setpriv), with the tests' clock shim
preloaded, which catches every clock setter and only records what was asked.
htpdate runs with -q (query only). It is never installed: its Debian package
starts a daemon and a hook that set the clock from the network, so the
package is fetched with apt-get download and only its program is unpacked.
Every request goes to 127.0.0.1.
"""

import argparse
import email.utils
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

RUNNER_ID = 65534
HOLD_S = 0.100  # the relay's delay, each direction


class BenchError(Exception):
    pass


def log(message):
    print("offsetbench: " + message, file=sys.stderr, flush=True)


# --- the servers --------------------------------------------------------------


class Origin:
    """A loopback web server with a clock `offset` seconds ahead of ours. It
    answers every request (GET or HEAD, origin or absolute form) with its
    clock's time, one connection a thread, and counts the requests."""

    def __init__(self, offset):
        self.offset = offset
        self.requests = 0
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        # HTTP/1.1 keeps the connection for the next request (htpdate sends
        # all its requests on one); HTTP/1.0 and "Connection: close" end it.
        try:
            conn.settimeout(10)
            data = b""
            while True:
                while b"\r\n\r\n" not in data and len(data) < 65536:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                request, _, data = data.partition(b"\r\n\r\n")
                with self.lock:
                    self.requests += 1
                shown = time.time() + self.offset
                date = email.utils.formatdate(shown, usegmt=True)
                tod = time.strftime("%H:%M:%S", time.localtime(shown))
                head = request.startswith(b"HEAD ")
                lowered = request.lower()
                keep = b" http/1.1\r\n" in lowered.split(b"\r\n", 1)[0] + b"\r\n" and \
                    b"connection: close" not in lowered
                body = "<script>var t = Date.parse(\"%s\");</script>\n" % tod
                reply = "HTTP/1.1 200 OK\r\nDate: %s\r\nContent-Type: text/html\r\n" \
                        "Content-Length: %d\r\nConnection: %s\r\n\r\n" % (
                            date, len(body), "keep-alive" if keep else "close")
                conn.sendall((reply if head else reply + body).encode())
                if not keep:
                    conn.shutdown(socket.SHUT_WR)
                    return
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        self.running = False
        self.listener.close()


class Relay:
    """A loopback TCP relay in front of `port` that passes each direction's
    bytes on HOLD_S after they came: a path 2 × HOLD_S long, the same both
    ways."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target), timeout=10)
            except OSError:
                client.close()
                continue
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self.pipe, args=(source, sink), daemon=True).start()

    @staticmethod
    def pipe(source, sink):
        came = time.monotonic()
        try:
            while True:
                chunk = source.recv(65536)
                came = time.monotonic()
                if not chunk:
                    break
                # In order: each piece waits out its own delay after the one before.
                time.sleep(max(0.0, came + HOLD_S - time.monotonic()))
                sink.sendall(chunk)
            time.sleep(max(0.0, came + HOLD_S - time.monotonic()))
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def stop(self):
        self.listener.close()


# --- the tools ----------------------------------------------------------------


def as_runner(command):
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        raise BenchError("setpriv is missing")
    base = [setpriv]
    if os.geteuid() == 0:
        base += ["--reuid=%d" % RUNNER_ID, "--regid=%d" % RUNNER_ID, "--clear-groups"]
    return base + ["--inh-caps=-all", "--bounding-set=-all", "--"] + command


def htpdate_program(workdir):
    """htpdate on this machine's PATH, else the program unpacked from Debian's
    package (never installed)."""
    found = shutil.which("htpdate") or (os.path.exists("/usr/sbin/htpdate") and "/usr/sbin/htpdate")
    if found:
        return found
    unpacked = os.path.join(workdir, "htpdate-root")
    program = os.path.join(unpacked, "usr", "sbin", "htpdate")
    if not os.path.exists(program):
        os.makedirs(unpacked, exist_ok=True)
        subprocess.run(["apt-get", "download", "htpdate"], cwd=workdir, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        debs = [name for name in os.listdir(workdir) if name.startswith("htpdate_")]
        if not debs:
            raise BenchError("apt-get download htpdate gave no package")
        subprocess.run(["dpkg-deb", "-x", os.path.join(workdir, debs[0]), unpacked], check=True)
    return program


class Box:
    """A folder the runner owns, with the programs copied in."""

    def __init__(self, config):
        self.dir = tempfile.mkdtemp(prefix="adjust-offsetbench-")
        os.chmod(self.dir, 0o755)
        self.program = self.install(config["program"], "adjust")
        self.install(config["tls_module"], "adjust-tls.so")
        runtime = config.get("asan_runtime") or ""
        self.preload = (runtime + ":" if runtime else "") + self.install(config["clockshim"],
                                                                         "clockshim.so")
        self.count = 0

    def install(self, source, name):
        target = os.path.join(self.dir, name)
        shutil.copy2(source, target)
        os.chmod(target, 0o755)
        return target

    def run_folder(self):
        self.count += 1
        path = os.path.join(self.dir, "run%d" % self.count)
        os.mkdir(path)
        for name in ("adjust", "adjust-tls.so"):
            shutil.copy2(os.path.join(self.dir, name), os.path.join(path, name))
        if os.geteuid() == 0:
            os.chown(path, RUNNER_ID, RUNNER_ID)
        return path

    def environment(self, folder):
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": folder,
               "XDG_RUNTIME_DIR": folder, "QT_QPA_PLATFORM": "offscreen",
               "LD_PRELOAD": self.preload,
               "ADJUST_TEST_CLOCK_LOG": os.path.join(folder, "clock.log"),
               "ADJUST_TEST_CLOCK_RESULT": "ok",
               "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/adjust-offsetbench/bus"}
        if "TZ" in os.environ:
            env["TZ"] = os.environ["TZ"]
        return env

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def run_adjust(box, origin, port):
    folder = box.run_folder()
    settings = ("\r\n[setup]\r\ntype=lan\r\nproxy=on\r\nhost=127.0.0.1\r\nport=%d\r\n"
                "url=http://127.0.0.1:%d/\r\nsource=date\r\n" % (port, origin.port))
    with open(os.path.join(folder, "adjust.dat"), "w", newline="") as out:
        out.write(settings)
    if os.geteuid() == 0:
        os.chown(os.path.join(folder, "adjust.dat"), RUNNER_ID, RUNNER_ID)
    done = subprocess.run(as_runner([os.path.join(folder, "adjust"), "-s0"]),
                          env=box.environment(folder), capture_output=True, text=True,
                          timeout=60)
    took = None
    match = re.search(r"取得に ([0-9]+) ミリ秒かかりました", done.stdout)
    if match:
        took = int(match.group(1)) / 1000.0
    offset = None
    try:
        with open(os.path.join(folder, "clock.log")) as calls:
            found = re.search(r"offset_us=(-?[0-9]+)", calls.read())
            if found:
                offset = int(found.group(1)) / 1e6
    except OSError:
        pass
    return offset, took


def run_htpdate(box, program, precision, port):
    folder = box.run_folder()
    command = [program, "-q", "-d"]
    if precision is not None:
        command += ["-p", str(precision)]
    command.append("127.0.0.1:%d" % port)
    started = time.monotonic()
    done = subprocess.run(as_runner(command), env=box.environment(folder), capture_output=True,
                          text=True, timeout=120)
    took = time.monotonic() - started
    text = done.stdout + done.stderr
    match = re.search(r"[Oo]ffset:?\s*(-?[0-9]+(?:\.[0-9]+)?)\s*seconds", text)
    return (float(match.group(1)) if match else None), took


# --- the table ----------------------------------------------------------------


def measure(box, tool, path, offsets):
    """All offsets at once, each against its own server (and relay)."""
    results = [None] * len(offsets)

    def one(index):
        origin = Origin(offsets[index])
        relay = Relay(origin.port) if path == "relay" else None
        port = relay.port if relay else origin.port
        try:
            if tool[0] == "adjust":
                measured, took = run_adjust(box, origin, port)
            else:
                measured, took = run_htpdate(box, tool[1], tool[2], port)
        finally:
            if relay:
                relay.stop()
            origin.stop()
        results[index] = (measured, took, origin.requests)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(offsets))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def row(name, path, offsets, results):
    errors = [abs(r[0] - o) * 1000 for r, o in zip(results, offsets) if r[0] is not None]
    missed = sum(1 for r in results if r[0] is None)
    if not errors:
        return "| %s | %s | no offset | | | |" % (name, path)
    requests = [r[2] for r in results]
    took = [r[1] for r in results if r[1] is not None]
    return "| %s | %s | %.1f ms | %.1f ms | %s | %s |%s" % (
        name, path, statistics.mean(errors), max(errors),
        "%d–%d" % (min(requests), max(requests)),
        "%.1f s (%.1f–%.1f)" % (statistics.mean(took), min(took), max(took)) if took else "?",
        " %d of %d gave none" % (missed, len(results)) if missed else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("config", help="bench.json from the build folder")
    parser.add_argument("--quick", action="store_true", help="fewer offsets")
    parser.add_argument("--offsets", type=int, help="offsets spread over the second")
    parser.add_argument("--table", help="write the table to this file too")
    args = parser.parse_args()
    with open(args.config) as source:
        config = json.load(source)
    quick = args.quick or os.environ.get("BENCH_QUICK", "") not in ("", "0")
    count = args.offsets or (4 if quick else 10)
    # Ahead and behind, spread over the second.
    offsets = [(1 if i % 2 == 0 else -1) * (10 + (i + 0.37) / count) for i in range(count)]

    box = Box(config)
    try:
        htpdate = htpdate_program(box.dir)
        tools = [("adjust", None, None, "adjust (source=date, samples default 8)"),
                 ("htpdate", htpdate, 7, "htpdate -q -d -p 7"),
                 ("htpdate", htpdate, None, "htpdate -q -d (default precision)")]
        lines = ["| tool | path | mean error | worst | requests | time |",
                 "|---|---|---|---|---|---|"]
        for path in ("direct", "relay"):
            for tool in tools:
                log("%s, %s: %d offsets" % (tool[3], path, count))
                results = measure(box, tool, path, offsets)
                lines.append(row(tool[3], "direct" if path == "direct" else
                                 "relay, 100 ms each way", offsets, results))
    finally:
        box.remove()
    table = "\n".join(lines) + "\n"
    print(table)
    if args.table:
        with open(args.table, "w", encoding="utf-8") as out:
            out.write(table)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (BenchError, OSError, subprocess.SubprocessError) as error:
        log("error: %s" % error)
        sys.exit(1)
