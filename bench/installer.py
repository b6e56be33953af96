"""The installer's figures:

- the installation step in process (bench/installer_bench.cpp, Google
  Benchmark) against the same folders and bytes written with plain POSIX
  calls, and the same step with a given identifier (no random draw);
- setup.exe installing under a warm wine against `wine cmd /c exit`;
- the native setup's failure run ("Unsupported OS") against /bin/true.
"""

import json
import os
import shutil
import subprocess
import time

import facts
from figures import error_row, fmt_time, ratio_row
from rounds import alternate

# The installer's layout on Windows, written under wine by setup.exe.
WINE_LOGIN = "nimbrel-bench"
HOST_VERSION = "8.0"

NOTES = [
    "Installer: Google Benchmark repetitions, randomly interleaved; the tree "
    "is removed between iterations, outside the timing.",
]


def run_quick(command, env=None):
    """Runs a short command and returns (exit status, seconds, stderr)."""
    start = time.perf_counter()
    done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return done.returncode, time.perf_counter() - start, done.stderr


def in_process_rows(build, scratch):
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


def wine_rows(windows_build, rounds):
    figure = "Installer: setup.exe install under warm wine vs wine cmd /c exit"
    try:
        prefix = os.environ.get("WINEPREFIX")
        if not prefix:
            raise RuntimeError("WINEPREFIX is not set (run bench/run.sh)")
        setup_exe = os.path.join(windows_build, "bin", "setup", "setup.exe")
        user_root = os.path.join(prefix, "drive_c", "users", WINE_LOGIN)
        host_data = os.path.join(user_root, *facts.HOST_FOLDER["windows"])
        version = os.path.join(host_data, HOST_VERSION)
        plugins = os.path.join(version, *facts.PLUGINS_FOLDER["windows"])
        shutil.rmtree(user_root, ignore_errors=True)
        os.makedirs(version)
        env = dict(os.environ, WINEDEBUG="-all", LOGNAME=WINE_LOGIN)
        files_per_plugin = len([entry for entry in facts.PLUGIN_TREE
                                if not entry.endswith("/")])

        def install():
            status, seconds, err = run_quick(["wine", setup_exe], env)
            if status != 0:
                raise RuntimeError("setup.exe exited with status %d: %s"
                                   % (status, err.decode(errors="replace")))
            made = os.listdir(plugins)
            files = [name for _, _, names in os.walk(plugins) for name in names]
            if len(made) != 1 or len(files) != files_per_plugin:
                raise RuntimeError("setup.exe made %r with %d files, not one "
                                   "plug-in folder with %d"
                                   % (made, len(files), files_per_plugin))
            shutil.rmtree(plugins)
            return seconds

        def cmd_exit():
            status, seconds, err = run_quick(["wine", "cmd", "/c", "exit"], env)
            if status != 0:
                raise RuntimeError("wine cmd /c exit exited with status %d"
                                   % status)
            return seconds

        install(), cmd_exit()  # warm-up
        setup, floor = alternate(install, cmd_exit, rounds)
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
            # The line goes on to name the system found and the two
            # supported.
            if status != 1 or not err.startswith(b"setup: Unsupported OS: "):
                raise RuntimeError("setup exited with status %d and said %r"
                                   % (status, err))
            return seconds

        def true():
            return run_quick(["/bin/true"], env)[1]

        fail(), true()
        measured, floor = alternate(fail, true, rounds)
        return [ratio_row(figure, measured, floor, fmt_time, "report", None,
                          rounds)]
    except Exception as e:
        return [error_row(figure, e)]
