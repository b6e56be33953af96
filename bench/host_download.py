"""The download on the host's engine (IronPython on .NET/Mono), which CI
does not have: run only when a developer names an IronPython engine in
NIMBREL_ENGINE (the variable that names the engine for the tests too),

  NIMBREL_ENGINE=/path/to/ipy python3 bench/host_download.py [MIB]

and skipped (exit 0, one line on standard error) otherwise. Over TLS from a
loopback server of its own (python3's ssl, a certificate for "localhost"
made for the run and trusted through Mono's per-user store under a
temporary XDG_CONFIG_HOME), interleaved rounds, the fastest of each:

- command: the command's request and body copy (BackgroundRequest,
  write_partial, the copier file_copier picks) on the engine;
- dotnet: .NET's own SslStream read into a byte array and written with a
  FileStream, the same bytes, in the same engine (the floor);
- python: the command with the engine's own reads and file
  (PythonFileCopier), as before the platform copier;

and the command's peak resident memory in a fresh engine at 10 and at 200
MiB. Prints one table; figures go to bench/README.md."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "standin"))

import launcher  # noqa: E402

MIB = 1024 * 1024
ROUNDS = 5

SERVER = r'''
import socketserver, ssl, sys
port_file, cert, key = sys.argv[1:4]
BLOCK = (bytes(range(256)) * 4096)
class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline()
        size = int(line.split()[1].strip(b"/"))
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n" % size)
        sent = 0
        while sent < size:
            piece = BLOCK[:min(len(BLOCK), size - sent)]
            self.wfile.write(piece)
            sent += len(piece)
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os; os.rename(port_file + ".tmp", port_file)
server.serve_forever()
'''

DRIVER = r'''
import gc, os, sys, time
sys.path.insert(0, sys.argv[1])
mode, url, out, rounds = sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6])

def command(module, platform):
    if not platform:
        module.engine_tls_stream = lambda sock: None
    module.handle_host_messages = lambda: None
    class Meter(object):
        def begin(self, length): pass
        def advance(self, received): pass
        def hide(self): pass
    used = []
    def consume(answer, request):
        return module.write_partial(answer, request, out + ".part", out)
    saved = module.BackgroundRequest(url, consume, Meter()).outcome()
    os.rename(saved, out)

def dotnet():
    import System
    from System.Net.Security import SslStream
    from System.Net.Sockets import TcpClient
    from System.IO import FileStream, FileMode, FileAccess, FileShare
    host_port = url.split("/")[2]
    host, port = host_port.split(":")
    client = TcpClient(host, int(port))
    stream = SslStream(client.GetStream(), False)
    stream.AuthenticateAsClient(host)
    path = "/" + url.split("/", 3)[3]
    request = System.Text.Encoding.ASCII.GetBytes(
        "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
        % (path, host_port))
    stream.Write(request, 0, request.Length)
    buffer = System.Array.CreateInstance(System.Byte, 128 * 1024)
    target = FileStream(out, FileMode.Create, FileAccess.Write,
                        FileShare.Read, 64 * 1024)
    # the head, a byte at a time up to its empty line (not timed apart)
    ended = 0
    one = System.Array.CreateInstance(System.Byte, 1)
    while ended < 4:
        if stream.Read(one, 0, 1) != 1:
            raise IOError("no head")
        ended = ended + 1 if one[0] in (13, 10) else 0
    while True:
        got = stream.Read(buffer, 0, buffer.Length)
        if got <= 0:
            break
        target.Write(buffer, 0, got)
    target.Dispose()
    stream.Dispose()
    client.Close()

import host
module = None
if mode in ("command", "python"):
    module = host.load_command(sys.argv[2])
for _ in range(rounds):
    gc.collect()
    start = time.time()
    if mode == "dotnet":
        dotnet()
    else:
        command(module, mode == "command")
    elapsed = time.time() - start
    size = os.path.getsize(out)
    os.remove(out)
    print("%s %d %.4f" % (mode, size, elapsed))
    sys.stdout.flush()
'''


def run(argv, env, **kwargs):
    return subprocess.run(argv, env=env, check=True, **kwargs)


def make_certs(folder):
    def openssl(*args):
        run(["openssl"] + list(args), None, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, cwd=folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
            "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
            "/CN=bench CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey",
            "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "2",
            "-extfile", "ext.cnf")


def engine_run(engine, env, folder, mode, url, rounds):
    """(size, [seconds per round], peak RSS in KiB) of one engine process."""
    driver = os.path.join(folder, "driver.py")
    out = os.path.join(folder, "out-%s" % mode)
    process = subprocess.Popen(
        [engine, driver, os.path.join(ROOT, "standin"),
         os.path.join(ROOT, "plugin", "Nimbrel4Rhino_cmd.py"), mode, url,
         out, str(rounds)], env=env, stdout=subprocess.PIPE, cwd=folder)
    said = process.stdout.read().decode("ascii")
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        raise RuntimeError("%s failed (status %d)" % (mode, status))
    times, size = [], None
    for line in said.split("\n"):
        if line.strip():
            _, size, seconds = line.split()
            times.append(float(seconds))
    return int(size), times, usage.ru_maxrss


def engine_kind(engine):
    try:
        return launcher.engine_kind(engine)
    except launcher.StandinError:
        return None


def main(argv):
    engine = os.environ.get("NIMBREL_ENGINE")
    if not engine or engine_kind(engine) != launcher.IRONPYTHON:
        sys.stderr.write("host download: skipped (name the host's engine, "
                         "IronPython, in NIMBREL_ENGINE)\n")
        return 0
    size = int(argv[0]) * MIB if argv else 100 * MIB
    folder = tempfile.mkdtemp(prefix="host-download.")
    server = None
    try:
        make_certs(folder)
        xdg = os.path.join(folder, "xdg")
        os.mkdir(xdg)
        env = dict(os.environ, XDG_CONFIG_HOME=xdg,
                   no_proxy="127.0.0.1,localhost",
                   NO_PROXY="127.0.0.1,localhost")
        run(["cert-sync", "--user", os.path.join(folder, "ca.pem")], env,
            stdout=subprocess.DEVNULL)
        with open(os.path.join(folder, "driver.py"), "w") as f:
            f.write(DRIVER)
        with open(os.path.join(folder, "server.py"), "w") as f:
            f.write(SERVER)
        port_file = os.path.join(folder, "port")
        server = subprocess.Popen(
            [sys.executable, os.path.join(folder, "server.py"), port_file,
             os.path.join(folder, "server.pem"),
             os.path.join(folder, "server.key")])
        for _ in range(100):
            if os.path.exists(port_file):
                break
            time.sleep(0.1)
        with open(port_file) as f:
            port = int(f.read())

        def url(n):
            return "https://localhost:%d/%d" % (port, n)
        best = {"command": [], "dotnet": [], "python": []}
        order = ["command", "dotnet", "python"]
        for round_ in range(ROUNDS):
            for mode in (order if round_ % 2 == 0 else order[::-1]):
                got, times, _ = engine_run(engine, env, folder, mode,
                                           url(size), 2)
                if got != size:
                    raise RuntimeError("%s saved %d bytes" % (mode, got))
                # the second run of each process: the engine warm
                best[mode].append(times[-1])
                sys.stderr.write("%s %.2f s\n" % (mode, times[-1]))
        rates = dict((mode, size / min(times) / 1e6)
                     for mode, times in best.items())
        memory = {}
        for n in (10, 200):
            peaks = []
            for _ in range(3):
                peaks.append(engine_run(engine, env, folder, "command",
                                        url(n * MIB), 1)[2])
            memory[n] = min(peaks)
        print("| Figure | Measured | Goal |")
        print("|---|---|---|")
        print("| command (platform copier), %d MiB | %.1f MB/s, %.2fx "
              ".NET's copy | >= 0.8x |" % (size // MIB, rates["command"],
                                           rates["command"] /
                                           rates["dotnet"]))
        print("| .NET SslStream -> FileStream | %.1f MB/s | floor |"
              % rates["dotnet"])
        print("| command, engine's own reads and file | %.1f MB/s, %.2fx "
              ".NET's copy | reported |" % (rates["python"],
                                            rates["python"] /
                                            rates["dotnet"]))
        print("| command's peak memory, 200 MiB against 10 MiB | %d / %d "
              "MiB = %.2f | <= 1.1 |" % (memory[200] // 1024,
                                         memory[10] // 1024,
                                         float(memory[200]) / memory[10]))
    finally:
        if server is not None:
            server.kill()
            server.wait()
        shutil.rmtree(folder, True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
