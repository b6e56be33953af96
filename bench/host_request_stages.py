"""A request's stages on the host's engine (IronPython on .NET/Mono) and on
jython, run by hand:

  NIMBREL_ENGINE=/path/to/ipy python3 bench/host_request_stages.py [ROWS]
  python3 bench/host_request_stages.py [ROWS]          (jython)

ROWS is a comma-separated choice of a, b, c, d (default: all that the
engine runs). The stand-in service, toolkit and host (standin/) as the
tests use them, the command script from plugin/, one engine process:

a. (IronPython only; skipped on jython) the longest gap between turns of
   the host's loop from the command's start (RunCommand) to its dialog
   being shown, for an ordinary list of 100,000 cities and for some 32 MiB
   of short pairs ["a","b"], (within CITY_LIST_LIMIT and every crowding
   bound), interleaved rounds; floor: the command's MESSAGE_INTERVAL;
b. a silent service (stall_headers, 60 s) against the default
   REQUEST_TIMEOUT: the time from the command's start (city list) or from
   OK (file) to the command's end, and the error's type;
c. Cancel 0.5 s into each stage (handshake stalled, head stalled, body
   stalled): whether a thread "Nimbrel4Rhino request" is alive 1 s after
   the stop, and what the service recorded;
d. a 60 KB header line in 1-byte TLS records read by the command's Answer,
   against 60 KB of body in 1-byte records copied by the command
   (BodyInMemory, and the file copier), from a python3 TLS server of this
   script's own, interleaved rounds, the fastest of each.

Prints one table; figures go to bench/README.md. Always exits 0."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "standin"))

import facts  # noqa: E402
import launcher  # noqa: E402

ALL_ROWS = "abcd"
LINE_BYTES = int(os.environ.get("STAGES_LINE_BYTES", "60000"))

# Sends every byte of an answer as a TLS record of its own: the head
# (carrying a long header line for /line) and, for /body, the body.
LINE_SERVER = r'''
import os, socket, socketserver, ssl, sys
port_file, cert, key = sys.argv[1:4]
class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        target = self.rfile.readline().split()[1]
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        kind, size = target.split(b"/")[1], int(target.split(b"/")[2])
        if kind == b"line":
            filler = b"X-Filler: "
            answer = (b"HTTP/1.1 200 OK\r\n" + filler
                      + b"a" * (size - len(filler) - 2)
                      + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        else:
            answer = (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n" % size) + b"b" * size
        send = self.connection.sendall
        for i in range(len(answer)):
            send(answer[i:i + 1])
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
'''

ENGINE = r'''
import gc, json, os, sys, threading, time
config = json.load(open(sys.argv[1]))
import facts, host, launcher
import Rhino, Rhino.UI

SCRIPT = config["script"]
control = launcher.ServiceControl(config["control_port"])
results = {}
CITIES = [[u"abc", u"Abcville"], [u"par", u"paris"]]
FILE_SIZE = 2 * 1024 * 1024
REQUEST_THREAD = "Nimbrel4Rhino request"


def save():
    with open(config["out"], "w") as f:
        json.dump(results, f)


def log(text):
    sys.stderr.write("engine: %s\n" % text)
    sys.stderr.flush()


class Capture(object):
    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)

    def flush(self):
        pass


def run(user, constants=None):
    """The command run as standin/host.py's run_command runs it, the moment
    RunCommand is called taken apart from the script's loading."""
    loop = Rhino.MESSAGE_LOOP
    Rhino.UI.STATUS_BAR.reset()
    loop.reset()
    module = host.load_command(SCRIPT)
    module.SERVICE_HOST = str(config["service_host"])
    for name, value in (constants or {}).items():
        setattr(module, name, value)
    gc.collect()
    got = {"error": None}
    capture = Capture()
    saved = sys.stdout
    with host.presented_to(user):
        sys.stdout = capture
        got["start"] = time.time()
        try:
            module.RunCommand(True)
        except:  # noqa: E722 (the engine's own exceptions too)
            error = sys.exc_info()[1]
            got["error"] = type(error).__name__
            got["message"] = (u"%s" % (error,))[:300]
        finally:
            got["end"] = time.time()
            sys.stdout = saved
    got["printed"] = u"".join(u"%s" % (p,) for p in capture.parts)[:300]
    got["wait_times"] = list(loop.wait_times)
    got["message_interval"] = module.MESSAGE_INTERVAL
    return got


def road(marks, before_ok=None):
    def act(screen):
        for action in facts.usual_road(u""):
            if action[0] == "press":
                if before_ok is not None:
                    before_ok(screen)
                marks["ok"] = time.time()
            screen.act(*action)
    return act


def request_threads(earlier=()):
    return [t for t in threading.enumerate()
            if t.getName() == REQUEST_THREAD and t not in earlier]


def java_stacks(threads):
    """Where each of `threads` is, on jython (whose Thread names its Java
    thread alike): the top Java frames."""
    if not sys.platform.startswith("java"):
        return []
    from java.lang import Thread
    stacks = []
    for thread, frames in dict(Thread.getAllStackTraces()).items():
        if thread.getName() == REQUEST_THREAD:
            stacks.append([str(f) for f in list(frames)[:8]])
    return stacks


# -- a: the host's loop until the dialog shows

def ordinary_cities(count):
    return [[u"c%d" % i, u"City %06d" % ((i * 7919) % count)]
            for i in range(count)]


def pairs_body(limit):
    count = (limit - 10) // 10
    return '{"ids": [' + '["a","b"],' * (count - 1) + '["a","b"]]}'


def gap_run(kind):
    marks = {}

    def shown(screen):
        marks["shown"] = time.time()
        screen.press(facts.CANCEL)
    got = run(shown)
    if "shown" not in marks:
        return {"error": got["error"], "message": got.get("message")}
    turns = [t for t in got["wait_times"] if got["start"] <= t <= marks["shown"]]
    moments = [got["start"]] + turns + [marks["shown"]]
    gaps = [b - a for a, b in zip(moments, moments[1:])]
    worst = max(range(len(gaps)), key=lambda i: gaps[i])
    return {"largest_gap": gaps[worst], "gap_at": moments[worst] - got["start"],
            "turns": len(turns), "to_dialog": marks["shown"] - got["start"],
            "message_interval": got["message_interval"],
            "error": got["error"]}


def row_a():
    command = host.load_command(SCRIPT)
    limit = command.CITY_LIST_LIMIT
    lists = {"ordinary": ("cities", ordinary_cities(100000)),
             "pairs": ("body", pairs_body(limit))}
    results["a"] = {"runs": {"ordinary": [], "pairs": []},
                    "pairs_bytes": len(lists["pairs"][1]), "limit": limit}
    order = ["ordinary", "pairs"]
    for round_ in range(config["rounds_a"]):
        for kind in (order if round_ % 2 == 0 else order[::-1]):
            control.reset()
            how, value = lists[kind]
            if how == "cities":
                control.set_cities(value)
            else:
                control.set_cities_body(value)
            got = gap_run(kind)
            log("a %s %r" % (kind, got))
            results["a"]["runs"][kind].append(got)
            save()


# -- b: a silent service against the deadline

def row_b():
    results["b"] = {}
    for target in ("cities", "file"):
        control.reset()
        control.set_cities(CITIES)
        control.set_file_size(FILE_SIZE)
        control.fault("stall_headers", target=target, seconds=60)
        marks = {}
        got = run(road(marks))
        since = marks["ok"] if target == "file" else got["start"]
        results["b"][target] = {"seconds": got["end"] - since,
                                "error": got["error"],
                                "message": got.get("message")}
        log("b %s %r" % (target, results["b"][target]))
        save()


# -- c: a stop at each stage

def row_c():
    results["c"] = {}
    for stage in ("handshake", "head", "body"):
        control.reset()
        control.set_cities(CITIES)
        control.set_file_size(FILE_SIZE)
        if stage == "head":
            control.fault("stall_headers", target="file", seconds=30)
        elif stage == "body":
            control.fault("stall_body", target="file", after=64 * 1024,
                          seconds=30)
        marks = {}

        def cancel(screen):
            marks["stop"] = time.time()
            return screen.press(facts.CANCEL)

        def before_ok(screen):
            if stage == "handshake":
                control.handshake_fault("stall", seconds=30)
            screen.during(cancel, after_seconds=0.5)
        earlier = request_threads()
        got = run(road(marks, before_ok))
        stop = marks.get("stop")
        entry = {"error": got["error"], "message": got.get("message"),
                 "printed": got["printed"]}
        if stop is not None:
            entry["stop_after_ok"] = stop - marks["ok"]
            entry["stop_to_end"] = got["end"] - stop
            entry["records_at_end"] = [control.requests(),
                                       control.connections(),
                                       control.answers()]
            time.sleep(max(0.0, stop + 1.0 - time.time()))
            entry["alive_1s_after"] = len(request_threads(earlier))
            time.sleep(2.0)
            alive = request_threads(earlier)
            entry["alive_3s_after"] = len(alive)
            if alive:
                entry["stacks"] = java_stacks(alive)
            entry["records_3s_after"] = [control.requests(),
                                         control.connections(),
                                         control.answers()]
        results["c"][stage] = entry
        log("c %s %r" % (stage, entry))
        save()
    # threads left reading a stalled service end with the service's reset
    control.reset()


# -- d: a long line against a body, both a byte a record

class Guard(object):
    def __init__(self):
        self.arrived = 0
        self.body_received = 0
        self.sockets = []

    def register(self, sock):
        self.sockets.append(sock)

    def check(self):
        pass


def fetch(command, kind, folder, size):
    guard = Guard()
    target = "line" if kind == "line" else "body"
    url = str("https://%s/%s/%d" % (config["line_host"], target, size))
    connection = command.connect(url, guard)
    copier = None
    try:
        start = time.time()
        answer = command.Answer(url, connection.sock, guard)
        if kind == "line":
            size = len(answer.header("x-filler"))
        elif kind == "memory":
            sink = command.BodyInMemory(answer, guard)
            answer.read_body(sink)
            size = len(sink.body())
        else:
            path = os.path.join(folder, "body.part")
            copier = command.file_copier(answer, path, "body.bin", guard)
            try:
                answer.read_body(copier)
            finally:
                copier.close()
            size = int(os.path.getsize(path))
            os.remove(path)
        seconds = time.time() - start
    finally:
        connection.close_now()
    return seconds, size, type(copier).__name__


def row_d():
    command = host.load_command(SCRIPT)
    folder = config["folder"]
    kinds = ["line", "memory", "file"]
    results["d"] = dict((kind, []) for kind in kinds)
    results["d"]["copier"] = None
    for round_ in range(config["rounds_d"] + 1):
        for kind in (kinds if round_ % 2 == 0 else kinds[::-1]):
            gc.collect()
            # the first round, short, warms the engine
            seconds, size, copier = fetch(
                command, kind, folder,
                config["line_bytes"] if round_ > 0 else 3000)
            log("d %s %.3f s %d bytes" % (kind, seconds, size))
            if kind == "file":
                results["d"]["copier"] = copier
            if round_ > 0:
                results["d"][kind].append([seconds, size])
        save()


for row in config["rows"]:
    try:
        {"a": row_a, "b": row_b, "c": row_c, "d": row_d}[row]()
    except:  # noqa: E722
        import traceback
        traceback.print_exc()
        results.setdefault("failed", {})[row] = \
            (u"%s" % (sys.exc_info()[1],))[:300]
        save()
save()
'''


def start_line_server(folder, certs):
    cert, key = certs.server("trusted")
    path = os.path.join(folder, "line_server.py")
    with open(path, "w") as f:
        f.write(LINE_SERVER)
    port_file = os.path.join(folder, "line-port")
    server = subprocess.Popen([sys.executable, path, port_file, cert, key],
                              stdin=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(port_file):
            break
        time.sleep(0.05)
    with open(port_file) as f:
        return server, int(f.read())


def lay_out_plugin(folder):
    """The command script in a plug-in folder as the installer lays it out
    (dev/ with inputs/ and its tables, as the tests make it); its path."""
    inputs = os.path.join(folder, "PythonPlugIns", "Nimbrel4Rhino", facts.DEV,
                          facts.INPUTS)
    os.makedirs(inputs)
    for name, text in facts.INSTALLED_TABLES:
        with open(os.path.join(inputs, name), "wb") as f:
            f.write(text.encode("utf-8") if isinstance(text, str) else text)
    script = os.path.join(os.path.dirname(inputs), facts.SCRIPT_NAME)
    shutil.copyfile(os.path.join(ROOT, "plugin", facts.SCRIPT_NAME), script)
    return script


def ms(seconds):
    return "%.0f ms" % (seconds * 1000)


def table(kind, results):
    print("| Figure (%s) | Measured | Floor | Figure | Goal |" % kind)
    print("|---|---|---|---|---|")
    for row, why in sorted(results.get("failed", {}).items()):
        print("| row %s | failed: %s | | | |" % (row, why))
    a = results.get("a")
    if a:
        for name, label in (("ordinary", "100,000 cities"),
                            ("pairs", "%d bytes of [\"a\",\"b\"],"
                             % a["pairs_bytes"])):
            runs = [r for r in a["runs"][name] if "largest_gap" in r]
            if not runs:
                print("| a. largest gap to the dialog, %s | failed: %r | | "
                      "| |" % (label, a["runs"][name][:1]))
                continue
            gaps = sorted(r["largest_gap"] for r in runs)
            interval = runs[0]["message_interval"]
            print("| a. largest gap between host turns, start to dialog, %s "
                  "| %s best, %s worst of %d (to the dialog %.1f-%.1f s) | "
                  "MESSAGE_INTERVAL %s | %.1fx the floor (best) | <= 100 ms: "
                  "%s |" % (label, ms(gaps[0]), ms(gaps[-1]), len(gaps),
                            min(r["to_dialog"] for r in runs),
                            max(r["to_dialog"] for r in runs), ms(interval),
                            gaps[0] / interval,
                            "met" if gaps[-1] <= 0.1 else
                            ("met at best" if gaps[0] <= 0.1 else "not met")))
    b = results.get("b")
    if b:
        for target, since in (("cities", "the command's start"),
                              ("file", "OK")):
            got = b[target]
            print("| b. silent service (stall_headers 60 s), %s: %s to the "
                  "command's end | %.2f s, %s | REQUEST_TIMEOUT 30 s | %+.2f s"
                  " | 30 s +- 2: %s |" % (
                      target, since, got["seconds"], got["error"],
                      got["seconds"] - 30,
                      "met" if abs(got["seconds"] - 30) <= 2 and
                      got["error"] == "RequestTimeoutError" else "not met"))
    c = results.get("c")
    if c:
        for stage in ("handshake", "head", "body"):
            got = c[stage]
            if "stop_to_end" not in got:
                print("| c. Cancel during the %s | no stop: %s %s | | | |"
                      % (stage, got["error"], got.get("message")))
                continue
            requests, connections, answers = got["records_3s_after"]
            print("| c. Cancel 0.5 s into the stalled %s | request threads "
                  "alive 1 s after: %d (3 s: %d); stop to the command's end "
                  "%s; service: requests %s, handshakes %s, answers %s | no "
                  "thread, nothing after the stop | %s | %s |" % (
                      stage, got["alive_1s_after"], got["alive_3s_after"],
                      ms(got["stop_to_end"]), requests,
                      [x["handshake"] for x in connections],
                      [(x["path"], x["sent"], x["end"]) for x in answers],
                      got["printed"].strip(), "met" if
                      got["alive_1s_after"] == 0 else "thread alive"))
    d = results.get("d")
    if d and d.get("line"):
        line = min(s for s, _ in d["line"])
        for kind, label in (("memory", "BodyInMemory"),
                            ("file", "file copier (%s)" % d["copier"])):
            body = min(s for s, _ in d[kind])
            print("| d. %d-byte header line, 1-byte TLS records, fastest of "
                  "%d | %s | the same bytes as body, %s: %s | %.2fx | <= 2x:"
                  " %s |" % (LINE_BYTES, len(d["line"]), ms(line),
                             label, ms(body), line / body,
                             "met" if line <= 2 * body else "not met"))


def main(argv):
    named = launcher.chosen_engine()
    try:
        engine = launcher.find_engine()
        kind = launcher.engine_kind(engine)
    except launcher.StandinError as e:
        sys.stderr.write("host request stages: skipped (%s)\n" % e)
        return 0
    rows = [r for r in (argv[0] if argv else ALL_ROWS) if r in ALL_ROWS]
    if kind != launcher.IRONPYTHON and "a" in rows:
        sys.stderr.write("host request stages: row a skipped (the host's "
                         "engine only; name it in NIMBREL_ENGINE)\n")
        rows.remove("a")
    if not rows:
        return 0
    folder = tempfile.mkdtemp(prefix="host-stages.")
    service = line_server = None
    try:
        certs = launcher.make_certs(os.path.join(folder, "certs"))
        service = launcher.WeatherService(certs, parent=folder).start()
        line_server, line_port = start_line_server(folder, certs)
        name = "localhost" if kind == launcher.IRONPYTHON else "127.0.0.1"
        home = os.path.join(folder, "home")
        os.mkdir(home)
        out = os.path.join(folder, "results.json")
        config = {"script": lay_out_plugin(folder),
                  "service_host": "%s:%d" % (name, service.port),
                  "line_host": "%s:%d" % (name, line_port),
                  "control_port": service.control_port, "rows": rows,
                  "line_bytes": LINE_BYTES,
                  "out": out, "folder": folder,
                  "rounds_a": int(os.environ.get("STAGES_ROUNDS_A", "3")),
                  "rounds_d": int(os.environ.get("STAGES_ROUNDS_D", "5"))}
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(config, f)
        script = os.path.join(folder, "stages_engine.py")
        with open(script, "w") as f:
            f.write(ENGINE)
        env = launcher.engine_env(service.ca, home=home, engine=engine)
        load = os.getloadavg()
        started = time.time()
        subprocess.call([engine, "-B", script,
                         os.path.join(folder, "config.json")], env=env,
                        cwd=folder, stdout=sys.stderr)
        results = {}
        if os.path.exists(out):
            with open(out) as f:
                results = json.load(f)
        print("Engine %s (%s), %.0f s, load average %.2f before, %.2f after"
              % (named, kind, time.time() - started, load[0],
                 os.getloadavg()[0]))
        print()
        sys.stderr.write("raw: %s\n" % json.dumps(results))
        table(kind, results)
    finally:
        if line_server is not None:
            line_server.kill()
            line_server.wait()
        if service is not None:
            service.stop()
        shutil.rmtree(folder, True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
