#!/usr/bin/python3
"""The main job on this machine: from the installer to a saved weather file.

Run through `bash tools/demo.sh [options]` (as root on Debian). It installs
what is missing (tools/deps.sh), builds the native and the Windows `setup`,
and then, in a temporary sandbox that it removes afterwards:

  1. Windows road: a throwaway wine prefix whose host data folder holds the
     version folders 7.0 and 8.0; setup.exe runs under wine for login alice
     and must create its plug-in folder under 8.0\\Plug-ins (script in CR LF).
  2. macOS road: the native setup runs as "Darwin" for alice with a private
     /Users holding 7.0 and 8.0 (standin/run_as_darwin.sh, needs root) and
     must create its plug-in folder under 8.0/Plug-ins/PythonPlugIns (LF).
  3. The command: the installed script runs in the stand-in host (jython,
     standin/host.py --demo) against the stand-in weather service, with HOME
     in the sandbox; a scripted user picks the first city, "TMY", 1979, 2023,
     "EPW", leaves the path empty and presses OK. The saved file must be
     HOME/Downloads/nimbrel/EPW/<code>-tmy-1979-2023.epw and hold exactly what
     the service served.

It ends with one summary line per step and its time, and exits 0 only when
every step did what it should (a macOS road that cannot run here is skipped
and said so). Every process it starts is stopped on every way out.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN = os.path.join(ROOT, "standin")
COMMAND_SOURCE = os.path.join(ROOT, "plugin", "Nimbrel4Rhino_cmd.py")
JARS = ["/usr/share/java/bcprov.jar", "/usr/share/java/bcpkix.jar"]
JOBS = str(max(1, min(2, os.cpu_count() or 1)))  # the machine is shared

LOGIN = "alice"
VERSIONS = ("7.0", "8.0")
HOST_FOLDER_WINDOWS = ["AppData", "Roaming", "McNeel", "Rhinoceros"]
HOST_FOLDER_MACOS = ["Library", "Application Support", "McNeel", "Rhinoceros"]
SCRIPT_NAME = "Nimbrel4Rhino_cmd.py"
TABLES = ("filetype_map.json", "weather_files.json", "year_ranges.json")
PLUGIN_TREE = sorted(["dev/", "dev/" + SCRIPT_NAME, "dev/inputs/"]
                     + ["dev/inputs/" + name for name in TABLES])
PLUGIN_FOLDER = re.compile(
    r"Nimbrel4Rhino \(([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}"
    r"-[0-9a-f]{12})\)\Z")
FILE_REQUEST = re.compile(r"/server/([^/]+)/tmy/1979/2023/epw\Z")
USER_ROAD = 'the first city, "TMY", 1979, 2023, "EPW", an empty path, OK'

WINEBOOT_SECONDS = 300
SETUP_SECONDS = 120
SERVICE_START_SECONDS = 20
COMMAND_SECONDS = 300


class StepFailed(Exception):
    """A step did not do what it should: `why` in one line, then details."""

    def __init__(self, why, details=""):
        super().__init__(why)
        self.why = why
        self.details = details


class StepSkipped(Exception):
    """A step that cannot run on this machine, and why."""


class Interrupted(Exception):
    """The demo was asked to stop (a signal)."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def tail(path, lines=30):
    """The last `lines` lines of a log file, indented, or ""."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return ""
    kept = text.rstrip("\n").split("\n")[-lines:]
    return "\n".join("    " + line for line in kept)


def seconds(value):
    return "%.1f s" % value


class Step(object):
    def __init__(self, name, title):
        self.name = name
        self.title = title
        self.status = "not run"
        self.detail = ""
        self.seconds = 0.0


class Demo(object):
    def __init__(self, args):
        self.args = args
        self.quiet = args.quiet
        self.sandbox = None
        self.keep = args.keep or args.sandbox is not None
        self.children = []      # processes running now (own process groups)
        self.service = None     # the stand-in service's process
        self.wine_env = None    # the environment of our wine prefix, whose
                                # server must be ended
        self.native_build = args.native_build
        self.windows_build = args.windows_build
        self.plugin = {}        # road name -> plug-in folder it created
        self.tables = {}        # road name -> {table name: bytes}
        self.steps = []

    # -- output ---------------------------------------------------------------

    def say(self, text=""):
        if not self.quiet:
            self.write(sys.stdout, text)

    def shout(self, text):
        """Failures: shown in the quiet form too."""
        self.write(sys.stdout, None)
        self.write(sys.stderr, text)

    @staticmethod
    def write(stream, text):
        """Writes a line; a reader that went away (| head) stops the demo as
        a signal would, so that it still cleans up."""
        try:
            if text is not None:
                print(text, file=stream)
            stream.flush()
        except BrokenPipeError:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, stream.fileno())
            os.close(devnull)
            raise Interrupted(signal.SIGPIPE)

    def show_path(self, path):
        """A path as the user reads it: relative to the checkout if inside."""
        if path.startswith(ROOT + os.sep):
            return os.path.relpath(path, ROOT)
        return path

    # -- processes ------------------------------------------------------------

    def run(self, command, log, timeout, env=None, cwd=None, echo=False):
        """Runs `command` in a process group of its own, output to the file
        `log` (and echoed, indented, when `echo`). Never a pipe that a
        daemon could inherit, except when echoing a short-lived tool.
        Returns the exit status; raises StepFailed on a timeout."""
        with open(log, "ab") as out:
            if echo:
                process = subprocess.Popen(
                    command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT, env=env, cwd=cwd,
                    start_new_session=True)
            else:
                process = subprocess.Popen(
                    command, stdin=subprocess.DEVNULL, stdout=out,
                    stderr=subprocess.STDOUT, env=env, cwd=cwd,
                    start_new_session=True)
            self.children.append(process)
            try:
                if echo:
                    for line in process.stdout:
                        out.write(line)
                        out.flush()
                        self.say("    " + line.decode("utf-8", "replace")
                                 .rstrip("\n"))
                try:
                    return process.wait(timeout)
                except subprocess.TimeoutExpired:
                    self.end_process(process)
                    raise StepFailed("%s did not finish within %d s"
                                     % (os.path.basename(command[0]),
                                        timeout), tail(log))
            finally:
                if process.stdout is not None:
                    process.stdout.close()
                self.end_process(process)
                self.children.remove(process)

    @staticmethod
    def end_process(process, grace=3.0):
        """Ends a process that is still running, and its process group: TERM,
        a grace period, then KILL. A process that has ended is left alone
        (wine's server outlives the wine process on purpose)."""
        if process.poll() is not None:
            return
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        process.wait()

    def cleanup(self):
        """Stops everything the demo started and removes the sandbox (unless
        kept). Safe to call more than once."""
        for process in list(self.children):
            self.end_process(process)
        self.children = []
        self.stop_service()
        self.stop_wine()
        if self.sandbox and not self.keep:
            shutil.rmtree(self.sandbox, ignore_errors=True)
            if os.path.exists(self.sandbox):
                self.shout("demo: could not remove the sandbox %s"
                           % self.sandbox)
            self.sandbox = None

    def stop_wine(self):
        env, self.wine_env = self.wine_env, None
        if env is None or shutil.which("wineserver") is None:
            return
        # Only this prefix's server and its processes (the server is found
        # through WINEPREFIX and TMPDIR).
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60, check=False)
        subprocess.run(["wineserver", "-w"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60, check=False)

    def stop_service(self):
        process, self.service = self.service, None
        if process is None:
            return
        # The service ends itself when its stdin closes.
        try:
            process.stdin.close()
        except OSError:
            pass
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            self.end_process(process)

    # -- the sandbox ------------------------------------------------------------

    def make_sandbox(self):
        if self.args.sandbox:
            path = os.path.abspath(self.args.sandbox)
            if os.path.exists(path) and (not os.path.isdir(path)
                                         or os.listdir(path)):
                raise SystemExit("demo: --sandbox %s: not an empty folder"
                                 % path)
            os.makedirs(path, exist_ok=True)
        else:
            path = tempfile.mkdtemp(prefix="nimbrel-demo.")
        self.sandbox = path
        os.mkdir(self.in_sandbox("logs"))
        os.mkdir(self.in_sandbox("tmp"))

    def in_sandbox(self, *parts):
        return os.path.join(self.sandbox, *parts)

    # -- steps ------------------------------------------------------------------

    def step(self, name, title, action):
        step = Step(name, title)
        self.steps.append(step)
        self.say()
        self.say("== %s" % title)
        start = time.monotonic()
        try:
            step.detail = action() or ""
            step.status = "ok"
        except StepSkipped as e:
            step.status = "skipped"
            step.detail = str(e)
            self.say("skipped: %s" % e)
        except StepFailed as e:
            step.status = "FAILED"
            step.detail = e.why
            self.shout("demo: %s FAILED: %s" % (name, e.why))
            if e.details:
                self.shout(e.details)
        except (OSError, ValueError, KeyError, IndexError,
                subprocess.SubprocessError) as e:
            step.status = "FAILED"
            step.detail = "%s: %s" % (type(e).__name__, e)
            self.shout("demo: %s FAILED: %s" % (name, step.detail))
            self.shout(traceback.format_exc())
        finally:
            step.seconds = time.monotonic() - start
        return step.status == "ok"

    def install(self):
        log = self.in_sandbox("logs", "deps.log")
        status = self.run(["bash", os.path.join(ROOT, "tools", "deps.sh")],
                          log, timeout=1800, echo=not self.quiet)
        if status != 0:
            raise StepFailed("tools/deps.sh exited with status %d" % status,
                             tail(log))
        with open(log, "rb") as f:
            said = f.read().decode("utf-8", "replace")
        match = re.search(r"deps: installing (.*)", said)
        if match:
            return "installed " + match.group(1)
        self.say("nothing was missing")
        return "nothing was missing"

    def build(self, build_dir, targets, extra, log_name):
        log = self.in_sandbox("logs", log_name)
        self.say(" ".join(["cmake -S . -B", self.show_path(build_dir)]
                          + extra))
        configure = ["cmake", "-S", ROOT, "-B", build_dir,
                     "-DCMAKE_BUILD_TYPE=Release"] + extra
        status = self.run(configure, log, timeout=600)
        if status != 0:
            raise StepFailed("configuring %s failed (cmake status %d)"
                             % (self.show_path(build_dir), status), tail(log))
        self.say("cmake --build %s -j %s --target %s   (a minute or two the "
                 "first time)" % (self.show_path(build_dir), JOBS,
                                  " ".join(targets)))
        status = self.run(["cmake", "--build", build_dir, "-j", JOBS,
                           "--target"] + targets, log, timeout=1800)
        if status != 0:
            raise StepFailed("building %s in %s failed (status %d)"
                             % (" ".join(targets), self.show_path(build_dir),
                                status), tail(log))

    def build_native(self):
        self.native_build = os.path.join(ROOT, "build", "native")
        self.build(self.native_build, ["setup", "darwin_uname"], [],
                   "native-build.log")
        return self.show_path(self.native_setup())

    def build_windows(self):
        self.windows_build = os.path.join(ROOT, "build", "windows")
        self.build(self.windows_build, ["setup"],
                   ["-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake"],
                   "windows-build.log")
        return self.show_path(self.windows_setup())

    def native_setup(self):
        return os.path.join(self.native_build, "bin", "setup", "setup")

    def darwin_shim(self):
        return os.path.join(self.native_build, "standin", "libdarwin_uname.so")

    def windows_setup(self):
        return os.path.join(self.windows_build, "bin", "setup", "setup.exe")

    # -- the roads --------------------------------------------------------------

    def inspect_plugin(self, road, setup, version_dir, plugins_parts, crlf,
                       sep):
        """Checks the plug-in folder that `setup` created under `version_dir`
        and shows it; returns a one-line summary."""
        other = os.path.join(os.path.dirname(version_dir), VERSIONS[0])
        if os.listdir(other):
            raise StepFailed("setup wrote into %s, which is not the highest "
                             "version" % VERSIONS[0])
        plugins = os.path.join(version_dir, *plugins_parts)
        if not os.path.isdir(plugins):
            raise StepFailed("no plug-ins folder %s" % plugins)
        entries = sorted(os.listdir(plugins))
        if len(entries) != 1 or not PLUGIN_FOLDER.match(entries[0]):
            raise StepFailed("expected one folder \"Nimbrel4Rhino (<id>)\" in "
                             "%s, found %s" % (plugins, entries or "nothing"))
        name = entries[0]
        identifier = PLUGIN_FOLDER.match(name).group(1)
        folder = os.path.join(plugins, name)

        found = []
        for here, dirs, files in os.walk(folder):
            rel = os.path.relpath(here, folder)
            prefix = "" if rel == "." else rel.replace(os.sep, "/") + "/"
            found += [prefix + d + "/" for d in dirs]
            found += [prefix + f for f in files]
        if sorted(found) != PLUGIN_TREE:
            raise StepFailed("the plug-in folder holds %s, expected %s"
                             % (sorted(found), PLUGIN_TREE))

        dev = os.path.join(folder, "dev")
        with open(os.path.join(dev, SCRIPT_NAME), "rb") as f:
            script = f.read()
        with open(COMMAND_SOURCE, "rb") as f:
            source = f.read()
        if crlf:
            bare = script.replace(b"\r\n", b"")
            if b"\n" in bare or b"\r" in bare:
                raise StepFailed("%s has line ends other than CR LF"
                                 % SCRIPT_NAME)
            plain = script.replace(b"\r\n", b"\n")
            ends = "CR LF"
        else:
            if b"\r" in script:
                raise StepFailed("%s holds carriage returns" % SCRIPT_NAME)
            plain = script
            ends = "LF"
        if plain != source:
            stale = os.path.getmtime(COMMAND_SOURCE) > os.path.getmtime(setup)
            raise StepFailed("%s differs from plugin/%s (beyond its line ends)%s"
                             % (SCRIPT_NAME, SCRIPT_NAME,
                                "; %s is older than plugin/%s: build it again"
                                % (self.show_path(setup), SCRIPT_NAME)
                                if stale else ""))

        tables = {}
        for table in TABLES:
            with open(os.path.join(dev, "inputs", table), "rb") as f:
                data = f.read()
            try:
                json.loads(data.decode("utf-8"))
            except ValueError as e:
                raise StepFailed("%s is not JSON: %s" % (table, e))
            if b"\n" in data or b"\r" in data:
                raise StepFailed("%s holds a line end" % table)
            tables[table] = data
        self.tables[road] = tables

        lines = script.count(b"\n")
        self.say("created under %s:" % sep.join(
            [VERSIONS[1]] + plugins_parts))
        self.say("  %s%s" % (name, sep))
        self.say("    dev%s" % sep)
        self.say("      %-22s %d bytes, %d lines, %s line ends, the same text "
                 "as plugin/%s" % (SCRIPT_NAME, len(script), lines, ends,
                                   SCRIPT_NAME))
        self.say("      inputs%s" % sep)
        for table in TABLES:
            self.say("        %-20s %s" % (table,
                                           tables[table].decode("utf-8")))
        self.say("identifier: %s (random, version 4)" % identifier)
        self.say("%s: untouched" % VERSIONS[0])
        self.plugin[road] = folder
        return "%s under %s, script %s" % (
            name, sep.join([VERSIONS[1]] + plugins_parts), ends)

    def check_silent_success(self, name, status, log):
        """setup must exit 0 and print nothing; otherwise the step fails
        with what it said."""
        with open(log, "rb") as f:
            said = f.read().decode("utf-8", "replace").strip()
        if status != 0:
            raise StepFailed("%s exited with status %d%s"
                             % (name, status, ": " + said if said else ""))
        if said:
            raise StepFailed("%s succeeded but printed: %s" % (name, said))
        self.say("%s exited 0 and printed nothing" % name)

    def windows_road(self):
        setup = self.windows_setup()
        if not os.path.isfile(setup):
            raise StepFailed("no setup.exe at %s (build it: cmake -B "
                             "build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/"
                             "toolchain-mingw-x86_64.cmake && cmake --build "
                             "build/windows --target setup)" % setup)
        for tool in ("wine", "wineboot", "wineserver"):
            if shutil.which(tool) is None:
                raise StepFailed("%s not found (install: wine wine64, or run "
                                 "bash tools/deps.sh)" % tool)
        prefix = self.in_sandbox("wine")
        winehome = self.in_sandbox("winehome")
        os.mkdir(winehome)
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                   HOME=winehome, TMPDIR=self.in_sandbox("tmp"))
        log = self.in_sandbox("logs", "wine.log")

        self.say("new wine prefix %s (HOME %s, WINEDEBUG=-all)"
                 % (prefix, winehome))
        self.wine_env = env
        status = self.run(["wineboot", "-i"], log, WINEBOOT_SECONDS, env=env,
                          cwd=self.sandbox)
        users = os.path.join(prefix, "drive_c", "users")
        if status != 0 or not os.path.isdir(users):
            raise StepFailed("wineboot could not make the prefix %s "
                             "(status %d)" % (prefix, status), tail(log))

        host = os.path.join(users, LOGIN, *HOST_FOLDER_WINDOWS)
        for version in VERSIONS:
            os.makedirs(os.path.join(host, version))
        windows_host = "\\".join(["C:", "Users", LOGIN] + HOST_FOLDER_WINDOWS)
        self.say("host data folder %s holds %s" % (windows_host,
                                                   " and ".join(VERSIONS)))
        self.say("  (%s)" % host)

        # The login lookup reads LOGNAME first: alice, whoever runs the demo.
        env = dict(env, LOGNAME=LOGIN)
        self.say("LOGNAME=%s wine %s" % (LOGIN, self.show_path(setup)))
        setup_log = self.in_sandbox("logs", "setup-windows.log")
        status = self.run(["wine", setup], setup_log, SETUP_SECONDS, env=env,
                          cwd=self.sandbox)
        self.check_silent_success("setup.exe", status, setup_log)
        return self.inspect_plugin("windows", setup, os.path.join(host, VERSIONS[1]),
                                   ["Plug-ins"], crlf=True, sep="\\")

    def macos_road(self):
        setup = self.native_setup()
        shim = self.darwin_shim()
        if os.geteuid() != 0:
            raise StepSkipped("the Darwin stand-in needs root (a private "
                              "mount namespace and chroot); run the demo as "
                              "root to see this road")
        if shutil.which("unshare") is None:
            raise StepSkipped("the Darwin stand-in needs unshare (install: "
                              "util-linux)")
        if not os.path.isfile(shim):
            raise StepSkipped("the Darwin stand-in (uname shim) was not built:"
                              " no %s" % shim)
        if not os.path.isfile(setup):
            raise StepFailed("no native setup at %s" % setup)

        users = self.in_sandbox("Users")
        host = os.path.join(users, LOGIN, *HOST_FOLDER_MACOS)
        for version in VERSIONS:
            os.makedirs(os.path.join(host, version))
        self.say("private /Users at %s" % users)
        self.say("host data folder /%s holds %s"
                 % ("/".join(["Users", LOGIN] + HOST_FOLDER_MACOS),
                    " and ".join(VERSIONS)))
        self.say("standin/run_as_darwin.sh %s %s %s"
                 % (LOGIN, users, self.show_path(setup)))
        env = dict(os.environ, DARWIN_UNAME_SHIM=shim,
                   TMPDIR=self.in_sandbox("tmp"))
        log = self.in_sandbox("logs", "setup-macos.log")
        status = self.run(["bash", os.path.join(STANDIN, "run_as_darwin.sh"),
                           LOGIN, users, setup], log, SETUP_SECONDS, env=env,
                          cwd=self.sandbox)
        self.check_silent_success("setup (as Darwin)", status, log)
        summary = self.inspect_plugin(
            "macos", setup, os.path.join(host, VERSIONS[1]),
            ["Plug-ins", "PythonPlugIns"], crlf=False, sep="/")
        if "windows" in self.tables and \
                self.tables["windows"] != self.tables["macos"]:
            raise StepFailed("the tables differ between the Windows and the "
                             "macOS installation")
        return summary

    # -- the command ------------------------------------------------------------

    def control(self, port, path, data=None):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        body = None if data is None else json.dumps(data).encode("utf-8")
        with opener.open("http://127.0.0.1:%d%s" % (port, path), body,
                         timeout=10) as answer:
            return answer.read()

    def start_service(self, certs):
        work = self.in_sandbox("service")
        os.mkdir(work)
        ready = os.path.join(work, "ready.json")
        out = open(os.path.join(work, "output.log"), "wb")
        try:
            self.service = subprocess.Popen(
                ["/usr/bin/python3", os.path.join(STANDIN,
                                                  "weather_service.py"),
                 "--cert", os.path.join(certs, "trusted", "server.pem"),
                 "--key", os.path.join(certs, "trusted", "server.key"),
                 "--ready-file", ready, "--exit-on-stdin-eof"],
                stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT,
                cwd=work, start_new_session=True)
        finally:
            out.close()
        deadline = time.monotonic() + SERVICE_START_SECONDS
        while not os.path.isfile(ready):
            status = self.service.poll()
            if status is not None or time.monotonic() > deadline:
                why = ("exited with status %d" % status if status is not None
                       else "was not ready within %d s"
                       % SERVICE_START_SECONDS)
                raise StepFailed("the stand-in weather service %s" % why,
                                 tail(os.path.join(work, "output.log")))
            time.sleep(0.05)
        with open(ready) as f:
            info = json.load(f)
        return info["port"], info["control_port"]

    def command(self):
        road = next((r for r in ("macos", "windows") if r in self.plugin),
                    None)
        if road is None:
            raise StepFailed("no plug-in folder to run the command from "
                             "(both roads failed or were skipped)")
        jython = shutil.which("jython")
        if jython is None:
            raise StepFailed("jython not found (install: jython "
                             "libbcpkix-java, or run bash tools/deps.sh)")
        for jar in JARS:
            if not os.path.isfile(jar):
                raise StepFailed("%s missing: the engine has no HTTPS without "
                                 "it (install: libbcpkix-java)" % jar)
        if shutil.which("openssl") is None:
            raise StepFailed("openssl not found (install: openssl)")
        script = os.path.join(self.plugin[road], "dev", SCRIPT_NAME)

        certs = self.in_sandbox("certs")
        log = self.in_sandbox("logs", "certs.log")
        status = self.run(["bash", os.path.join(STANDIN, "make_certs.sh"),
                           certs], log, 120)
        if status != 0:
            raise StepFailed("making the certificates failed", tail(log))
        ca = os.path.join(certs, "trusted", "ca.pem")
        port, control_port = self.start_service(certs)
        home = self.in_sandbox("home")
        os.mkdir(home)
        self.say("plug-in folder: the %s road's" % ("macOS" if road == "macos"
                                                     else "Windows"))
        self.say("  %s" % self.plugin[road])
        self.say("stand-in weather service: https://127.0.0.1:%d/server/ "
                 "(certificate from a CA made for this run)" % port)
        self.say("HOME=%s" % home)
        self.say("scripted user: %s" % USER_ROAD)

        env = {key: value for key, value in os.environ.items()
               if key != "SSL_CERT_DIR"}  # set, the engine re-reads the store
        env.update(HOME=home, SSL_CERT_FILE=ca, PYTHONDONTWRITEBYTECODE="1",
                   JYTHONPATH=":".join(JARS + [STANDIN]),
                   TMPDIR=self.in_sandbox("tmp"),
                   no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")
        command = [jython, "-B", os.path.join(STANDIN, "host.py"), script,
                   "--service-host", "127.0.0.1:%d" % port, "--ca", ca,
                   "--demo"]
        self.say("jython -B standin/host.py .../dev/%s --service-host "
                 "127.0.0.1:%d --ca .../ca.pem --demo" % (SCRIPT_NAME, port))
        out_log = self.in_sandbox("logs", "command.out")
        err_log = self.in_sandbox("logs", "command.err")
        with open(out_log, "wb") as out, open(err_log, "wb") as err:
            process = subprocess.Popen(
                command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                env=env, cwd=home, start_new_session=True)
        self.children.append(process)
        try:
            status = process.wait(COMMAND_SECONDS)
        except subprocess.TimeoutExpired:
            raise StepFailed("the command did not finish within %d s"
                             % COMMAND_SECONDS, tail(err_log))
        finally:
            self.end_process(process)
            self.children.remove(process)
        with open(out_log, "rb") as f:
            printed = f.read().decode("utf-8", "replace").splitlines()
        self.say("the command printed:")
        for line in printed:
            self.say("  %s" % line)
        if status != 0:
            raise StepFailed("the command ended with an error (host status "
                             "%d)" % status, tail(err_log))

        requests = json.loads(self.control(control_port, "/requests"))
        self.say("the service received: %s" % ", ".join(requests))
        match = (FILE_REQUEST.match(requests[1]) if len(requests) == 2
                 and requests[0] == "/server/cities" else None)
        if match is None:
            raise StepFailed("expected the city list, then one tmy/1979/2023/"
                             "epw file to be requested; the service received "
                             "%s" % requests)
        code = urllib.parse.unquote(match.group(1))
        name = "%s-tmy-1979-2023.epw" % code
        folder = os.path.join(home, "Downloads", "nimbrel", "EPW")
        expected = os.path.join(folder, name)
        if "Full Path: %s" % expected not in printed:
            raise StepFailed("the command did not print \"Full Path: %s\""
                             % expected)
        if not os.path.isfile(expected):
            raise StepFailed("no file at %s" % expected)
        left = sorted(set(os.listdir(folder)) - {name})
        if left:
            raise StepFailed("%s holds more than the saved file: %s"
                             % (folder, left))
        with open(expected, "rb") as f:
            saved = f.read()
        served = self.control(control_port, "/body", {"path": requests[1]})
        if saved != served:
            raise StepFailed("%s (%d bytes) differs from what the service "
                             "served (%d bytes)" % (expected, len(saved),
                                                    len(served)))
        self.stop_service()

        self.say("saved: %s" % expected)
        self.say("  %d bytes, byte for byte what the service served" %
                 len(saved))
        self.show_start(saved)
        return "%s, %d bytes, as served" % (
            os.path.relpath(expected, self.sandbox), len(saved))

    def show_start(self, data):
        """The first lines of the saved file; as bytes when it is not text
        (the stand-in service serves test bytes, not weather data)."""
        head = data[:4096]
        try:
            text = head.decode("utf-8")
            printable = all(c.isprintable() or c in "\t\r\n" for c in text)
        except UnicodeDecodeError:
            printable = False
        if printable:
            self.say("  first lines:")
            for line in text.splitlines()[:3]:
                self.say("    %s" % line)
            return
        self.say("  first bytes (the stand-in service serves test bytes, "
                 "not weather data):")
        for offset in range(0, min(len(data), 48), 16):
            row = data[offset:offset + 16]
            shown = "".join(chr(b) if 32 <= b < 127 else "." for b in row)
            self.say("    %08x  %-47s  %s" % (offset, row.hex(" "), shown))

    # -- the whole run ----------------------------------------------------------

    def main(self):
        start = time.monotonic()
        build = not self.args.no_build
        self.make_sandbox()
        self.say("demo: sandbox %s%s" % (self.sandbox,
                                         " (kept)" if self.keep else ""))
        if build and not (self.native_build and (self.windows_build or
                                                 self.args.skip_windows)):
            self.step("install", "Installing what is missing (tools/deps.sh)",
                      self.install)
        if self.native_build is None:
            if build:
                self.step("native build", "Native build (build/native)",
                          self.build_native)
            else:
                self.native_build = os.path.join(ROOT, "build", "native")
        if not self.args.skip_windows and self.windows_build is None:
            if build:
                self.step("windows build", "Windows cross build "
                          "(build/windows)", self.build_windows)
            else:
                self.windows_build = os.path.join(ROOT, "build", "windows")
        built = all(s.status == "ok" for s in self.steps)
        if built:
            if not self.args.skip_windows:
                self.step("windows road", "1. Windows road: setup.exe under "
                          "wine", self.windows_road)
                self.stop_wine()
            self.step("macos road", "2. macOS road: setup as Darwin with a "
                      "private /Users", self.macos_road)
            self.step("command", "3. The command in the stand-in host",
                      self.command)
        return time.monotonic() - start

    def summary(self, total, interrupted=None):
        """Prints one line per step and the outcome; True when all is well."""
        self.say()
        out = sys.stdout
        for step in self.steps:
            self.write(out, "demo: %-14s %-8s %8s  %s" % (
                step.name, step.status, seconds(step.seconds), step.detail))
        if interrupted is not None:
            self.write(out, "demo: interrupted (%s) after %s"
                       % (interrupted, seconds(total)))
            return False
        failed = [s for s in self.steps if s.status not in ("ok", "skipped")]
        if failed:
            self.write(out, "demo: FAILED after %s at %s: %s"
                       % (seconds(total), failed[0].name, failed[0].detail))
            return False
        skipped = [s.name for s in self.steps if s.status == "skipped"]
        self.write(out, "demo: done in %s%s" % (
            seconds(total), ", every step ok" if not skipped
            else " (skipped: %s)" % ", ".join(skipped)))
        return True


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="tools/demo.sh",
        description="The whole road from the installer to a saved weather "
        "file, on this machine's stand-ins: setup.exe under wine, the native "
        "setup as on macOS, then the command in the stand-in host against "
        "the stand-in weather service. Installs and builds first.")
    parser.add_argument("--quiet", action="store_true",
                        help="print only the summary lines and failures")
    parser.add_argument("--keep", action="store_true",
                        help="keep the sandbox and print its path")
    parser.add_argument("--sandbox", metavar="DIR",
                        help="use DIR (new or empty) as the sandbox and keep "
                        "it")
    parser.add_argument("--no-build", action="store_true",
                        help="install and build nothing: use build/native and "
                        "build/windows as they are")
    parser.add_argument("--native-build", metavar="DIR",
                        help="use the native setup already built in DIR")
    parser.add_argument("--windows-build", metavar="DIR",
                        help="use the setup.exe already built in DIR")
    parser.add_argument("--skip-windows", action="store_true",
                        help="leave out the Windows road (no wine)")
    args = parser.parse_args(argv)
    for name in ("native_build", "windows_build"):
        value = getattr(args, name)
        if value is not None:
            setattr(args, name, os.path.abspath(value))
    return args


def main(argv):
    args = parse_args(argv)
    demo = Demo(args)

    def on_signal(signum, frame):
        raise Interrupted(signum)

    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, on_signal)

    start = time.monotonic()
    interrupted = None
    try:
        total = demo.main()
    except Interrupted as e:
        interrupted = e
        total = time.monotonic() - start
        if demo.steps and demo.steps[-1].status == "not run":
            demo.steps[-1].status = "stopped"
            demo.steps[-1].detail = "interrupted"
    finally:
        # No signal may cut the clean-up short.
        for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(signum, signal.SIG_IGN)
        kept = demo.sandbox if demo.keep else None
        demo.cleanup()
    try:
        ok = demo.summary(total, interrupted and str(interrupted))
        if kept:
            demo.write(sys.stdout, "demo: sandbox kept: %s" % kept)
    except (BrokenPipeError, Interrupted):
        ok = False
    if interrupted is not None:
        return 128 + interrupted.signum
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
