"""The demo's room for processes and the sandbox: what it prints, the
processes it starts (each in a process group of its own, stopped on every way
out), the sandbox they work in, and what must be stopped at the end."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN = os.path.join(ROOT, "standin")
sys.path.insert(0, STANDIN)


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


def show_path(path):
    """A path as the user reads it: relative to the checkout if inside."""
    if path.startswith(ROOT + os.sep):
        return os.path.relpath(path, ROOT)
    return path


class Session(object):
    """One run of the demo: its output, its sandbox, its processes."""

    def __init__(self, quiet, sandbox=None, keep=False):
        self.quiet = quiet
        self.wanted_sandbox = sandbox
        self.keep = keep or sandbox is not None
        self.sandbox = None
        self.children = []  # processes running now (own process groups)
        self.stoppers = []  # what else must be stopped at the end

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

    # -- the sandbox ------------------------------------------------------------

    def make_sandbox(self):
        if self.wanted_sandbox:
            path = os.path.abspath(self.wanted_sandbox)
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

    # -- processes ------------------------------------------------------------

    def run(self, command, log, timeout, env=None, cwd=None, echo=False,
            err_log=None, what=None):
        """Runs `command` in a process group of its own, output to the file
        `log` (standard error to `err_log` when given; echoed, indented, when
        `echo`). Never a pipe that a daemon could inherit, except when
        echoing a short-lived tool. Returns the exit status; raises
        StepFailed on a timeout, naming `what` (default: the program)."""
        with open(log, "ab") as out, \
                open(err_log or os.devnull, "ab") as err:
            process = subprocess.Popen(
                command, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE if echo else out,
                stderr=err if err_log else subprocess.STDOUT,
                env=env, cwd=cwd, start_new_session=True)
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
                                     % (what or os.path.basename(command[0]),
                                        timeout), tail(err_log or log))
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

    def on_cleanup(self, stop):
        """`stop()` runs at the end (at most once), after the processes."""
        self.stoppers.append(stop)

    def cleanup(self):
        """Stops everything the demo started and removes the sandbox (unless
        kept). Safe to call more than once."""
        for process in list(self.children):
            self.end_process(process)
        self.children = []
        stoppers, self.stoppers = self.stoppers, []
        for stop in stoppers:
            stop()
        if self.sandbox and not self.keep:
            shutil.rmtree(self.sandbox, ignore_errors=True)
            if os.path.exists(self.sandbox):
                self.shout("demo: could not remove the sandbox %s"
                           % self.sandbox)
            self.sandbox = None
