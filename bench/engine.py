"""What the dialog and download figures share: one stand-in weather service
for the run, a plug-in folder laid out by the installer's own step, and the
engine (Jython) running the scripts of bench/jython in the one engine
environment, timed as a process of ours."""

import json
import os
import subprocess
import time

import facts
import launcher

BENCH = os.path.dirname(os.path.abspath(__file__))

ENGINE_SCRIPTS = os.path.join(BENCH, "jython")
HOST_VERSION = "8.0"

NOTE = ("Engine figures: the command and its floor alternate, after warm-up "
        "rounds; garbage is collected before each timed sample.")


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


def install_plugin(build, scratch):
    """Lays out the plug-in folder with the installer's own step (the tests'
    install_plugin_into); returns the path of the installed command
    script."""
    host_data = os.path.join(scratch, "host-data")
    os.makedirs(os.path.join(host_data, HOST_VERSION))
    done = subprocess.run(
        [os.path.join(build, "tests", "setup", "install_plugin_into"),
         "Darwin", host_data, HOST_VERSION], check=True,
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    plugin = done.stdout.decode().strip()
    return os.path.join(plugin, facts.DEV, facts.SCRIPT_NAME)


class Engine(object):
    """The stand-in service, the installed command script and the engine,
    for one run of the benchmarks; stop() ends the service."""

    def __init__(self, build, scratch):
        self.scratch = scratch
        self.home = os.path.join(scratch, "home")
        os.makedirs(self.home)
        certs = launcher.make_certs(os.path.join(scratch, "certs"))
        self.service = launcher.WeatherService(certs, parent=scratch).start()
        self.script = install_plugin(build, scratch)
        self.jython = launcher.find_engine()

    def stop(self):
        self.service.stop()

    def env(self, heap=None):
        """The engine's environment; `heap` caps its heap ("64m")."""
        return launcher.engine_env(self.service.ca,
                                   path=[ENGINE_SCRIPTS, BENCH],
                                   home=self.home, heap=heap)

    def command(self, script, *args):
        """The command line running bench/jython's `script` with `args`."""
        return [self.jython, "-B", os.path.join(ENGINE_SCRIPTS, script)] + \
            list(args)

    def run(self, script, args, name, timeout):
        """Runs an engine script of bench/jython in one engine process;
        returns its JSON result."""
        out = os.path.join(self.scratch, name + ".json")
        said = os.path.join(self.scratch, name + ".stderr.txt")
        with open(said, "wb") as err:
            status, _, _ = run_measured(
                self.command(script, "--out", out, *args), env=self.env(),
                timeout=timeout, stderr=err)
        if status != 0 or not os.path.isfile(out):
            with open(said, errors="replace") as f:
                text = f.read()
            raise RuntimeError("%s exited with status %d:\n%s"
                               % (script, status, text[-3000:]))
        with open(out) as f:
            return json.load(f)
