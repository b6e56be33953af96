"""Test support for the command script: a handle on the stand-in weather
service and `CommandTestCase`, the base class of the command's tests.

Environment (set by run_suite.sh and CTest):
  NIMBREL_CERT_DIR     certificates made by make_certs.sh (required)
  SERVICE_PYTHON       the python3 that runs weather_service.py
                       (default /usr/bin/python3)
  NIMBREL_SOURCE_DIR   the checkout (default: the folder above standin/)
  NIMBREL_SCRATCH_DIR  where temporary folders go (default: the system's)
"""

import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib2
import uuid

import Eto.Forms as forms
import host

__all__ = ["WeatherService", "CommandTestCase", "DEFAULT_CITIES",
           "INSTALLED_TABLES", "SERVICE_START_SECONDS", "scratch_dir"]

STANDIN_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("NIMBREL_SOURCE_DIR") or os.path.dirname(
    STANDIN_DIR)
SERVICE_START_SECONDS = 20

with open(os.path.join(STANDIN_DIR, "default_cities.json"), "rb") as _f:
    # [code, name] pairs, unicode; served unless a test sets its own list.
    DEFAULT_CITIES = json.loads(_f.read().decode("utf-8"))

# The input tables exactly as the installer writes them: one line each, no
# line feed at the end.
INSTALLED_TABLES = [
    ("weather_files.json", '{"TMY": "tmy", "AMY": "amy", "FTMY": "ftmy"}'),
    ("filetype_map.json", '{"EPW": "epw", "CSV": "csv", "JSON": "json"}'),
    ("year_ranges.json",
     '{"TMY": [1979, 2023], "AMY": [1979, 2023], "FTMY": [2050, 2070]}'),
]

# Control requests never go through a proxy.
_control = urllib2.build_opener(urllib2.ProxyHandler({}))


def scratch_dir(prefix):
    """A new temporary folder under NIMBREL_SCRATCH_DIR (or the system's
    temporary folder)."""
    base = os.environ.get("NIMBREL_SCRATCH_DIR")
    if base:
        base = os.path.join(base, "tmp")
        if not os.path.isdir(base):
            try:
                os.makedirs(base)
            except OSError:
                if not os.path.isdir(base):
                    raise
    return tempfile.mkdtemp(prefix=prefix, dir=base)


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except IOError:
        return ""


class ServiceError(Exception):
    """The stand-in service did not start or refused a control request."""


class WeatherService(object):
    """A handle on one running stand-in weather service process."""

    def __init__(self):
        self.process = None
        self.port = None
        self.http_port = None
        self.control_port = None
        self.workdir = None
        self._registered = False

    # -- lifecycle ----------------------------------------------------------

    def start(self, cert="trusted"):
        """Starts the service with the "trusted" or the "untrusted" CA's
        server certificate; returns once it accepts connections."""
        if cert not in ("trusted", "untrusted"):
            raise ValueError("cert must be 'trusted' or 'untrusted'")
        if self.process is not None:
            raise ServiceError("the service is already running")
        cert_dir = os.environ.get("NIMBREL_CERT_DIR")
        if not cert_dir:
            raise ServiceError("NIMBREL_CERT_DIR is not set: run the tests "
                               "with standin/run_suite.sh")
        pem = os.path.join(cert_dir, cert, "server.pem")
        key = os.path.join(cert_dir, cert, "server.key")
        if not os.path.isfile(pem) or not os.path.isfile(key):
            raise ServiceError("no server certificate in %s"
                               % os.path.join(cert_dir, cert))
        python = os.environ.get("SERVICE_PYTHON") or "/usr/bin/python3"
        self.workdir = scratch_dir("service-")
        ready = os.path.join(self.workdir, "ready.json")
        out_path = os.path.join(self.workdir, "stdout.txt")
        err_path = os.path.join(self.workdir, "stderr.txt")
        command = [python, os.path.join(STANDIN_DIR, "weather_service.py"),
                   "--cert", pem, "--key", key, "--ready-file", ready,
                   "--exit-on-stdin-eof"]
        # The shell only redirects the output to files (Jython would copy it
        # through threads of its own) and becomes the service. The service
        # ends itself when our end of its stdin closes, so a killed test run
        # leaves no service behind.
        shell = 'o=$1 e=$2; shift 2; exec "$@" >"$o" 2>"$e"'
        launch = ["/bin/sh", "-c", shell, "sh", out_path, err_path] + command
        try:
            self.process = subprocess.Popen(launch, stdin=subprocess.PIPE)
        except OSError as e:
            self.stop()
            raise ServiceError("cannot start %s: %s" % (python, e))
        if not self._registered:
            atexit.register(self.stop)
            self._registered = True

        deadline = time.time() + SERVICE_START_SECONDS
        while not os.path.isfile(ready):
            status = self.process.poll()
            if status is not None or time.time() > deadline:
                why = ("exited with status %s" % status if status is not None
                       else "was not ready within %d s"
                       % SERVICE_START_SECONDS)
                stderr = _read(err_path)
                self.stop()
                raise ServiceError("the stand-in weather service %s.\n"
                                   "command: %s\nits stderr:\n%s"
                                   % (why, " ".join(command), stderr))
            time.sleep(0.05)
        info = json.loads(_read(ready))
        self.port = info["port"]
        self.http_port = info["http_port"]
        self.control_port = info["control_port"]
        return self

    def stop(self):
        """Stops the service (if running) and removes its working folder."""
        process, self.process = self.process, None
        if process is not None:
            if process.poll() is None:
                try:
                    process.terminate()
                except OSError:
                    pass
                deadline = time.time() + 5
                while process.poll() is None and time.time() < deadline:
                    time.sleep(0.02)
                if process.poll() is None:
                    process.kill()
                    process.wait()
            try:
                process.stdin.close()
            except (IOError, OSError):
                pass
        if self.workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)
            self.workdir = None
        self.port = self.http_port = self.control_port = None

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    @property
    def host(self):
        """"127.0.0.1:PORT", the value for the script's SERVICE_HOST."""
        self._need_running()
        return "127.0.0.1:%d" % self.port

    def url(self, path):
        """The service's HTTPS address of `path` ("/server/cities")."""
        return "https://%s%s" % (self.host, path)

    def _need_running(self):
        if self.process is None:
            raise ServiceError("the service is not running")

    # -- control --------------------------------------------------------------

    def _call(self, path, data=None, raw=None):
        self._need_running()
        url = "http://127.0.0.1:%d%s" % (self.control_port, path)
        if raw is None and data is not None:
            raw = json.dumps(data)
        try:
            answer = _control.open(url, raw, timeout=10)
            try:
                return answer.read()
            finally:
                answer.close()
        except urllib2.HTTPError as e:
            body = e.read()
            try:
                message = json.loads(body)["error"]
            except (ValueError, KeyError, TypeError):
                message = body
            raise ServiceError("service control %s: %s %s"
                               % (path, e.code, message))

    def reset(self):
        """Forgets faults, recorded requests, the custom city list and file
        size; ends stalls in progress."""
        self._call("/reset", {})

    def requests(self):
        """Request paths received since the last reset, as sent, in order."""
        return json.loads(self._call("/requests"))

    def set_cities(self, pairs):
        """Serves {"ids": pairs}; pairs are [code, name] text pairs."""
        self._call("/cities", [list(pair) for pair in pairs])

    def set_cities_body(self, raw):
        """Serves `raw` (bytes) as the city list, as it is."""
        if isinstance(raw, unicode):
            raw = raw.encode("utf-8")
        self._call("/cities_body", raw=raw)

    def set_file_size(self, size):
        """Sets the size in bytes of every weather file served."""
        self._call("/file_size", {"size": size})

    def file_body(self, path):
        """The exact bytes the service serves for request path `path` (as
        recorded by requests()) at the current file size."""
        return self._call("/body", {"path": path})

    def fault(self, kind, **params):
        """Makes the service misbehave until the next reset; see
        weather_service.py. target="file" (default) or "cities"."""
        settings = dict(params)
        settings["kind"] = kind
        self._call("/fault", settings)


_shared = {"service": None, "error": None}


def shared_service():
    """The service shared by every test in this process, started once."""
    if _shared["error"] is not None:
        raise ServiceError("the shared stand-in weather service could not "
                           "start:\n%s" % _shared["error"])
    service = _shared["service"]
    if service is None or not service.running:
        if service is not None:
            service.stop()
        service = WeatherService()
        try:
            service.start("trusted")
        except Exception as e:
            _shared["error"] = str(e)
            raise
        _shared["service"] = service
    return service


class CommandTestCase(unittest.TestCase):
    """Base class of the command's tests.

    Per test: the shared service, reset (`self.service`); a temporary folder
    set as HOME (`self.home`, restored afterwards); a plug-in folder laid out
    as the installer lays it out (`self.plugin_dir`, with the command script
    `self.script_path` copied from plugin/ and the three tables in
    `self.inputs_dir`).
    """

    SCRIPT_SOURCE = os.path.join(SOURCE_DIR, "plugin", "Nimbrel4Rhino_cmd.py")

    def setUp(self):
        super(CommandTestCase, self).setUp()
        self.service = shared_service()
        self.service.reset()
        self.addCleanup(forms.set_scripted_user, None)

        self.tmp = scratch_dir("test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        self.addCleanup(self._restore_env, "HOME", os.environ.get("HOME"))
        os.environ["HOME"] = self.home

        self.plugin_dir = os.path.join(
            self.tmp, "PythonPlugIns", "Nimbrel4Rhino (%s)" % uuid.uuid4())
        dev = os.path.join(self.plugin_dir, "dev")
        self.inputs_dir = os.path.join(dev, "inputs")
        os.makedirs(self.inputs_dir)
        self.script_path = os.path.join(dev, "Nimbrel4Rhino_cmd.py")
        shutil.copyfile(self.SCRIPT_SOURCE, self.script_path)
        for name, text in INSTALLED_TABLES:
            self.write_table(name, text)

    @staticmethod
    def _restore_env(name, value):
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value

    def write_table(self, name, text):
        """Writes `text` (UTF-8 if unicode) as inputs/`name`, as it is."""
        if isinstance(text, unicode):
            text = text.encode("utf-8")
        with open(os.path.join(self.inputs_dir, name), "wb") as f:
            f.write(text)

    def run_command(self, user, script_path=None, constants=None):
        """Runs the command with `user` answering its dialog; SERVICE_HOST is
        the stand-in service and REQUEST_TIMEOUT 5 unless `constants` says
        otherwise. Returns a host.CommandResult."""
        values = {"SERVICE_HOST": self.service.host, "REQUEST_TIMEOUT": 5}
        values.update(constants or {})
        return host.run_command(script_path or self.script_path, user, values)
