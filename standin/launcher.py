"""Starting the stand-ins, written once for the tests, the demo and the
benchmarks:

- `make_certs(folder)`: certificate authorities made for the run;
- `WeatherService(certs).start()`: the stand-in weather service on free
  ports, waited for until it is ready, failing loudly with its standard
  error; it hands back its host, ports and CA, is driven through its control
  client (the same object; `ServiceControl(port)` for a service started
  elsewhere) and ends with `stop()`;
- `SquidProxy(form, tunnel_port).start()`: a real HTTPS proxy (squid) in
  one of three forms (open, Basic sign-in, NTLM only) on a free port,
  tunnelling to the service's port; SquidCannotRun when squid cannot run
  here;
- `engine_env(ca)` and `find_engine()`: the one environment the engine runs
  in, and the engine itself.

In the Python 2/3 subset: the engine (Jython) and python3 both use it.

Command line (python3; standin/run_suite.sh calls it):
  launcher.py suite DIR|FILE [NAME...]
      runs every test_*.py in DIR, or the test file FILE, in one engine
      process, with certificates made for the run; with NAMEs, only the tests
      they select (see select_tests); see run_suite.
  launcher.py tests DIR PATTERN [NAME...]
      what run_suite starts in the engine: finds the tests and runs those
      selected.
"""

import atexit
import fnmatch
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

try:
    from urllib.error import HTTPError
    from urllib.request import ProxyHandler, build_opener
except ImportError:  # the engine
    from urllib2 import HTTPError, ProxyHandler, build_opener

__all__ = ["StandinError", "ServiceError", "Certificates", "make_certs",
           "ServiceControl", "WeatherService", "SquidProxy", "SquidCannotRun",
           "engine_env", "find_engine",
           "engine_kind", "running_engine", "chosen_engine", "mono_trust",
           "run_suite", "select_tests"]

STANDIN_DIR = os.path.dirname(os.path.abspath(__file__))
# Without these the engine has no HTTPS.
JARS = ["/usr/share/java/bcprov.jar", "/usr/share/java/bcpkix.jar"]
DEFAULT_SERVICE_PYTHON = "/usr/bin/python3"
START_SECONDS = 30
STOP_SECONDS = 5
CONTROL_SECONDS = 60
LOOPBACK = "127.0.0.1,localhost"
# Java options from outside would change the engine's heap and print a
# "Picked up" line on its standard error.
JAVA_OPTION_VARIABLES = ("JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS",
                         "JDK_JAVA_OPTIONS")

# Control requests never go through a proxy.
_control = build_opener(ProxyHandler({}))


class StandinError(Exception):
    """A stand-in could not be made, found or started."""


class ServiceError(StandinError):
    """The stand-in weather service did not start or refused a control
    request."""


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except (IOError, OSError):
        return b""


def _text(data):
    return data.decode("utf-8", "replace")


# -- certificates ---------------------------------------------------------------

class Certificates(object):
    """A folder made by make_certs.sh: a "trusted" and an "untrusted" CA,
    each with a server certificate for 127.0.0.1."""

    WHICH = ("trusted", "untrusted")

    def __init__(self, folder):
        self.folder = folder

    def _path(self, which, name):
        if which not in self.WHICH:
            raise ValueError("which must be 'trusted' or 'untrusted', not %r"
                             % (which,))
        return os.path.join(self.folder, which, name)

    def ca(self, which="trusted"):
        return self._path(which, "ca.pem")

    def server(self, which="trusted"):
        """(certificate, key) of the server certificate."""
        pem = self._path(which, "server.pem")
        key = self._path(which, "server.key")
        if not os.path.isfile(pem) or not os.path.isfile(key):
            raise ServiceError("no server certificate in %s"
                               % os.path.dirname(pem))
        return pem, key


def make_certs(folder):
    """Fresh certificates in `folder` (standin/make_certs.sh, openssl)."""
    script = os.path.join(STANDIN_DIR, "make_certs.sh")
    try:
        maker = subprocess.Popen(["bash", script, folder],
                                 stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
    except OSError as e:
        raise StandinError("cannot run %s: %s" % (script, e))
    said, _ = maker.communicate()
    if maker.returncode != 0:
        raise StandinError("making the certificates in %s failed (status "
                           "%d):\n%s" % (folder, maker.returncode,
                                         _text(said)))
    return Certificates(folder)


# -- the weather service --------------------------------------------------------

class ServiceControl(object):
    """The control client of a stand-in weather service listening on
    `control_port` (plain HTTP on 127.0.0.1); see weather_service.py."""

    def __init__(self, control_port=None, proxy_port=None):
        self.control_port = control_port
        # The proxy's port, when known (WeatherService fills it in).
        self.proxy_port = proxy_port

    def call(self, path, data=None, raw=None):
        """A control request: POST of `data` as JSON (or `raw` bytes), GET
        when neither is given. Returns the answer's bytes."""
        if self.control_port is None:
            raise ServiceError("the service is not running")
        url = "http://127.0.0.1:%d%s" % (self.control_port, path)
        if raw is None and data is not None:
            # Not ASCII-escaped: the host's engine cannot escape text of
            # U+0080-U+00FF (its encoder decodes it as UTF-8 first).
            raw = json.dumps(data, ensure_ascii=False)
            if not isinstance(raw, bytes):
                raw = raw.encode("utf-8")
        try:
            answer = _control.open(url, raw, CONTROL_SECONDS)
            try:
                return answer.read()
            finally:
                answer.close()
        except HTTPError as e:
            body = e.read()
            try:
                message = json.loads(_text(body))["error"]
            except (ValueError, KeyError, TypeError):
                message = _text(body)
            raise ServiceError("service control %s: %s %s"
                               % (path, e.code, message))

    def reset(self):
        """Forgets faults, recorded requests, the custom city list and file
        size; ends stalls in progress."""
        self.call("/reset", {})

    def requests(self):
        """Request paths received since the last reset, as sent, in order."""
        return json.loads(_text(self.call("/requests")))

    def request_headers(self):
        """The header lines of each request since the last reset, in the
        order of requests(): a list of [name, value] lists, as received."""
        return json.loads(_text(self.call("/request_headers")))

    def answers(self):
        """How each answer since the last reset ended, in order: a list of
        {"path", "sent", "end"} (see weather_service.py, GET /answers)."""
        return json.loads(_text(self.call("/answers")))

    def set_cities(self, pairs):
        """Serves {"ids": pairs}; pairs are [code, name] text pairs."""
        self.call("/cities", [list(pair) for pair in pairs])

    def set_cities_body(self, raw):
        """Serves `raw` (bytes; text goes as UTF-8) as the city list, as it
        is."""
        if not isinstance(raw, bytes):
            raw = raw.encode("utf-8")
        self.call("/cities_body", raw=raw)

    def set_file_size(self, size):
        """Sets the size in bytes of every weather file served."""
        self.call("/file_size", {"size": size})

    def file_body(self, path):
        """The exact bytes the service serves for request path `path` (as
        recorded by requests()) at the current file size."""
        return self.call("/body", {"path": path})

    def fault(self, kind, **params):
        """Makes the service misbehave until the next reset; see
        weather_service.py. target="file" (default) or "cities"."""
        settings = dict(params)
        settings["kind"] = kind
        self.call("/fault", settings)

    def handshake_fault(self, kind, **params):
        """Makes the TLS handshake of every new connection misbehave until
        the next reset: "stall" (seconds=S) or "drip" (interval=I); see
        weather_service.py."""
        settings = dict(params)
        settings["kind"] = kind
        self.call("/handshake_fault", settings)

    def connections(self):
        """How the TLS handshake of each connection since the last reset
        ended, in order: a list of {"handshake": "complete" | "client
        closed" | "reset" | "error" | None (under way)}."""
        return json.loads(_text(self.call("/connections")))

    def proxy_fault(self, kind, **params):
        """Makes the proxy misbehave until the next reset: "status"
        (code=N), "endless_headers" or "stall" (seconds=S); see
        weather_service.py."""
        settings = dict(params)
        settings["kind"] = kind
        self.call("/proxy_fault", settings)

    def proxy_requests(self):
        """The proxy's CONNECT requests since the last reset, in order: a
        list of {"target": "host:port" as sent, "status": the status
        answered or None, "end": how it ended or None (under way)}."""
        return json.loads(_text(self.call("/proxy_requests")))


class WeatherService(ServiceControl):
    """One stand-in weather service process (standin/weather_service.py):

        service = WeatherService(certs).start()      # or "untrusted"
        service.host, service.port, service.http_port, service.proxy_port,
        service.control_port, service.ca
        service.set_file_size(1000); service.requests(); service.stop()

    It listens on 127.0.0.1 on free ports. Its working folder (the ready
    file, its output) is made under `parent` (default: the system's temporary
    folder) and removed by stop(). It ends itself when our end of its stdin
    closes, so a killed caller leaves no service behind; stop() also runs at
    exit. Usable as a context manager.
    """

    def __init__(self, certs, parent=None, python=None):
        self.certs = certs
        self.parent = parent
        self.python = (python or os.environ.get("SERVICE_PYTHON")
                       or DEFAULT_SERVICE_PYTHON)
        ServiceControl.__init__(self)
        self.process = None
        self.port = None
        self.http_port = None
        self.ca = None
        self.workdir = None
        self._at_exit = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    # -- lifecycle ----------------------------------------------------------

    def start(self, cert="trusted"):
        """Starts the service with the server certificate of the "trusted" or
        the "untrusted" CA; returns it once it accepts connections."""
        if self.process is not None:
            raise ServiceError("the service is already running")
        pem, key = self.certs.server(cert)
        self.workdir = tempfile.mkdtemp(prefix="service-", dir=self.parent)
        ready = os.path.join(self.workdir, "ready.json")
        err_path = os.path.join(self.workdir, "stderr.txt")
        command = [self.python, os.path.join(STANDIN_DIR, "weather_service.py"),
                   "--cert", pem, "--key", key, "--ready-file", ready,
                   "--exit-on-stdin-eof"]
        try:
            self.process = _launch(command, self.workdir, err_path)
        except OSError as e:
            self.stop()
            raise ServiceError("cannot start %s: %s" % (self.python, e))
        if not self._at_exit:
            atexit.register(self.stop)
            self._at_exit = True

        deadline = time.time() + START_SECONDS
        while not os.path.isfile(ready):
            status = self.process.poll()
            if status is not None or time.time() > deadline:
                why = ("exited with status %s" % status if status is not None
                       else "was not ready within %d s" % START_SECONDS)
                said = _text(_read(err_path))
                self.stop()
                raise ServiceError("the stand-in weather service %s\n"
                                   "command: %s\nits stderr:\n%s"
                                   % (why, " ".join(command), said))
            time.sleep(0.05)
        info = json.loads(_text(_read(ready)))
        self.port = info["port"]
        # The same service over plain HTTP, where the service offers it.
        self.http_port = info.get("http_port")
        # Its HTTPS proxy (CONNECT), likewise.
        self.proxy_port = info.get("proxy_port")
        self.control_port = info["control_port"]
        self.ca = self.certs.ca(cert)
        return self

    def stop(self):
        """Stops the service (if running) and removes its working folder."""
        process, self.process = self.process, None
        if process is not None:
            _end_process(process, STOP_SECONDS)
        if self.workdir:
            shutil.rmtree(self.workdir, True)
            self.workdir = None
        self.port = self.http_port = self.proxy_port = None
        self.control_port = self.ca = None

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    @property
    def host(self):
        """"127.0.0.1:PORT", the value for the script's SERVICE_HOST."""
        if self.port is None:
            raise ServiceError("the service is not running")
        return "127.0.0.1:%d" % self.port

    def url(self, path):
        """The service's HTTPS address of `path` ("/server/cities")."""
        return "https://%s%s" % (self.host, path)


# -- a real proxy -----------------------------------------------------------------

class SquidCannotRun(StandinError):
    """Squid is not installed here, or ended before it accepted
    connections; its text says which."""


# squid_proxy.py's exit status for that.
SQUID_CANNOT_RUN = 3


class SquidProxy(object):
    """One squid proxy (standin/squid_proxy.py, run by python3) on a free
    port of 127.0.0.1, in the form "open", "basic" (Basic sign-in as `user`
    with the password whose UTF-8 bytes `quoted_password` percent-encodes,
    as an address holds it) or "ntlm" (NTLM sign-in only), tunnelling
    (CONNECT) to `tunnel_port` alone; `hosts` are names it resolves to
    127.0.0.1
    (localhost always). Its working folder (the ready file, its output) is
    made under `parent` and removed by stop(). It ends when our end of its
    stdin closes, so a killed caller leaves no proxy behind; stop() also
    runs at exit.

        proxy = SquidProxy("basic", service.port, user="u",
                           quoted_password="p%40ss").start()
        proxy.port, proxy.address ("127.0.0.1:PORT"); proxy.stop()
    """

    def __init__(self, form, tunnel_port, user=None, quoted_password=None,
                 hosts=(), parent=None, python=None):
        self.form = form
        self.tunnel_port = tunnel_port
        self.user = user
        self.quoted_password = quoted_password
        self.hosts = list(hosts)
        self.parent = parent
        self.python = (python or os.environ.get("SERVICE_PYTHON")
                       or DEFAULT_SERVICE_PYTHON)
        self.process = None
        self.port = None
        self.folder = None
        self.workdir = None
        self._at_exit = False

    def start(self):
        if self.process is not None:
            raise StandinError("the proxy is already running")
        self.workdir = tempfile.mkdtemp(prefix="squid-", dir=self.parent)
        ready = os.path.join(self.workdir, "ready.json")
        err_path = os.path.join(self.workdir, "stderr.txt")
        command = [self.python, os.path.join(STANDIN_DIR, "squid_proxy.py"),
                   "--form", self.form, "--tunnel-port",
                   str(self.tunnel_port), "--ready-file", ready,
                   "--exit-on-stdin-eof"]
        for name in self.hosts:
            command += ["--host", name]
        if self.user is not None:
            command += ["--user", self.user, "--quoted-password",
                        self.quoted_password]
        try:
            self.process = _launch(command, self.workdir, err_path)
        except OSError as e:
            self.stop()
            raise StandinError("cannot start %s: %s" % (self.python, e))
        if not self._at_exit:
            atexit.register(self.stop)
            self._at_exit = True
        deadline = time.time() + START_SECONDS
        while not os.path.isfile(ready):
            status = self.process.poll()
            if status is not None or time.time() > deadline:
                said = _text(_read(err_path))
                self.stop()
                if status == SQUID_CANNOT_RUN:
                    raise SquidCannotRun(said.strip())
                why = ("exited with status %s" % status if status is not None
                       else "was not ready within %d s" % START_SECONDS)
                raise StandinError("the squid proxy (%s) %s\nits stderr:\n%s"
                                   % (self.form, why, said))
            time.sleep(0.05)
        info = json.loads(_text(_read(ready)))
        self.port, self.folder = info["port"], info["folder"]
        return self

    def tunnels(self):
        """The CONNECTs squid has logged (each once it ended), in order:
        [(result, target)], e.g. ("TCP_TUNNEL/200", "127.0.0.1:4443") or
        ("TCP_DENIED/407", ...)."""
        if self.port is None:
            raise StandinError("the proxy is not running")
        found = []
        for line in _text(_read(os.path.join(self.folder, "access.log"))
                          ).splitlines():
            fields = line.split()
            if len(fields) > 6 and fields[5] == "CONNECT":
                found.append((fields[3], fields[6]))
        return found

    def stop(self):
        """Stops the proxy (if running) and removes its working folder."""
        process, self.process = self.process, None
        if process is not None:
            _end_process(process, STOP_SECONDS * 2)
        if self.workdir:
            shutil.rmtree(self.workdir, True)
            self.workdir = None
        self.port = self.folder = None

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    @property
    def address(self):
        """"127.0.0.1:PORT"."""
        if self.port is None:
            raise StandinError("the proxy is not running")
        return "127.0.0.1:%d" % self.port


# -- the engine -------------------------------------------------------------------

def _which(name):
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


# The variables naming the engine, the first set wins: NIMBREL_ENGINE names
# any engine; JYTHON is where jython is (CMake finds it for CTest).
ENGINE_VARIABLES = ("NIMBREL_ENGINE", "JYTHON")
JYTHON, IRONPYTHON, CPYTHON = "jython", "ironpython", "cpython"
# The engine's kind as its program is named (the first that matches).
ENGINE_NAMES = (("jython", JYTHON), ("ipy", IRONPYTHON),
                ("ironpython", IRONPYTHON), ("python", CPYTHON))
# Mono trusts only its own certificate store; this imports a CA into one.
CERT_SYNC = "cert-sync"


def engine_kind(engine):
    """JYTHON, IRONPYTHON or CPYTHON (a Python 2.7), as the program
    `engine` is named: jython*, ipy* or ironpython*, python*."""
    name = os.path.basename(engine).lower()
    for prefix, kind in ENGINE_NAMES:
        if name.startswith(prefix):
            return kind
    raise StandinError("%s: not an engine we know by its name (jython*, "
                       "ipy*, ironpython*, python*)" % engine)


def running_engine():
    """The kind of engine running this code (python3 counts as CPYTHON)."""
    if sys.platform == "cli":
        return IRONPYTHON
    if sys.platform.startswith("java"):
        return JYTHON
    return CPYTHON


def chosen_engine():
    """The engine the environment names ($NIMBREL_ENGINE, else $JYTHON),
    else "jython"; unchecked."""
    for name in ENGINE_VARIABLES:
        if os.environ.get(name):
            return os.environ[name]
    return "jython"


def find_engine():
    """The engine to run: $NIMBREL_ENGINE, else $JYTHON, else jython on
    PATH; a bare name is looked up on PATH. Checked to run, with what its
    kind needs for HTTPS (jython: the jars; IronPython: cert-sync)."""
    named = chosen_engine()
    engine = named if os.sep in named else _which(named)
    if not engine or not os.access(engine, os.X_OK):
        raise StandinError("%s not found (install: jython libbcpkix-java, "
                           "or run bash tools/deps.sh)" % named)
    kind = engine_kind(engine)
    if kind == JYTHON:
        for jar in JARS:
            if not os.path.isfile(jar):
                raise StandinError("%s missing: the engine has no HTTPS "
                                   "without it (install: libbcpkix-java)"
                                   % jar)
    elif kind == IRONPYTHON and not _which(CERT_SYNC):
        raise StandinError("%s not found: IronPython trusts no test CA "
                           "without it (install: ca-certificates-mono)"
                           % CERT_SYNC)
    return engine


def _launch(command, workdir, err_path):
    """A stand-in program started with its stdin a pipe (whose end asks it
    to end) and its output in workdir's stdout.txt and in err_path. The
    shell only sends the output to files (the engine would copy it through
    threads of its own) and becomes the program."""
    shell = 'o=$1 e=$2; shift 2; exec "$@" >"$o" 2>"$e"'
    launch = ["/bin/sh", "-c", shell, "sh",
              os.path.join(workdir, "stdout.txt"), err_path] + command
    return subprocess.Popen(launch, stdin=subprocess.PIPE)


def others_may_pass(folder):
    """Whether every folder from `folder` up to / lets other users pass
    (a program running as another user, such as squid, reaches it)."""
    folder = os.path.abspath(folder)
    while True:
        if not os.stat(folder).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(folder)
        if parent == folder:
            return True
        folder = parent


def _end_process(process, seconds):
    """Ends a stand-in's process: closing its stdin asks it to end, then a
    signal when it has not within `seconds`, then a harder one."""
    try:
        process.stdin.close()
    except (IOError, OSError):
        pass
    for ending in (None, _ender(process, "terminate"),
                   _ender(process, "kill")):
        if ending is not None and process.poll() is None:
            try:
                ending()
            except OSError:
                pass
        deadline = time.time() + seconds
        while process.poll() is None and time.time() < deadline:
            time.sleep(0.02)
        if process.poll() is not None:
            return


def _ender(process, how):
    """process.terminate or process.kill ("terminate", "kill"): the host's
    engine's Popen (on Mono) has neither, so the signal is sent by pid."""
    ending = getattr(process, how, None)
    if ending is not None:
        return ending
    signum = signal.SIGTERM if how == "terminate" \
        else getattr(signal, "SIGKILL", 9)  # the host's engine lacks it
    return lambda: os.kill(process.pid, signum)


def mono_trust(ca):
    """A folder holding a Mono certificate store that trusts `ca`, for the
    IronPython engine's XDG_CONFIG_HOME (Mono reads no SSL_CERT_FILE). Made
    beside `ca` once ("CA.mono"; again when the CA there changed), so each
    run's CA has a store of its own."""
    store = ca + ".mono"
    try:
        with open(ca, "rb") as f:
            pem = f.read()
    except (IOError, OSError) as e:
        raise StandinError("cannot read the CA %s: %s" % (ca, e))
    if _read(os.path.join(store, "ca.pem")) == pem:
        return store
    # Made aside and renamed, so that an engine never sees half a store.
    making = tempfile.mkdtemp(prefix=os.path.basename(store) + ".",
                              dir=os.path.dirname(os.path.abspath(ca)))
    try:
        env = dict(os.environ)
        env["XDG_CONFIG_HOME"] = making
        try:
            sync = subprocess.Popen([_which(CERT_SYNC) or CERT_SYNC,
                                     "--user", ca], env=env,
                                    stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
        except OSError as e:
            raise StandinError("cannot run %s: %s" % (CERT_SYNC, e))
        out, err = sync.communicate()
        status = sync.wait()  # Mono's Popen never sets returncode
        if status != 0:
            raise StandinError("%s --user %s failed (status %s):\n%s%s"
                               % (CERT_SYNC, ca, status,
                                  _text(out), _text(err)))
        with open(os.path.join(making, "ca.pem"), "wb") as f:
            f.write(pem)
        for top, _, names in os.walk(making):
            # readable by an engine run as another user
            os.chmod(top, 0o755)
            for name in names:
                os.chmod(os.path.join(top, name), 0o644)
        shutil.rmtree(store, True)
        try:
            os.rename(making, store)
        except OSError:
            # made by another process meanwhile
            if _read(os.path.join(store, "ca.pem")) != pem:
                raise
    finally:
        shutil.rmtree(making, True)
    return store


def engine_env(ca, path=(), home=None, tmpdir=None, heap=None, engine=None,
               base=None, standin_dir=STANDIN_DIR):
    """The environment the engine runs in: the jars, `standin_dir` (default
    standin/; a copy of it for an engine run by another user) and `path` on
    its module path; `ca` the only CA it trusts; no proxy for loopback; no
    bytecode files beside the sources; no Java options from outside, and the
    heap capped at `heap` ("64m") when given. `home` and `tmpdir` set HOME
    and TMPDIR. Built on `base` (default: this process's environment), for
    `engine` (default: chosen_engine()). IronPython trusts `ca` through a
    certificate store of Mono's (mono_trust), which is made if need be."""
    kind = engine_kind(chosen_engine() if engine is None else engine)
    env = dict(os.environ if base is None else base)
    # With SSL_CERT_DIR set, the engine re-reads the system's store for each
    # connection (seconds each).
    for name in ("SSL_CERT_DIR",) + JAVA_OPTION_VARIABLES:
        env.pop(name, None)
    modules = [standin_dir] + list(path)
    env["JYTHONPATH"] = os.pathsep.join(JARS + modules)
    if kind == CPYTHON:
        # Another Python 2.7 engine (python2.7) reads PYTHONPATH; only then
        # is it set, so that the service's python3 never sees it.
        env["PYTHONPATH"] = os.pathsep.join(modules)
    elif kind == IRONPYTHON:
        env["IRONPYTHONPATH"] = os.pathsep.join(modules)
        env["XDG_CONFIG_HOME"] = mono_trust(ca)
    env["SSL_CERT_FILE"] = ca
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    no_proxy = env.get("no_proxy")
    env["no_proxy"] = env["NO_PROXY"] = LOOPBACK + (
        "," + no_proxy if no_proxy else "")
    if heap:
        env["JAVA_TOOL_OPTIONS"] = "-Xmx%s" % heap
    if home is not None:
        env["HOME"] = home
    if tmpdir is not None:
        env["TMPDIR"] = tmpdir
    return env


def _suite_and_pattern(target):
    """(folder, file pattern) of what run_suite was given: a folder (every
    test_*.py in it) or one test file."""
    target = os.path.abspath(target)
    if os.path.isdir(target):
        return target, "test_*.py"
    if os.path.isfile(target) and target.endswith(".py"):
        return os.path.dirname(target), os.path.basename(target)
    raise StandinError("%s: neither a folder of tests nor a test file (.py)"
                       % target)


def run_suite(target, names=()):
    """Runs the tests of `target` in one engine process (it starts slowly),
    with certificates made for the run (each run its own, so that suites
    running side by side never share them). `target` is a folder (every
    test_*.py in it) or a test file; with `names`, only the tests they select
    run (select_tests), and a name that selects none ends the run before any
    test with status 1. Returns the exit status.

    Environment (all optional): NIMBREL_ENGINE or JYTHON (the engine, see
    find_engine), SERVICE_PYTHON (the python3 of the service),
    NIMBREL_SOURCE_DIR, NIMBREL_SCRATCH_DIR (certificates and temporary
    folders go there; default: a temporary folder removed afterwards),
    NIMBREL_INSTALL_TOOL. The suite gets NIMBREL_CERT_DIR, NIMBREL_ENGINE
    (the engine found) and these.
    """
    suite, pattern = _suite_and_pattern(target)
    engine = find_engine()
    given = os.environ.get("NIMBREL_SCRATCH_DIR")
    if given:
        scratch = os.path.abspath(given)
        if not os.path.isdir(scratch):
            os.makedirs(scratch)
    else:
        scratch = tempfile.mkdtemp(prefix="nimbrel-suite.")
    certs = os.path.join(scratch, "certs-%d" % os.getpid())
    try:
        shutil.rmtree(certs, True)
        ca = make_certs(certs).ca()
        env = engine_env(ca, path=[suite], engine=engine)
        env.update(
            NIMBREL_SCRATCH_DIR=scratch, NIMBREL_CERT_DIR=certs,
            NIMBREL_ENGINE=engine,
            NIMBREL_SOURCE_DIR=(os.environ.get("NIMBREL_SOURCE_DIR")
                                or os.path.dirname(STANDIN_DIR)),
            SERVICE_PYTHON=(os.environ.get("SERVICE_PYTHON")
                            or DEFAULT_SERVICE_PYTHON))
        return subprocess.call([engine, "-B", os.path.abspath(__file__),
                                "tests", suite, pattern] + list(names),
                               env=env)
    finally:
        shutil.rmtree(scratch if not given else certs, True)


def _each_test(tests):
    """The single tests in a unittest suite, in order."""
    for test in tests:
        if hasattr(test, "__iter__"):
            for single in _each_test(test):
                yield single
        else:
            yield test


def _import_failure(test):
    """True for the stand-in test that unittest makes for a test file it
    could not import: it runs whatever is selected, since the tests it hides
    might have been."""
    return type(test).__name__ in ("ModuleImportFailure", "_FailedTest")


def _selects(name, test_name):
    """Whether `name` selects the test of full name `test_name`: as a shell
    pattern of the whole when it holds *, ? or [, else as whole parts."""
    if any(c in name for c in "*?["):
        return fnmatch.fnmatchcase(test_name, name)
    return ("." + name + ".") in ("." + test_name + ".")


def select_tests(tests, names):
    """(a suite of the tests in `tests` that any of `names` selects, the
    names that select none). A test's full name is "module.Class.method"
    (test_download.DownloadTest.test_x). A name selects a test when it is
    one or more whole, consecutive parts of that full name: the module, the
    class, the method, "DownloadTest.test_x", the full name itself (test_x
    does not select test_x_more). A name holding *, ? or [...] is a shell
    pattern matched against the whole full name instead ("*Proxy*refus*").
    Case counts. A test file that could not be imported is always selected:
    the tests it holds cannot be named."""
    import unittest
    chosen = unittest.TestSuite()
    unmatched = list(names)
    for test in _each_test(tests):
        selected = _import_failure(test)
        for name in names:
            if _selects(name, test.id()):
                selected = True
                if name in unmatched:
                    unmatched.remove(name)
        if selected:
            chosen.addTest(test)
    return chosen, unmatched


def run_tests(suite, pattern, names):
    """In the engine: the tests in the files of `suite` matching `pattern`,
    those that `names` select when given, run as `unittest discover -v`
    would. Returns the exit status: 1 when a test failed or a name selected
    none (then no test runs)."""
    import unittest
    tests = unittest.TestLoader().discover(suite, pattern, suite)
    if names:
        tests, unmatched = select_tests(tests, names)
        if unmatched:
            sys.stderr.write("run_suite: no test in %s matches %s\n"
                             % (os.path.join(suite, pattern),
                                ", ".join(repr(n) for n in unmatched)))
            return 1
    result = unittest.TextTestRunner(verbosity=2).run(tests)
    return 0 if result.wasSuccessful() else 1


USAGE = ("usage: launcher.py suite DIR|FILE [NAME...]\n"
         "       launcher.py tests DIR PATTERN [NAME...]\n")


def main(argv):
    if len(argv) >= 2 and argv[0] == "suite":
        try:
            return run_suite(argv[1], argv[2:])
        except StandinError as e:
            sys.stderr.write("run_suite: %s\n" % e)
            return 1
    if len(argv) >= 3 and argv[0] == "tests":
        return run_tests(argv[1], argv[2], argv[3:])
    sys.stderr.write(USAGE)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
