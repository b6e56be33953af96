"""Test support for the command script: a handle on the stand-in weather
service and `CommandTestCase`, the base class of the command's tests.

Environment (set by run_suite.sh and CTest):
  NIMBREL_CERT_DIR     certificates made by make_certs.sh (required)
  SERVICE_PYTHON       the python3 that runs weather_service.py
                       (default /usr/bin/python3)
  NIMBREL_SOURCE_DIR   the checkout (default: the folder above standin/)
  NIMBREL_SCRATCH_DIR  where temporary folders go (default: the system's)
"""

import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest
import urllib2
import uuid

import facts
import host
import launcher
from facts import INSTALLED_TABLES
from launcher import ServiceError

__all__ = ["WeatherService", "CommandTestCase", "DEFAULT_CITIES", "ENGINE",
           "ON_HOST_ENGINE", "SERVICE_HOST_NAME", "TRUST_FOLLOWS_SSL_CERT_FILE",
           "UNTRUSTED_CHAIN_SAYS", "timed_out", "make_executable",
           "INSTALLED_TABLES", "ServiceError", "scratch_dir", "shared_service",
           "room_for_another_user", "copy_standins", "restore_env"]

STANDIN_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("NIMBREL_SOURCE_DIR") or os.path.dirname(
    STANDIN_DIR)

# The engine running the suite (launcher.JYTHON, IRONPYTHON or CPYTHON).
ENGINE = launcher.running_engine()
ON_HOST_ENGINE = ENGINE == launcher.IRONPYTHON
# What differs between the engines, as measured, for the tests that depend
# on it (see docs/engines.md and standin/README.md):
# - The name the service is addressed by. The host's engine (IronPython on
#   .NET) checks the certificate's name and refuses an IP address as one;
#   the others are tested on the address.
SERVICE_HOST_NAME = "localhost" if ON_HOST_ENGINE else "127.0.0.1"
# - Whether the engine reads SSL_CERT_FILE for each new connection, so that
#   setting it inside the running engine changes whom it trusts. Mono reads
#   its own certificate store (XDG_CONFIG_HOME) instead, as it starts.
TRUST_FOLLOWS_SSL_CERT_FILE = not ON_HOST_ENGINE
# - What a refused certificate chain says.
UNTRUSTED_CHAIN_SAYS = ("RemoteCertificateChainErrors" if ON_HOST_ENGINE
                        else "certificate verify failed")

with open(os.path.join(STANDIN_DIR, "default_cities.json"), "rb") as _f:
    # [code, name] pairs, unicode; served unless a test sets its own list.
    DEFAULT_CITIES = json.loads(_f.read().decode("utf-8"))


def timed_out(error):
    """Whether `error` is an engine's way of saying a read or connection
    timed out: jython raises socket.timeout (bare or as a URLError's
    reason), CPython 2.7 an SSLError saying so, the host's engine (on Mono)
    a socket.error, IOError or bare Exception saying the read "would block"
    (its timeout, errno 10035 or EAGAIN)."""
    if isinstance(error, urllib2.URLError):
        error = error.reason
    if isinstance(error, socket.timeout) or (
            isinstance(error, ssl.SSLError) and "timed out" in str(error)):
        return True
    return ON_HOST_ENGINE and "would block" in str(error)


def make_executable(path):
    """Lets everyone run the file `path` (mode 0755). The host's engine's
    os.chmod only sets or clears the read-only attribute, as on Windows, so
    there the chmod program sets the mode."""
    if not ON_HOST_ENGINE:
        os.chmod(path, 0o755)
        return
    chmod = subprocess.Popen(["chmod", "755", path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = chmod.communicate()
    if chmod.wait() != 0:  # (Mono's Popen never sets returncode)
        raise OSError("chmod 755 %s: %s" % (path, (out + err).strip()))


def _scratch_base():
    base = os.environ.get("NIMBREL_SCRATCH_DIR")
    if not base:
        return None
    base = os.path.join(base, "tmp")
    if not os.path.isdir(base):
        try:
            os.makedirs(base)
        except OSError:
            if not os.path.isdir(base):
                raise
    return base


def restore_env(name, value):
    """Sets the environment variable `name` back to `value` (None: unset),
    as a test's cleanup."""
    if value is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = value


def scratch_dir(prefix):
    """A new temporary folder under NIMBREL_SCRATCH_DIR (or the system's
    temporary folder)."""
    return tempfile.mkdtemp(prefix=prefix, dir=_scratch_base())


def room_for_another_user(prefix):
    """A new folder (mode 0755) that another user may enter, for what a test
    runs as that user; the caller removes it. The checkout and the scratch
    folder may lie in a private folder (a 0700 home such as /root, a
    `mktemp -d`), and so may TMPDIR: the room is made under the system's
    temporary folder only when others may pass every folder above it, else
    under /tmp."""
    tried = []
    for parent in (tempfile.gettempdir(), "/tmp"):
        if os.path.isdir(parent) and launcher.others_may_pass(parent):
            room = tempfile.mkdtemp(prefix=prefix, dir=parent)
            os.chmod(room, 0o755)
            return room
        tried.append(parent)
    raise EnvironmentError("no folder for another user: other users may not "
                           "pass every folder above %s" % " or ".join(tried))


def copy_standins(folder):
    """Copies the stand-in host, toolkit and their data into the new
    `folder`, readable by everyone, for an engine that another user runs
    (launcher.engine_env(..., standin_dir=folder), and its host.py).
    Returns `folder`."""
    shutil.copytree(STANDIN_DIR, folder, ignore=shutil.ignore_patterns(
        "*$py.class", "*.pyc", "__pycache__"))
    for top, _, names in os.walk(folder):
        os.chmod(top, 0o755)
        for name in names:
            os.chmod(os.path.join(top, name), 0o644)
    return folder


class WeatherService(launcher.WeatherService):
    """A stand-in weather service for a test: the suite's certificates
    (NIMBREL_CERT_DIR), its working folder among the test's scratch
    folders. `start(cert="trusted"|"untrusted")`, then the control calls of
    launcher.WeatherService."""

    def __init__(self):
        cert_dir = os.environ.get("NIMBREL_CERT_DIR")
        if not cert_dir:
            raise ServiceError("NIMBREL_CERT_DIR is not set: run the tests "
                               "with standin/run_suite.sh")
        launcher.WeatherService.__init__(
            self, launcher.Certificates(cert_dir), parent=_scratch_base())

    @property
    def host(self):
        """"NAME:PORT" (SERVICE_HOST_NAME), the value for the script's
        SERVICE_HOST."""
        return "%s:%d" % (SERVICE_HOST_NAME,
                          int(launcher.WeatherService.host.fget(self)
                              .rsplit(":", 1)[1]))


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
        try:
            service = WeatherService().start("trusted")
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

    SCRIPT_SOURCE = os.path.join(SOURCE_DIR, "plugin", facts.SCRIPT_NAME)

    def setUp(self):
        super(CommandTestCase, self).setUp()
        self.service = shared_service()
        self.service.reset()

        self.tmp = scratch_dir("test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        self.addCleanup(restore_env, "HOME", os.environ.get("HOME"))
        os.environ["HOME"] = self.home

        self.plugin_dir = os.path.join(
            self.tmp, "PythonPlugIns", facts.plugin_folder_name(uuid.uuid4()))
        dev = os.path.join(self.plugin_dir, facts.DEV)
        self.inputs_dir = os.path.join(dev, facts.INPUTS)
        os.makedirs(self.inputs_dir)
        self.script_path = os.path.join(dev, facts.SCRIPT_NAME)
        shutil.copyfile(self.SCRIPT_SOURCE, self.script_path)
        for name, text in INSTALLED_TABLES:
            self.write_table(name, text)

    def write_table(self, name, text):
        """Writes `text` (UTF-8 if unicode) as inputs/`name`, as it is."""
        if isinstance(text, unicode):
            text = text.encode("utf-8")
        with open(os.path.join(self.inputs_dir, name), "wb") as f:
            f.write(text)

    def run_command(self, user, script_path=None, constants=None,
                    before=None):
        """Runs the command with `user` answering its dialog; SERVICE_HOST is
        the stand-in service and REQUEST_TIMEOUT 5 unless `constants` says
        otherwise; `before(loop)` as host.run_command has it. Returns a
        host.CommandResult."""
        values = {"SERVICE_HOST": self.service.host, "REQUEST_TIMEOUT": 5}
        values.update(constants or {})
        return host.run_command(script_path or self.script_path, user, values,
                                before=before)
