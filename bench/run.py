#!/usr/bin/python3
"""Runs every benchmark and prints one table (called by bench/run.sh, which
builds the programs and warms up wine first).

Each figure is measured against its floor on the same machine in the same
run, and reported as medians with their spread and the ratio of the medians.
A figure that cannot be measured shows as an error row; the run still ends
with status 0 (a benchmark informs, it never fails a build).

Usage: run.py --build BUILD_DIR --windows-build WIN_BUILD_DIR
"""

import argparse
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN = os.path.join(ROOT, "standin")
ENGINE_SCRIPTS = os.path.join(ROOT, "bench", "jython")
SERVICE_PYTHON = os.environ.get("SERVICE_PYTHON") or "/usr/bin/python3"
JARS = ["/usr/share/java/bcprov.jar", "/usr/share/java/bcpkix.jar"]

MIB = 1024 * 1024
DOWNLOAD_SIZES = [10 * MIB, 50 * MIB, 200 * MIB]
FILE_PATH = "/server/abc/tmy/1979/2023/epw"  # what the scripted user asks for
SAVED_NAME = "abc-tmy-1979-2023.epw"
# The pace of the service for the capped-heap runs (see the notes printed
# with the table): 64 KiB every 1/32 s, at most 2 MiB/s.
PACE = {"kind": "slow_body", "chunk": 64 * 1024, "delay": 1.0 / 32}
PACE_TEXT = "2 MiB/s"

# The installer's layout on Windows, written under wine by setup.exe.
WINE_LOGIN = "nimbrel-bench"
HOST_VERSION = "8.0"


_STARTED = time.time()


def log(message):
    sys.stderr.write("bench: [%4.0f s] %s\n" % (time.time() - _STARTED,
                                                  message))
    sys.stderr.flush()


# -- numbers ------------------------------------------------------------------

def median(samples):
    return statistics.median(samples)


def spread(samples):
    """Half the interquartile range, as a fraction of the median (None for a
    single sample)."""
    if len(samples) < 2:
        return None
    q1, _, q3 = statistics.quantiles(samples, n=4, method="inclusive")
    m = median(samples)
    return (q3 - q1) / 2 / m if m else None


def fmt_time(seconds):
    if seconds < 1e-3:
        return "%.0f us" % (seconds * 1e6)
    if seconds < 1:
        return "%.1f ms" % (seconds * 1e3) if seconds < 0.1 else \
            "%.0f ms" % (seconds * 1e3)
    return "%.2f s" % seconds


def fmt_rate(bytes_per_second):
    return "%.2f MiB/s" % (bytes_per_second / MIB)


def fmt_mib(kib):
    return "%.0f MiB" % (kib / 1024.0)


def fmt_size(size):
    return "%.1f MiB" % (size / MIB) if size >= MIB else \
        "%.0f KiB" % (size / 1024.0)


def with_spread(text, samples):
    s = spread(samples)
    return text if s is None else "%s ±%.0f%%" % (text, s * 100)


class Row(object):
    def __init__(self, figure, measured="", floor="", ratio=None, goal="",
                 met="", n=""):
        self.figure = figure
        self.measured = measured
        self.floor = floor
        self.ratio = "" if ratio is None else (
            ratio if isinstance(ratio, str) else "%.2f" % ratio)
        self.goal = goal
        self.met = met
        self.n = str(n)


def error_row(figure, error):
    text = str(error).strip().splitlines()
    return Row(figure, measured="error: %s" % (text[-1] if text else error),
               met="error")


def ratio_row(figure, measured, floor, fmt, goal_text, goal, n,
              higher_is_better=False):
    """A row comparing the median of `measured` samples with the median of
    `floor` samples. For rates (higher is better) the ratio is measured over
    floor as well; `goal(ratio)` says whether the goal is met (None: the
    figure is only reported)."""
    m, f = median(measured), median(floor)
    ratio = m / f
    met = "-" if goal is None else ("yes" if goal(ratio) else "NO")
    return Row(figure, with_spread(fmt(m), measured),
               with_spread(fmt(f), floor), ratio, goal_text, met, n)


# -- processes ----------------------------------------------------------------

class Timeout(Exception):
    pass


def run_measured(command, env=None, timeout=None, stdout=None, stderr=None):
    """Runs `command` (a process of ours, waited for by its id) and returns
    (exit status, wall seconds, peak resident memory in KiB)."""
    start = time.perf_counter()
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                               stdout=stdout or subprocess.DEVNULL,
                               stderr=stderr or subprocess.DEVNULL)
    deadline = None if timeout is None else start + timeout
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            break
        if deadline is not None and time.perf_counter() > deadline:
            process.kill()
            os.wait4(process.pid, 0)
            raise Timeout("%s did not end within %d s; stopped"
                          % (os.path.basename(command[0]), timeout))
        time.sleep(0.005)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, seconds, usage.ru_maxrss


def run_quick(command, env=None):
    """Runs a short command and returns (exit status, seconds, stderr)."""
    start = time.perf_counter()
    done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return done.returncode, time.perf_counter() - start, done.stderr


def paired(rounds, first, second):
    """Runs `first` and `second` alternately (which goes first swaps every
    round); returns their two lists of results."""
    a, b = [], []
    for i in range(rounds):
        if i % 2 == 0:
            a.append(first())
            b.append(second())
        else:
            b.append(second())
            a.append(first())
    return a, b


# -- 1. installer -------------------------------------------------------------

def installer_rows(build, scratch):
    rows = []
    figure = "Installer: installation step (Darwin layout), in process"
    try:
        out = os.path.join(scratch, "installer_bench.json")
        env = dict(os.environ, TMPDIR=scratch)
        done = subprocess.run(
            [os.path.join(build, "bench", "installer_bench"),
             "--benchmark_repetitions=10", "--benchmark_min_time=0.1",
             "--benchmark_enable_random_interleaving=true",
             "--benchmark_out=" + out, "--benchmark_out_format=json",
             "--benchmark_format=console"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, timeout=300)
        if done.returncode != 0:
            raise RuntimeError("installer_bench exited with status %d: %s"
                               % (done.returncode, done.stderr.decode()))
        with open(out) as f:
            report = json.load(f)
        times = {}
        for run in report["benchmarks"]:
            if run.get("error_occurred"):
                raise RuntimeError("%s: %s" % (run["name"],
                                               run.get("error_message")))
            if run.get("run_type") != "iteration":
                continue
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[
                run["time_unit"]]
            name = run["run_name"].split("/")[0]
            times.setdefault(name, []).append(run["real_time"] * scale)
        install, floor = times["BM_InstallPlugin"], times["BM_PosixFloor"]
        given = times["BM_InstallPluginGivenIdentifier"]
        rows.append(ratio_row(figure, install, floor, fmt_time, "<= 1.25",
                              lambda r: r <= 1.25, len(install)))
        rows.append(ratio_row(
            "Installer: the same step with a given identifier (no random "
            "draw)", given, floor, fmt_time, "report", None, len(given)))
    except Exception as e:
        rows.append(error_row(figure, e))
    return rows


def wine_env():
    env = dict(os.environ)
    env.update(WINEDEBUG="-all", LOGNAME=WINE_LOGIN)
    return env


def wine_rows(windows_build, scratch, rounds):
    figure = "Installer: setup.exe install under warm wine vs wine cmd /c exit"
    try:
        prefix = os.environ.get("WINEPREFIX")
        if not prefix:
            raise RuntimeError("WINEPREFIX is not set (run bench/run.sh)")
        setup_exe = os.path.join(windows_build, "bin", "setup", "setup.exe")
        user_root = os.path.join(prefix, "drive_c", "users", WINE_LOGIN)
        host_data = os.path.join(user_root, "AppData", "Roaming", "McNeel",
                                 "Rhinoceros")
        version = os.path.join(host_data, HOST_VERSION)
        plugins = os.path.join(version, "Plug-ins")
        shutil.rmtree(user_root, ignore_errors=True)
        os.makedirs(version)
        env = wine_env()

        def install():
            status, seconds, err = run_quick(["wine", setup_exe], env)
            if status != 0:
                raise RuntimeError("setup.exe exited with status %d: %s"
                                   % (status, err.decode(errors="replace")))
            made = os.listdir(plugins)
            files = [name for _, _, names in os.walk(plugins) for name in names]
            if len(made) != 1 or len(files) != 4:
                raise RuntimeError("setup.exe made %r with %d files, not one "
                                   "plug-in folder with 4" % (made, len(files)))
            shutil.rmtree(plugins)
            return seconds

        def cmd_exit():
            status, seconds, err = run_quick(["wine", "cmd", "/c", "exit"], env)
            if status != 0:
                raise RuntimeError("wine cmd /c exit exited with status %d"
                                   % status)
            return seconds

        install(), cmd_exit()  # warm-up
        setup, floor = paired(rounds, install, cmd_exit)
        shutil.rmtree(user_root, ignore_errors=True)
        return [ratio_row(figure, setup, floor, fmt_time, "report", None,
                          rounds)]
    except Exception as e:
        return [error_row(figure, e)]


def native_failure_rows(build, rounds):
    figure = 'Installer: native setup failure run ("Unsupported OS") vs /bin/true'
    try:
        setup = os.path.join(build, "bin", "setup", "setup")
        env = dict(os.environ, LOGNAME="nimbrel-bench")

        def fail():
            status, seconds, err = run_quick([setup], env)
            if status != 1 or err != b"setup: Unsupported OS\n":
                raise RuntimeError("setup exited with status %d and said %r"
                                   % (status, err))
            return seconds

        def true():
            return run_quick(["/bin/true"], env)[1]

        fail(), true()
        measured, floor = paired(rounds, fail, true)
        return [ratio_row(figure, measured, floor, fmt_time, "report", None,
                          rounds)]
    except Exception as e:
        return [error_row(figure, e)]


# -- the stand-in service and the engine ----------------------------------------

class Service(object):
    """The stand-in weather service, one process of ours for the whole run."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.certs = os.path.join(scratch, "certs")
        subprocess.run(["bash", os.path.join(STANDIN, "make_certs.sh"),
                        self.certs], check=True, stdin=subprocess.DEVNULL)
        ready = os.path.join(scratch, "service-ready.json")
        self.out = open(os.path.join(scratch, "service-output.txt"), "wb")
        self.process = subprocess.Popen(
            [SERVICE_PYTHON, os.path.join(STANDIN, "weather_service.py"),
             "--cert", os.path.join(self.certs, "trusted", "server.pem"),
             "--key", os.path.join(self.certs, "trusted", "server.key"),
             "--ready-file", ready, "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=self.out, stderr=self.out)
        deadline = time.time() + 30
        while not os.path.isfile(ready):
            if self.process.poll() is not None or time.time() > deadline:
                self.stop()
                with open(os.path.join(scratch, "service-output.txt")) as f:
                    said = f.read()
                raise RuntimeError("the stand-in service did not start:\n"
                                   + said)
            time.sleep(0.05)
        with open(ready) as f:
            info = json.load(f)
        self.port = info["port"]
        self.control_port = info["control_port"]
        self.host = "127.0.0.1:%d" % self.port
        self.ca = os.path.join(self.certs, "trusted", "ca.pem")

    def control(self, path, data):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        request = urllib.request.Request(
            "http://127.0.0.1:%d%s" % (self.control_port, path),
            data=json.dumps(data).encode(), method="POST")
        with opener.open(request, timeout=30) as answer:
            answer.read()

    def prepare(self, size, paced=False):
        """Resets the service, then sets the file size (and the pace)."""
        self.control("/reset", {})
        self.control("/file_size", {"size": size})
        if paced:
            self.control("/fault", PACE)

    def stop(self):
        process, self.process = self.process, None
        if process is not None:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            process.stdin.close()
        self.out.close()


def engine_env(service, scratch, heap=None):
    env = {key: value for key, value in os.environ.items()
           if key not in ("SSL_CERT_DIR", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS",
                          "JDK_JAVA_OPTIONS")}
    env.update(
        JYTHONPATH=":".join(JARS + [STANDIN, ENGINE_SCRIPTS]),
        SSL_CERT_FILE=service.ca,
        PYTHONDONTWRITEBYTECODE="1",
        HOME=os.path.join(scratch, "home"),
        no_proxy="127.0.0.1,localhost",
        NO_PROXY="127.0.0.1,localhost")
    if heap:
        env["JAVA_TOOL_OPTIONS"] = "-Xmx%s" % heap
    return env


def jython():
    found = os.environ.get("JYTHON") or shutil.which("jython")
    if not found:
        raise RuntimeError("jython not found (install: jython libbcpkix-java)")
    return found


def run_engine(script, args, env, scratch, name, timeout):
    """Runs an engine script of bench/jython; returns its JSON result."""
    out = os.path.join(scratch, name + ".json")
    said = os.path.join(scratch, name + ".stderr.txt")
    with open(said, "wb") as err:
        status, _, _ = run_measured(
            [jython(), "-B", os.path.join(ENGINE_SCRIPTS, script),
             "--out", out] + args, env=env, timeout=timeout, stderr=err)
    if status != 0 or not os.path.isfile(out):
        with open(said, errors="replace") as f:
            text = f.read()
        raise RuntimeError("%s exited with status %d:\n%s"
                           % (script, status, text[-3000:]))
    with open(out) as f:
        return json.load(f)


def install_plugin(build, scratch):
    """Lays out the plug-in folder with the installer's own step; returns
    the path of the installed command script."""
    host_data = os.path.join(scratch, "host-data")
    os.makedirs(os.path.join(host_data, HOST_VERSION))
    done = subprocess.run(
        [os.path.join(build, "bench", "bench_install_into"), host_data,
         HOST_VERSION], check=True, stdout=subprocess.PIPE,
        stdin=subprocess.DEVNULL)
    plugin = done.stdout.decode().strip()
    return os.path.join(plugin, "dev", "Nimbrel4Rhino_cmd.py")


# -- 2. dialog ----------------------------------------------------------------

def dialog_rows(service, script, scratch, engine):
    sizes = [1000, 10000, 100000]
    try:
        service.control("/reset", {})
        result = run_engine(
            "dialog_bench.py",
            ["--service-host", service.host,
             "--control-port", str(service.control_port), "--script", script,
             "--sizes", ",".join(str(s) for s in sizes),
             "--min-reps", "5", "--max-reps", "15", "--warmup", "2",
             "--budget", "12"],
            engine_env(service, scratch), scratch, "dialog", timeout=900)
    except Exception as e:
        return [error_row("Dialog opening", e)]
    engine.update(result["engine"])
    rows = []
    per_city = {}
    for entry in result["sizes"]:
        cities, command, floor = (entry["cities"], entry["command"],
                                  entry["floor"])
        rows.append(ratio_row(
            "Dialog: RunCommand to dialog shown, %s cities (%s list)"
            % ("{:,}".format(cities), fmt_size(entry["body_bytes"])),
            command, floor, fmt_time, "<= 1.5", lambda r: r <= 1.5,
            len(command)))
        per_city[cities] = [t / cities for t in command]
    if 1000 in per_city and 100000 in per_city:
        big, small = per_city[100000], per_city[1000]
        rows.append(Row(
            "Dialog: time per city, 100,000 (measured) vs 1,000 (floor col.)",
            with_spread("%.1f us" % (median(big) * 1e6), big),
            with_spread("%.1f us" % (median(small) * 1e6), small),
            median(big) / median(small), "<= 2",
            "yes" if median(big) / median(small) <= 2 else "NO",
            "%d/%d" % (len(big), len(small))))
    return rows


# -- 3. download ----------------------------------------------------------------

def download_throughput_rows(service, script, scratch, engine):
    """10, 50 and 200 MiB in one warm engine process."""
    folder = os.path.join(scratch, "downloads-warm")
    os.makedirs(folder)
    try:
        service.control("/reset", {})
        plan = "%d:3:7,%d:2:3,%d:2:2" % tuple(DOWNLOAD_SIZES)
        result = run_engine(
            "download_bench.py",
            ["--service-host", service.host,
             "--control-port", str(service.control_port), "--script", script,
             "--folder", folder, "--plan", plan, "--budget", "25"],
            engine_env(service, scratch), scratch, "download", timeout=900)
    except Exception as e:
        return [error_row("Download throughput (warm engine)", e)]
    engine.update(result["engine"])
    rows = []
    for entry in result["sizes"]:
        size = entry["bytes"]
        command = [size / t for t in entry["command"]]
        floor = [size / t for t in entry["floor"]]
        rows.append(ratio_row(
            "Download: throughput, %d MiB, warm engine" % (size // MIB),
            command, floor, fmt_rate, ">= 0.9", lambda r: r >= 0.9,
            len(command)))
    return rows


def host_args(script, service, folder):
    return [script, "--service-host", service.host, "--timeout", "120",
            "--pick-index", "Select a city:=0",
            "--pick", "Select a weather file=TMY",
            "--pick", "Select Start Year:=1979",
            "--pick", "Select End Year:=2023",
            "--pick", "Select file type:=EPW",
            "--type", "Download Path (Absolute Path):=" + folder,
            "--press", "OK"]


def fresh_run(mode, size, service, script, scratch, name, heap=None,
              paced=False, timeout=400):
    """One download in a fresh engine process. Returns a dict: ok, error,
    seconds (the download, as the engine timed it), rss_kib (peak resident
    memory of the process), wall (seconds of the whole process)."""
    service.prepare(size, paced)
    env = engine_env(service, scratch, heap)
    out = os.path.join(scratch, name + ".json")
    said = os.path.join(scratch, name + ".stderr.txt")
    folder = os.path.join(scratch, "downloads-" + name)
    os.makedirs(folder)
    url = "https://%s%s" % (service.host, FILE_PATH)
    if mode == "command":
        args = ["command", "--"] + host_args(script, service, folder)
    else:
        args = [mode, url]
    run = {"ok": False, "error": None}
    try:
        with open(said, "wb") as err, \
                open(os.path.join(scratch, name + ".stdout.txt"), "wb") as so:
            status, wall, rss = run_measured(
                [jython(), "-B", os.path.join(ENGINE_SCRIPTS, "fresh_run.py"),
                 "--out", out] + args, env=env, timeout=timeout, stdout=so,
                stderr=err)
        run.update(status=status, wall=wall, rss_kib=rss)
    except Timeout as e:
        run["error"] = str(e)
        return run
    finally:
        service.control("/reset", {})
    report = {}
    if os.path.isfile(out):
        with open(out) as f:
            report = json.load(f)
    with open(said, errors="replace") as f:
        stderr_text = f.read()
    run["seconds"] = report.get("seconds")
    if mode == "command":
        saved = os.path.join(folder, SAVED_NAME)
        length = os.path.getsize(saved) if os.path.isfile(saved) else None
        run["ok"] = status == 0 and report.get("ok") and length == size
        if not run["ok"]:
            run["error"] = report.get("error") or (
                "saved %s bytes of %d" % (length, size))
    else:
        run["ok"] = status == 0 and report.get("ok") and \
            report.get("bytes") == size
        if not run["ok"]:
            run["error"] = report.get("error") or (
                "read %s bytes of %d" % (report.get("bytes"), size))
    if not run["ok"]:
        if "OutOfMemoryError" in stderr_text or "MemoryError" in str(
                run["error"]):
            kind = "java.lang.OutOfMemoryError" if "OutOfMemoryError" in \
                stderr_text else run["error"]
            run["error"] = "%s (exit status %d)" % (kind, status)
        elif not run["error"]:
            run["error"] = "exit status %d" % status
    shutil.rmtree(folder, ignore_errors=True)
    return run


def memory_rows(service, script, scratch):
    """Fresh engine processes, default heap, the service at full speed:
    peak memory at 10 and 200 MiB for the command and the read loop."""
    small, big = DOWNLOAD_SIZES[0], DOWNLOAD_SIZES[2]
    runs = {}
    plan = [("command", small, 2), ("loop", small, 2), ("command", big, 1),
            ("loop", big, 1)]
    for mode, size, count in plan:
        for i in range(count):
            name = "fresh-%s-%d-%d" % (mode, size // MIB, i)
            log("%s, %d MiB, fresh engine" % (mode, size // MIB))
            run = fresh_run(mode, size, service, script, scratch, name)
            if not run["ok"]:
                raise RuntimeError("%s download of %d MiB in a fresh engine "
                                   "failed: %s" % (mode, size // MIB,
                                                   run["error"]))
            runs.setdefault((mode, size), []).append(run)
    rows = []
    cmd_big = [r["rss_kib"] for r in runs[("command", big)]]
    cmd_small = [r["rss_kib"] for r in runs[("command", small)]]
    loop_big = [r["rss_kib"] for r in runs[("loop", big)]]
    loop_small = [r["rss_kib"] for r in runs[("loop", small)]]
    rows.append(ratio_row(
        "Download: command peak RSS, 200 MiB (measured) vs 10 MiB (floor col.)",
        cmd_big, cmd_small, fmt_mib, "0.9-1.1", lambda r: 0.9 <= r <= 1.1,
        "%d/%d" % (len(cmd_big), len(cmd_small))))
    rows.append(ratio_row(
        "Download: read-loop peak RSS, 200 MiB vs 10 MiB (engine's own)",
        loop_big, loop_small, fmt_mib, "report", None,
        "%d/%d" % (len(loop_big), len(loop_small))))
    rows.append(ratio_row(
        "Download: peak RSS at 200 MiB, command vs read loop",
        cmd_big, loop_big, fmt_mib, "report", None,
        "%d/%d" % (len(cmd_big), len(loop_big))))
    return rows


def capped_heap_rows(service, script, scratch):
    """Fresh engine processes with the heap capped at 64 MiB and the service
    paced: the command's 200 MiB download against reading the whole body at
    once, and the command's peak memory at 10 and 200 MiB."""
    small, big = DOWNLOAD_SIZES[0], DOWNLOAD_SIZES[2]
    log("command, 10 MiB, -Xmx64m, paced")
    cmd_small = fresh_run("command", small, service, script, scratch,
                          "capped-command-10", heap="64m", paced=True)
    log("command, 200 MiB, -Xmx64m, paced")
    cmd_big = fresh_run("command", big, service, script, scratch,
                        "capped-command-200", heap="64m", paced=True,
                        timeout=300)
    log("whole body at once, 200 MiB, -Xmx64m, paced")
    whole = fresh_run("whole", big, service, script, scratch,
                      "capped-whole-200", heap="64m", paced=True, timeout=300)

    def outcome(run):
        if run["ok"]:
            return "saved, %s" % fmt_mib(run["rss_kib"]) if "rss_kib" in run \
                else "saved"
        return "failed: %s" % run["error"]

    rows = [Row("Download: 200 MiB, -Xmx64m, paced %s: command (measured) vs "
                "whole-body read (floor col.)" % PACE_TEXT,
                outcome(cmd_big), outcome(whole), "",
                "command saves, whole read fails",
                "yes" if cmd_big["ok"] and not whole["ok"] else "NO", "1/1")]
    if cmd_small["ok"] and cmd_big["ok"]:
        rows.append(ratio_row(
            "Download: command peak RSS, -Xmx64m paced, 200 MiB vs 10 MiB",
            [cmd_big["rss_kib"]], [cmd_small["rss_kib"]], fmt_mib, "0.9-1.1",
            lambda r: 0.9 <= r <= 1.1, "1/1"))
    elif not cmd_small["ok"]:
        rows.append(error_row("Download: command peak RSS, -Xmx64m paced, "
                              "200 MiB vs 10 MiB",
                              "10 MiB run failed: %s" % cmd_small["error"]))
    return rows


# -- table ----------------------------------------------------------------------

def machine_header(engine, started, load_before):
    cores = os.cpu_count()
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        with open("/proc/meminfo") as f:
            memory = "%.0f GiB" % (int(f.readline().split()[1]) / 1024 / 1024)
    except (OSError, ValueError, IndexError):
        memory = "?"
    wine = subprocess.run(["wine", "--version"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout.decode().strip()
    load_after = os.getloadavg()
    lines = [
        "Nimbrel4Rhino benchmarks, %s, %.0f s" % (
            time.strftime("%Y-%m-%d %H:%M", time.localtime(started)),
            time.time() - started),
        "machine: %d cores (%s), %s memory, %s; load average %.1f at start, "
        "%.1f at end" % (cores, model or "?", memory, platform.platform(),
                         load_before[0], load_after[0]),
        "engine: Jython %s on %s, default max heap %s MiB; wine: %s" % (
            engine.get("python", "?"), engine.get("java", "?"),
            engine.get("max_heap_mib", "?"), wine or "?"),
    ]
    return lines


def print_table(header, rows, notes):
    columns = ["Figure", "Measured", "Floor", "Ratio", "Goal", "Met", "n"]
    cells = [[r.figure, r.measured, r.floor, r.ratio, r.goal, r.met, r.n]
             for r in rows]
    widths = [max([len(columns[i])] + [len(c[i]) for c in cells])
              for i in range(len(columns))]
    rule = "+".join("-" * (w + 2) for w in widths)
    print("\n".join(header))
    print()
    print(" | ".join(c.ljust(w) for c, w in zip(columns, widths)).rstrip())
    print(rule)
    for c in cells:
        print(" | ".join(v.ljust(w) for v, w in zip(c, widths)).rstrip())
    print()
    for note in notes:
        print(note)
    sys.stdout.flush()


NOTES = [
    "Medians, ± half the interquartile range as % of the median; ratio = "
    "median / floor median (throughput: measured rate / floor rate).",
    "n = repetitions (measured/floor when they differ); 1 MiB = 2^20 bytes.",
    "Installer: Google Benchmark repetitions, randomly interleaved; the tree "
    "is removed between iterations, outside the timing.",
    "Dialog: one warm engine process; floor = urllib2.urlopen + json.load of "
    "the same list in that process.",
    "Engine figures: the command and its floor alternate, after warm-up "
    "rounds; garbage is collected before each timed sample.",
    "Download: floor = the engine's own 64 KiB read loop of the same "
    "response into /dev/null. Throughput: one warm engine process, fewer "
    "repetitions for the big files; memory: one fresh engine process per "
    "run (peak RSS from wait4), service at full speed unless paced.",
    "-Xmx64m rows: service paced at %s. At full loopback speed the engine's "
    "socket layer queues the body in memory faster than any reader takes it "
    "(no backpressure), so a capped heap then thrashes or loses the "
    "connection whatever the command does." % PACE_TEXT,
]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--windows-build", required=True)
    args = parser.parse_args(argv)
    build = os.path.abspath(args.build)
    windows_build = os.path.abspath(args.windows_build)

    started = time.time()
    load_before = os.getloadavg()
    scratch = tempfile.mkdtemp(prefix="run-", dir=build)
    os.makedirs(os.path.join(scratch, "home"))
    rows, engine = [], {}
    service = None
    try:
        log("installer, in process")
        rows += installer_rows(build, scratch)
        log("installer, setup.exe under wine")
        rows += wine_rows(windows_build, scratch, rounds=15)
        log("installer, native failure run")
        rows += native_failure_rows(build, rounds=200)

        service = Service(scratch)
        script = install_plugin(build, scratch)
        log("dialog (one engine process)")
        rows += dialog_rows(service, script, scratch, engine)
        log("download throughput (one engine process)")
        rows += download_throughput_rows(service, script, scratch, engine)
        try:
            rows += memory_rows(service, script, scratch)
        except Exception as e:
            rows.append(error_row("Download: 200 MiB and peak memory", e))
        try:
            rows += capped_heap_rows(service, script, scratch)
        except Exception as e:
            rows.append(error_row("Download: -Xmx64m runs", e))
    except Exception as e:
        traceback.print_exc()
        rows.append(error_row("(run stopped)", e))
    finally:
        if service is not None:
            service.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    print_table(machine_header(engine, started, load_before), rows, NOTES)
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    sys.exit(main(sys.argv[1:]))
