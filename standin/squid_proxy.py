"""A real HTTPS proxy for the tests: Debian's squid on a free loopback port,
in one of three forms, started and ended by this program (python3):

  open    tunnels (CONNECT) to the given port without a sign-in
  basic   asks for a Basic sign-in (Proxy-Authorization), checked by squid's
          basic_ncsa_auth against an htpasswd file made for the run with
          the given user name and password (percent-encoded, as an address
          holds it: ASCII whatever the bytes, so that any engine can pass
          it on)
  ntlm    asks for an NTLM sign-in only (squid's ntlm_fake_auth)

Usage: squid_proxy.py --form FORM --tunnel-port PORT --ready-file FILE
                      [--user U --quoted-password P] [--host NAME ...]
                      [--exit-on-stdin-eof]

CONNECT is allowed to PORT alone (squid allows 443 alone by default), from
loopback alone. Each --host NAME is resolved to 127.0.0.1 by squid's own
hosts file (localhost always is). Squid's files (its configuration, hosts,
htpasswd, pid file and logs) go in a folder of their own that the user
squid runs as can read and write, made where other users may pass (the
checkout or TMPDIR may lie in a private folder); it is removed at the end.
Once squid accepts connections, FILE gets {"port": P, "folder": F}. The
proxy ends when this program does (at the end of its stdin with
--exit-on-stdin-eof, or at SIGTERM).

Exit status 3, its reason on standard error, when squid cannot run here
(not installed, or it ended before it accepted connections); the tests skip
then, saying so. Anything else that fails is a fault of this program or of
its caller (status 1 or 2).
"""

import argparse
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import launcher

CANNOT_RUN = 3
START_SECONDS = 30
# Free ports tried when squid finds the one it was given taken.
PORT_ATTEMPTS = 3
STOP_SECONDS = 5
SQUID_PROGRAMS = ("/usr/sbin/squid", "/usr/local/sbin/squid")
HELPER_FOLDERS = ("/usr/lib/squid", "/usr/lib64/squid", "/usr/libexec/squid")
# The user squid switches to when started as root (Debian's build).
SQUID_USER = "proxy"
FORMS = ("open", "basic", "ntlm")


class CannotRun(Exception):
    """Squid cannot run here."""


def find_program(name, places):
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    for path in places:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def find_helper(name):
    return find_program(name, [os.path.join(folder, name)
                               for folder in HELPER_FOLDERS])


def make_room():
    """A new folder (0755) where other users may pass, owned by the user
    squid runs as when this program runs as root."""
    for parent in (tempfile.gettempdir(), "/tmp"):
        if os.path.isdir(parent) and launcher.others_may_pass(parent):
            room = tempfile.mkdtemp(prefix="squid-", dir=parent)
            os.chmod(room, 0o755)
            if os.geteuid() == 0:
                try:
                    entry = pwd.getpwnam(SQUID_USER)
                except KeyError:
                    raise CannotRun("there is no user %s for squid to run as"
                                    % SQUID_USER)
                os.chown(room, entry.pw_uid, entry.pw_gid)
            return room
    raise CannotRun("no folder that squid's user may enter")


def free_port():
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
    finally:
        probe.close()


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def configuration(form, room, port, tunnel_port):
    lines = [
        "http_port 127.0.0.1:%d" % port,
        "pid_filename %s" % os.path.join(room, "squid.pid"),
        "access_log stdio:%s" % os.path.join(room, "access.log"),
        "cache_log %s" % os.path.join(room, "cache.log"),
        "cache_store_log none",
        "coredump_dir %s" % room,
        "hosts_file %s" % os.path.join(room, "hosts"),
        "netdb_filename none",
        "pinger_enable off",
        "icp_port 0",
        "htcp_port 0",
        "cache deny all",
        "shutdown_lifetime 0 seconds",
        "visible_hostname nimbrel-test-proxy",
        "acl loopback src 127.0.0.1/32 ::1",
        "acl SSL_ports port %d" % tunnel_port,
        "acl CONNECT method CONNECT",
        "http_access deny !loopback",
        "http_access deny CONNECT !SSL_ports",
    ]
    if os.geteuid() == 0:
        lines.append("cache_effective_user %s" % SQUID_USER)
    if form == "basic":
        helper = find_helper("basic_ncsa_auth")
        if helper is None:
            raise CannotRun("squid's basic_ncsa_auth is not installed")
        lines += [
            "auth_param basic program %s %s"
            % (helper, os.path.join(room, "htpasswd")),
            "auth_param basic children 1 startup=1 idle=1",
            "auth_param basic realm Nimbrel test proxy",
        ]
    elif form == "ntlm":
        helper = find_helper("ntlm_fake_auth")
        if helper is None:
            raise CannotRun("squid's ntlm_fake_auth is not installed")
        lines += [
            "auth_param ntlm program %s" % helper,
            "auth_param ntlm children 1 startup=1 idle=1",
        ]
    if form != "open":
        lines += ["acl signed_in proxy_auth REQUIRED",
                  "http_access deny !signed_in"]
    lines += ["http_access allow loopback", "http_access deny all"]
    return "\n".join(lines) + "\n"


def make_htpasswd(path, user, password):
    tool = find_program("htpasswd", ())
    if tool is None:
        raise CannotRun("htpasswd (apache2-utils) is not installed")
    made = subprocess.run([tool, "-c", "-b", "-m", path, user, password],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if made.returncode != 0:
        raise RuntimeError("htpasswd failed: %s"
                           % made.stdout.decode("utf-8", "replace"))
    os.chmod(path, 0o644)


def listening(room, port):
    """Whether squid says it accepts connections on the port (a connection
    alone could reach another program that took the port meanwhile)."""
    said = tail(os.path.join(room, "cache.log"), 64 * 1024)
    return ("Accepting HTTP Socket connections at" in said
            and " local=127.0.0.1:%d " % port in said)


def tail(path, size=4000):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    return data[-size:].decode("utf-8", "replace")


def end(process):
    if process.poll() is not None:
        return
    for how in (process.terminate, process.kill):
        try:
            how()
        except OSError:
            pass
        try:
            process.wait(STOP_SECONDS)
            return
        except subprocess.TimeoutExpired:
            pass


def start(args, room):
    """The squid process, once it accepts connections, and its port."""
    squid = find_program("squid", SQUID_PROGRAMS)
    if squid is None:
        raise CannotRun("squid is not installed")
    write(os.path.join(room, "hosts"), "".join(
        "127.0.0.1 %s\n" % name for name in ["localhost"] + args.host))
    if args.form == "basic":
        make_htpasswd(os.path.join(room, "htpasswd"), args.user,
                      urllib.parse.unquote_to_bytes(args.quoted_password))
    for attempt in range(PORT_ATTEMPTS):
        # (another program may take the free port before squid binds it)
        port = free_port()
        conf = os.path.join(room, "squid.conf")
        write(conf, configuration(args.form, room, port, args.tunnel_port))
        out = open(os.path.join(room, "squid.out"), "wb")
        try:
            process = subprocess.Popen([squid, "-N", "-f", conf],
                                       stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT)
        finally:
            out.close()
        deadline = time.monotonic() + START_SECONDS
        while not listening(room, port):
            if process.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        else:
            return process, port
        why = ("ended with status %s" % process.returncode
               if process.poll() is not None
               else "accepted no connection within %d s" % START_SECONDS)
        end(process)
        said = (tail(os.path.join(room, "squid.out"))
                + tail(os.path.join(room, "cache.log")))
        if "in use" not in said:
            break
    raise CannotRun("squid %s:\n%s" % (why, said))


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--form", choices=FORMS, required=True)
    parser.add_argument("--tunnel-port", type=int, required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--user")
    parser.add_argument("--quoted-password")
    parser.add_argument("--host", action="append", default=[])
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args(argv)
    if args.form == "basic" and not (args.user and args.quoted_password):
        parser.error("--form basic needs --user and --quoted-password")

    ended = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: ended.set())
    if args.exit_on_stdin_eof:
        def watch_stdin():
            while sys.stdin.buffer.read(4096):
                pass
            ended.set()
        threading.Thread(target=watch_stdin, daemon=True).start()

    room = None
    process = None
    try:
        room = make_room()
        process, port = start(args, room)
        making = args.ready_file + ".making"
        write(making, json.dumps({"port": port, "folder": room}))
        os.rename(making, args.ready_file)
        while not ended.is_set() and process.poll() is None:
            ended.wait(0.2)
        return 0
    except CannotRun as e:
        sys.stderr.write("%s\n" % e)
        return CANNOT_RUN
    finally:
        if process is not None:
            end(process)
        if room is not None:
            shutil.rmtree(room, True)


if __name__ == "__main__":
    status = main(sys.argv[1:])
    sys.stdout.flush()
    sys.stderr.flush()
    # at once: the thread reading stdin would hold up the interpreter's end
    os._exit(status)
