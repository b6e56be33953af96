#!/usr/bin/python3
"""Stand-in for the weather-data service, for tests and the demo.

Run by Debian's python3 (standard library only):

    python3 weather_service.py --cert SERVER.pem --key SERVER.key \
        --ready-file FILE [--exit-on-stdin-eof]

It listens on 127.0.0.1 on four free ports: HTTPS for the service itself,
the same service over plain HTTP (a target for redirects that leave https),
an HTTPS proxy (plain HTTP, CONNECT) and plain HTTP for control. When all
accept connections it writes {"port": P, "http_port": H, "proxy_port": X,
"control_port": C, "pid": N} to the ready file (atomically) and prints the
same line on standard output.

Service (HTTPS):
  GET /server/cities                     {"ids": [[code, name], ...]}, UTF-8
  GET /server/CODE/KIND/START/END/TYPE   for a known city code, KIND in
      tmy/amy/ftmy, TYPE in epw/csv/json and decimal years: a weather file of
      that type (see weather_files.py), the same bytes for the same request;
      or, once a file size is set, the every-byte-value body of that size
      (see body_chunks). 404 otherwise.
  Anything else: 404. Every request path received is recorded as sent (the
  raw request target, percent escapes and all).
  Each connection's TLS handshake is made on its own, so that a handshake
  fault can hold it back or slow it, and how it ended is recorded.

Proxy (plain HTTP):
  CONNECT HOST:PORT   to 127.0.0.1, localhost or ::1 ("[::1]:PORT"): "HTTP/1.1
      200 Connection established", then bytes relayed both ways until either
      side closes (or a reset or stop). Any other host: 403, no connection
      attempted; a target that is not host:port: 400; a failed connection:
      502. Other methods: 405, not recorded. Every CONNECT is recorded.

Control (plain HTTP, JSON bodies):
  POST /reset          forget faults (handshake and proxy faults too),
                       recorded requests, connections and CONNECTs, custom
                       cities and file size; ends any stall, slow body,
                       handshake wait or tunnel in progress
  POST /cities         [[code, name], ...]: the city list to serve
  POST /cities_body    raw bytes served as the city list (malformed lists)
  POST /file_size      {"size": n}: serve the every-byte-value body of n bytes
                       in place of weather files, until reset
  POST /fault          {"kind": K, "target": "file"|"cities", ...}
  GET  /requests       the recorded request paths, in order
  GET  /request_headers the header lines of those requests, in the same
                       order: [[[name, value], ...], ...], as received
  GET  /answers        how each answer ended, in order of the requests:
                       [{"path": P, "sent": N, "end": E}, ...]; N is the
                       bytes written after the head (the framed body when
                       chunked; all bytes of a raw answer), E one of
                       "complete" (all sent), "cut" (the fault closed the
                       connection early: drop_body, content_length or
                       chunked with after), "client closed" (the client
                       closed or sent anything during a wait, or a write
                       failed because it went away), "reset" (a reset or
                       stop ended a wait), "error" (anything else, a write
                       timing out among them), or null while it is sent
  POST /body           {"path": P}: the bytes served for request path P
                       (400 when the service has no file there)
  POST /handshake_fault {"kind": K, ...}: a handshake fault (below) for
                       every new HTTPS connection, until reset
  GET  /connections    how each HTTPS connection's TLS handshake ended, in
                       order: [{"handshake": H}, ...], H one of "complete",
                       "client closed" (the client closed or reset the
                       connection during a wait, or the handshake failed
                       because it went away), "reset" (a reset or stop ended
                       a wait), "error" (anything else: a TLS alert from the
                       client, as for a certificate it refuses, a timeout),
                       or null while it is under way
  POST /proxy_fault    {"kind": K, ...}: a proxy fault (below) for every
                       CONNECT, until reset
  GET  /proxy_requests the proxy's CONNECTs, in order: [{"target": T,
                       "status": S, "end": E}, ...]; T the target as sent, S
                       the status answered (null when none was), E as in
                       /answers ("complete": the answer was sent, or the
                       tunnel was closed by either side), null while it is
                       under way
  POST /stop           ends the process

Faults (one per target, kept until reset; target "file" by default):
  status        code=N            answer with that status
  stall_headers seconds=S         wait S seconds before the status line
  stall_body    after=B seconds=S [chunked=true]
                                  send B bytes of the body, wait, send the
                                  rest; with chunked, the body is framed as
                                  chunked and B counts its framed bytes
  drop_body     after=B [cut_by=HOW]
                                  send the full Content-Length, B bytes, close
  slow_body     chunk=B delay=S [chunked=true]
                                  send the body B bytes at a time, S apart
                                  (chunked: the framed body, likewise)
  redirect      location=URL [code=N] [endless=true]
                                  answer the next request with status N (302
                                  by default) and that Location, once; later
                                  requests are answered as usual. With
                                  endless, the redirect's body is chunked and
                                  does not end: 40 MiB, then a minute's stall
  content_length values=[TEXT, ...] [after=B [cut_by=HOW]]
                                  send one Content-Length header per value
                                  (none for an empty list) instead of the
                                  body's length; with after, close the
                                  connection after B bytes of the body
  chunked       [after=B [cut_by=HOW]]
                                  send the body with chunked framing; with
                                  after, close the connection after B bytes
                                  of the framed body
  The connection of a cut (drop_body, and the two above with after) ends as
  cut_by says: "close" (the default; a TCP close without TLS close_notify),
  "reset" (a TCP reset, once the client has taken in the bytes sent, or a
  second has passed) or "alert" (a fatal TLS alert, bad_record_mac: the
  service's TLS layer is handed a record that fails its check, and answers
  as any TLS peer does; while such a fault is set, every new connection is
  made through memory BIOs, as only there can the alert be had).
  raw           head=TEXT [body=file|chunked|empty] [trailers=TEXT]
                [after=B seconds=S]
                                  send TEXT (each character one byte,
                                  U+0000-U+00FF) as it is in place of the
                                  status line and headers, so it must hold
                                  its own line ends and closing empty line,
                                  or be "" for an answer with no status line;
                                  then the file's bytes as they are, framed
                                  as chunked, or nothing; then close. With
                                  chunked, trailers (default: none) follow
                                  the last chunk's line in place of the
                                  empty line, and must hold their own. A
                                  TEXT may also be [[TEXT, COUNT], ...],
                                  each TEXT sent COUNT times in turn, for
                                  long streams. With after, wait S seconds
                                  once B bytes of the answer are sent, then
                                  send the rest
Every wait (stall_headers, stall_body, slow_body's delays, raw's wait)
watches the connection every 20 ms and ends as soon as the client closes it
or sends anything (a TLS close alert, a FIN); it also ends when the service
is reset or stopped. The connection is then closed without sending the
rest, and /answers says which ended it.

Handshake faults (before any request, so for every connection alike):
  stall  seconds=S     accept the connection, then leave the handshake
                       unanswered for S seconds; then carry on as usual
  drip   interval=I    send the server's side of the handshake one byte
                       every I seconds (some 1.5 KB with the 2048-bit RSA
                       certificate of make_certs.sh: I=0.001 takes two
                       seconds or so); what the client sends meanwhile goes
                       on to the handshake. Once it is done the connection
                       is served as usual
Both waits watch the connection every 20 ms like the others. During a stall
the client's ClientHello is already queued (and left there for the
handshake), so a close shows as the peer's FIN or reset, not as the socket
being readable; anything sent after that first TLS record ends the stall
too. They end at a reset or stop as well; the connection is then closed, and
/connections says which ended it.

Proxy faults (for every CONNECT, whatever its target):
  status code=N        answer with that status and a short body, no tunnel
  endless_headers      answer "HTTP/1.1 200 Connection established", then
                       "X-Filler: ..." header lines without end: a batch of
                       100 every 20 ms as the client takes them, until the
                       client closes or sends anything, a reset or stop, or
                       60 s have passed (then the connection is closed)
  stall  seconds=S     wait S seconds before answering (watching the
                       connection like every wait), then answer as usual
"""

import argparse
import errno
import fcntl
import hashlib
import http.server
import io
import itertools
import json
import os
import re
import select
import socket
import ssl
import struct
import sys
import termios
import threading
import time
import urllib.parse

import weather_files

HERE = os.path.dirname(os.path.abspath(__file__))
BLOCK = 4096
CHUNK = 16 * BLOCK
KINDS = ("tmy", "amy", "ftmy")
TYPES = weather_files.TYPES
TARGETS = ("file", "cities")
FAULTS = {
    # kind: (required parameters, optional parameters)
    "status": ({"code"}, set()),
    "stall_headers": ({"seconds"}, set()),
    "stall_body": ({"after", "seconds"}, {"chunked"}),
    "drop_body": ({"after"}, {"cut_by"}),
    "slow_body": ({"chunk", "delay"}, {"chunked"}),
    "redirect": ({"location"}, {"code", "endless"}),
    "content_length": ({"values"}, {"after", "cut_by"}),
    "chunked": (set(), {"after", "cut_by"}),
    "raw": ({"head"}, {"body", "trailers", "after", "seconds"}),
}
RAW_BODIES = ("file", "chunked", "empty")
# How a cut connection ends (the cut_by of a fault).
CUT_ENDS = ("close", "reset", "alert")
# Seconds a reset waits at most for the client to take in what was sent.
RESET_DRAIN_SECONDS = 1.0
# A TLS application-data record (TLS 1.2 header) that no key decrypts.
BAD_RECORD = b"\x17\x03\x03\x00\x20" + b"\x00" * 32
HANDSHAKE_FAULTS = {
    "stall": ({"seconds"}, set()),
    "drip": ({"interval"}, set()),
}
PROXY_FAULTS = {
    "status": ({"code"}, set()),
    "endless_headers": (set(), set()),
    "stall": ({"seconds"}, set()),
}
# How each connection's TLS handshake ended (GET /connections).
HANDSHAKE_ENDS = ("complete", "client closed", "reset", "error")
# Hosts the proxy opens tunnels to: this machine only.
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")
# How long the proxy's endless header lines go on at most, and how many it
# sends between two looks at the connection.
ENDLESS_HEADER_SECONDS = 60
ENDLESS_HEADER_BATCH = 100
FILLER_LINE = b"X-Filler: " + b"f" * 54 + b"\r\n"
# How much of an endless redirect body is sent before it stalls.
ENDLESS_BYTES = 40 * 1024 * 1024
CONTENT_TYPES = {"epw": "text/plain; charset=utf-8",
                 "csv": "text/csv; charset=utf-8",
                 "json": "application/json"}
# How each answer ended (GET /answers).
ANSWER_ENDS = ("complete", "cut", "client closed", "reset", "error")
# Seconds between looks at the connection during a wait.
POLL = 0.02
# Bytes peeked at while the client's hello waits in the socket (more than a
# TLS record holds).
PEEK = 1 << 17
# Weather files kept for requests to come (a demo or test asks for a few).
FILE_CACHE_SIZE = 16
FILE_PATH = re.compile(r"^/server/([^/]+)/([^/]+)/([^/]+)/([^/]+)/([^/]+)$")


def load_default_cities():
    path = os.path.join(HERE, "default_cities.json")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def path_seed(path):
    """The bytes that seed a body: the request path as received."""
    try:
        return path.encode("latin-1")
    except UnicodeEncodeError:
        return path.encode("utf-8")


def body_chunks(path, size, chunk=CHUNK):
    """The body served for `path` at `size` bytes, in chunks of `chunk` bytes
    (a multiple of BLOCK). Block k of the body is k as 8 big-endian bytes
    followed by 4088 bytes derived from the path by SHA-256, so that every
    block differs from its neighbours and the body from other paths'."""
    seed = path_seed(path)
    tail = bytearray()
    k = 0
    while len(tail) < BLOCK - 8:
        tail += hashlib.sha256(seed + b"#%d" % k).digest()
        k += 1
    tail = bytes(tail[:BLOCK - 8])
    per_chunk = chunk // BLOCK
    index = 0
    sent = 0
    while sent < size:
        data = b"".join(struct.pack(">Q", index + i) + tail
                        for i in range(per_chunk))
        index += per_chunk
        data = data[:size - sent]
        sent += len(data)
        yield data


class State(object):
    """What the control channel sets and the service reads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.default_cities = load_default_cities()
        self.stopping = threading.Event()
        self.reset_event = threading.Event()
        self.files = {}
        self.reset()

    def reset(self):
        with self.lock:
            self.cities = None
            self.cities_body = None
            self.file_size = None
            self.faults = {}
            self.requests = []
            self.request_headers = []
            self.answers = []
            self.handshake_fault = None
            self.connections = []
            self.proxy_fault = None
            self.proxy_requests = []
            self.reset_event.set()
            self.reset_event = threading.Event()

    def city_list(self):
        return self.cities if self.cities is not None else self.default_cities

    def file_answer(self, path):
        """(content type, length, chunks) of the file at request path
        `path`, or None when the service has no such file. Call with the
        lock held."""
        route = urllib.parse.urlsplit(path).path
        match = FILE_PATH.match(route)
        segments = known_file(match.groups(), self.city_list()) \
            if match else None
        if segments is None:
            return None
        if self.file_size is not None:
            return ("application/octet-stream", self.file_size,
                    body_chunks(path, self.file_size))
        code, kind, start, end, file_type = segments
        name = next(pair[1] for pair in self.city_list() if pair[0] == code)
        key = (code, name, kind, start, end, file_type)
        data = self.files.get(key)
        if data is None:
            data = weather_files.weather_file(file_type, code, name, kind,
                                              start, end)
            if len(self.files) >= FILE_CACHE_SIZE:
                self.files.clear()
            self.files[key] = data
        return (CONTENT_TYPES[file_type], len(data),
                [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)])


STATE = State()
# The service's TLS settings and certificate, made by main().
CONTEXT = None


def _number(params, name, minimum, integer):
    value = params[name]
    if isinstance(value, bool) or not isinstance(value, (int, float)) \
            or (integer and not isinstance(value, int)) or value < minimum:
        raise ValueError("fault parameter %s must be %s >= %s, not %r"
                         % (name, "an integer" if integer else "a number",
                            minimum, value))
    return value


def check_fault(settings):
    if not isinstance(settings, dict):
        raise ValueError("a fault is a JSON object")
    settings = dict(settings)
    kind = settings.pop("kind", None)
    target = settings.pop("target", "file")
    if kind not in FAULTS:
        raise ValueError("unknown fault kind %r (known: %s)"
                         % (kind, ", ".join(sorted(FAULTS))))
    if target not in TARGETS:
        raise ValueError("unknown fault target %r (known: %s)"
                         % (target, ", ".join(TARGETS)))
    required, optional = FAULTS[kind]
    missing = required - set(settings)
    extra = set(settings) - required - optional
    if missing or extra:
        raise ValueError("fault %s takes %s; missing %s, unknown %s"
                         % (kind, sorted(required | optional), sorted(missing),
                            sorted(extra)))
    if "code" in settings:
        _number(settings, "code", 100, True)
        if settings["code"] > 599:
            raise ValueError("status code must be below 600")
    if "location" in settings and not isinstance(settings["location"], str):
        raise ValueError("location must be text")
    if "endless" in settings and not isinstance(settings["endless"], bool):
        raise ValueError("endless must be true or false")
    for name in ("head", "trailers"):
        if name in settings:
            settings[name] = check_raw_text(name, settings[name])
    if settings.get("body", "file") not in RAW_BODIES:
        raise ValueError("body must be one of %s" % ", ".join(RAW_BODIES))
    if "trailers" in settings and settings.get("body") != "chunked":
        raise ValueError("trailers follow a chunked body only")
    if kind == "raw" and ("after" in settings) != ("seconds" in settings):
        raise ValueError("after and seconds go together")
    if "values" in settings and not (
            isinstance(settings["values"], list)
            and all(isinstance(v, str) for v in settings["values"])):
        raise ValueError("values must be a list of texts")
    if "chunked" in settings and not isinstance(settings["chunked"], bool):
        raise ValueError("chunked must be true or false")
    if "cut_by" in settings:
        if settings["cut_by"] not in CUT_ENDS:
            raise ValueError("cut_by must be one of %s" % ", ".join(CUT_ENDS))
        if "after" not in settings:
            raise ValueError("cut_by goes with after")
    for name in ("after",):
        if name in settings:
            _number(settings, name, 0, True)
    if "chunk" in settings:
        _number(settings, "chunk", 1, True)
    for name in ("seconds", "delay"):
        if name in settings:
            _number(settings, name, 0, False)
    return target, kind, settings


def check_raw_text(name, value):
    """A raw text as [[text, count], ...]: from TEXT, or checked as given."""
    pieces = [[value, 1]] if isinstance(value, str) else value
    if not isinstance(pieces, list) or not all(
            isinstance(piece, list) and len(piece) == 2
            and isinstance(piece[0], str) and isinstance(piece[1], int)
            and not isinstance(piece[1], bool) and piece[1] >= 0
            for piece in pieces):
        raise ValueError("%s must be text or [[text, count >= 0], ...]"
                         % name)
    for text, _ in pieces:
        try:
            text.encode("latin-1")
        except UnicodeEncodeError:
            raise ValueError("%s holds a character beyond U+00FF" % name)
    return pieces


def check_kind(settings, table, what):
    """(kind, parameters) of a handshake or proxy fault, checked against its
    table of kinds; ValueError when it is not one."""
    if not isinstance(settings, dict):
        raise ValueError("a %s is a JSON object" % what)
    settings = dict(settings)
    kind = settings.pop("kind", None)
    if kind not in table:
        raise ValueError("unknown %s kind %r (known: %s)"
                         % (what, kind, ", ".join(sorted(table))))
    required, optional = table[kind]
    missing = required - set(settings)
    extra = set(settings) - required - optional
    if missing or extra:
        raise ValueError("%s %s takes %s; missing %s, unknown %s"
                         % (what, kind, sorted(required | optional),
                            sorted(missing), sorted(extra)))
    if "code" in settings:
        _number(settings, "code", 100, True)
        if settings["code"] > 599:
            raise ValueError("status code must be below 600")
    if "seconds" in settings:
        _number(settings, "seconds", 0, False)
    if "interval" in settings:
        _number(settings, "interval", 0, False)
    return kind, settings


def raw_bytes(pieces):
    """The bytes of a checked raw text, each text repeated its count of
    times, in blocks of about CHUNK bytes (a 40 MiB stream costs no
    memory)."""
    for text, count in pieces:
        data = text.encode("latin-1")
        per_block = max(1, CHUNK // max(1, len(data)))
        while data and count > 0:
            n = min(count, per_block)
            yield data * n
            count -= n


def known_file(segments, cities):
    """The five segments, percent-decoded, when they name a file the service
    has; None otherwise."""
    try:
        code, kind, start, end, file_type = [
            urllib.parse.unquote_to_bytes(part).decode("utf-8")
            for part in segments]
    except UnicodeDecodeError:
        return None
    codes = set(pair[0] for pair in cities)
    years = re.compile(r"^[0-9]+$")
    if (code in codes and kind in KINDS and file_type in TYPES
            and years.match(start) and years.match(end)):
        return code, kind, start, end, file_type
    return None


def check_cities(pairs):
    if not isinstance(pairs, list) or not all(
            isinstance(pair, list) and len(pair) == 2
            and all(isinstance(text, str) for text in pair) for pair in pairs):
        raise ValueError("cities must be a list of [code, name] text pairs "
                         "(use /cities_body for malformed lists)")
    return pairs


class Quiet(object):
    """Errors caused by a client going away are expected, not reported."""
    expected = (ConnectionError, ssl.SSLError, socket.timeout, OSError)


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    server_version = "NimbrelStandin/1"
    timeout = 60

    def setup(self):
        # The handshake is made here, per connection, so that a handshake
        # fault can hold it back or send it by hand.
        raw = self.request
        raw.settimeout(self.timeout)
        self.tls = None
        self.cut_by = None
        record = {"handshake": None}
        with STATE.lock:
            STATE.connections.append(record)
            fault = STATE.handshake_fault
            reset_event = STATE.reset_event
            through_bio = any(params.get("cut_by") == "alert"
                              for _, params in STATE.faults.values())
        if fault is None and through_bio:
            fault = ("bio", {})
        try:
            record["handshake"] = self.handshake(raw, fault, reset_event)
        except Exception as e:
            record["handshake"] = how_it_ended(e)
        self.handshake_ok = record["handshake"] == "complete"
        super().setup()

    def handshake(self, raw, fault, reset_event):
        """Makes the TLS handshake on `raw` with the handshake fault (kind,
        parameters) or None; returns how it ended (see HANDSHAKE_ENDS), or
        raises what the handshake raised. self.request becomes the TLS
        connection once there is one."""
        kind, params = fault if fault else (None, {})
        if kind == "stall":
            ended = watch_hello(raw, reset_event, params["seconds"])
            if ended:
                return ended
        if kind == "drip":
            self.request = self.tls = BioSocket(raw)
            return self.tls.drip(reset_event, params["interval"])
        if kind == "bio":
            self.request = self.tls = BioSocket(raw)
            return self.tls.handshake()
        self.request = self.tls = CONTEXT.wrap_socket(
            raw, server_side=True, do_handshake_on_connect=False)
        self.tls.do_handshake()
        return "complete"

    def finish(self):
        try:
            super().finish()
        finally:
            # The server shuts down and closes the socket it accepted; the
            # TLS connection made from it is this handler's to close.
            if self.tls is not None:
                if self.cut_by == "alert" and isinstance(self.tls, BioSocket):
                    self.tls.send_alert()
                if self.cut_by == "reset":
                    reset(self.tls)
                else:
                    try:
                        self.tls.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    self.tls.close()

    def handle(self):
        if self.handshake_ok:
            try:
                super().handle()
            except Quiet.expected:
                pass

    def log_message(self, *args):
        pass

    def do_GET(self):
        state = STATE
        with state.lock:
            state.requests.append(self.path)
            state.request_headers.append([[name, value] for name, value
                                          in self.headers.items()])
            reset_event = state.reset_event
            route = urllib.parse.urlsplit(self.path).path
            if route == "/server/cities":
                target = "cities"
                if state.cities_body is not None:
                    body = state.cities_body
                else:
                    body = json.dumps({"ids": state.city_list()},
                                      ensure_ascii=False).encode("utf-8")
                answer = (200, "application/json; charset=utf-8",
                          len(body), [body])
            else:
                target = "file" if FILE_PATH.match(route) else None
                found = state.file_answer(self.path)
                if found:
                    answer = (200,) + found
                else:
                    body = ("not found: %s\n" % route).encode("utf-8")
                    answer = (404, "text/plain; charset=utf-8", len(body),
                              [body])
            fault = state.faults.get(target) if target else None
            if fault and fault[0] == "redirect":
                del state.faults[target]
        self.record = {"path": self.path, "sent": 0, "end": None}
        with state.lock:
            state.answers.append(self.record)
        try:
            self.record["end"] = self.answer(answer, fault, reset_event)
        except BaseException as e:
            self.record["end"] = how_it_ended(e)
            self.close_connection = True
            raise

    def do_POST(self):
        self.send_error(405)

    do_PUT = do_DELETE = do_HEAD = do_POST

    def answer(self, answer, fault, reset_event):
        """Sends the answer with its fault; returns how it ended (see
        ANSWER_ENDS), or raises what a write raised."""
        code, ctype, length, chunks = answer
        kind, params = fault if fault else (None, {})
        if kind == "status":
            body = ("stand-in fault: status %d\n" % params["code"]).encode()
            code, ctype, length, chunks = (params["code"],
                                           "text/plain; charset=utf-8",
                                           len(body), [body])
        if kind == "redirect":
            body = b"moved\n"
            code, ctype, length, chunks = (params.get("code", 302),
                                           "text/plain; charset=utf-8",
                                           len(body), [body])
            if params.get("endless"):
                chunks = self.endless_body(reset_event)
        if kind == "stall_headers":
            ended = self.wait(reset_event, params["seconds"])
            if ended:
                return ended
        if kind == "raw":
            self.close_connection = True
            return self.send_raw(params, chunks, reset_event)
        chunked = (kind == "chunked" or params.get("chunked", False)
                   or params.get("endless", False))
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        if kind == "redirect":
            self.send_header("Location", params["location"])
        if kind == "content_length":
            for value in params["values"]:
                self.send_header("Content-Length", value)
        elif chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if chunked:
            chunks = chunked_framing(chunks)
        after = params.get("after")
        pieces = split_pieces(chunks, params.get("chunk"), after)
        piece = next(pieces, None)
        sent = 0
        while piece is not None:
            if after is not None and sent == after:
                if kind in ("drop_body", "content_length", "chunked"):
                    self.cut_by = params.get("cut_by", "close")
                    return "cut"
                if kind == "stall_body":
                    after = None
                    ended = self.wait(reset_event, params["seconds"])
                    if ended:
                        return ended
            self.send(piece)
            sent += len(piece)
            piece = next(pieces, None)
            if kind == "slow_body" and piece is not None:
                self.wfile.flush()
                ended = self.wait(reset_event, params["delay"])
                if ended:
                    return ended
        self.wfile.flush()
        return "complete"

    def endless_body(self, reset_event):
        """A body that does not end while anyone waits for it: 40 MiB, then
        a minute's stall (ended early when the client goes away)."""
        piece = b"moved\n" * (CHUNK // 6)
        for _ in range(ENDLESS_BYTES // len(piece)):
            yield piece
        self.wait(reset_event, 60)

    def send_raw(self, params, chunks, reset_event):
        """The raw fault's answer: its head, body and trailers as given,
        with its one wait; returns how it ended."""
        pieces = [raw_bytes(params["head"])]
        body = params.get("body", "file")
        if body == "chunked":
            pieces.append(chunked_framing(chunks, trailers=None))
            pieces.append(raw_bytes(params.get("trailers", [["\r\n", 1]])))
        elif body == "file":
            pieces.append(chunks)
        after = params.get("after")
        sent = 0
        for piece in itertools.chain.from_iterable(pieces):
            view = memoryview(piece)
            if after is not None and sent <= after < sent + len(view):
                self.send(view[:after - sent])
                view = view[after - sent:]
                self.wfile.flush()
                ended = self.wait(reset_event, params["seconds"])
                if ended:
                    return ended
                after = None
            self.send(view)
            sent += len(piece)
        self.wfile.flush()
        return "complete"

    def send(self, data):
        """Writes bytes of the answer after its head (all of a raw answer)
        and counts them."""
        self.wfile.write(data)
        self.record["sent"] += len(data)

    def wait(self, reset_event, seconds):
        """Waits `seconds` while watching the connection (every POLL
        seconds): None when the wait ran its course; "client closed" as soon
        as the client closes or sends anything (for TLS, a close alert) or
        the socket fails; "reset" when the service is reset or stopped."""
        return watch(self.connection, reset_event, seconds)


def reset(connection):
    """Ends a connection with a TCP reset (SO_LINGER 0), once the client
    has taken in what was sent (the send queue is empty) or
    RESET_DRAIN_SECONDS have passed: a reset drops what is still queued."""
    deadline = time.monotonic() + RESET_DRAIN_SECONDS
    try:
        while time.monotonic() < deadline:
            queued = struct.unpack("i", fcntl.ioctl(
                connection.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
            if not queued:
                break
            time.sleep(POLL)
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                              struct.pack("ii", 1, 0))
    except OSError:
        pass
    connection.close()


def ended_by_reset(reset_event):
    return reset_event.is_set() or STATE.stopping.is_set()


def watch(connection, reset_event, seconds):
    """Waits `seconds` while watching `connection` (every POLL seconds):
    None when the wait ran its course; "client closed" as soon as the client
    closes or sends anything or the socket fails; "reset" when the service
    is reset or stopped."""
    deadline = time.monotonic() + seconds
    while True:
        if ended_by_reset(reset_event):
            return "reset"
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        try:
            readable, _, _ = select.select(
                [connection], [], [], min(POLL, remaining))
        except (OSError, ValueError):
            return "client closed"
        if readable:
            return "client closed"


def first_record_length(data):
    """The length of the TLS record that `data` starts with (header and
    all); all of `data` while its header is incomplete."""
    if len(data) < 5:
        return len(data)
    return 5 + int.from_bytes(data[3:5], "big")


def watch_hello(sock, reset_event, seconds):
    """watch() before the handshake, the client's first TLS record (its
    ClientHello) left in the socket for the handshake to come. That record
    makes the socket readable throughout, so a close is seen as poll's
    POLLRDHUP (or an error or reset), and anything sent after it by peeking
    at what is queued."""
    poller = select.poll()
    poller.register(sock, select.POLLIN | select.POLLRDHUP)
    deadline = time.monotonic() + seconds
    while True:
        if ended_by_reset(reset_event):
            return "reset"
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        tick = min(POLL, remaining)
        try:
            flags = 0
            for _, flag in poller.poll(tick * 1000):
                flags |= flag
            if flags & ~select.POLLIN:
                return "client closed"
            if not flags:
                continue
            queued = sock.recv(PEEK, socket.MSG_PEEK)
        except OSError:
            return "client closed"
        if not queued or len(queued) > first_record_length(queued):
            return "client closed"
        # Only the hello so far: poll would answer again at once.
        reset_event.wait(tick)


class BioSocket(object):
    """A TLS connection whose handshake is sent by hand: an SSLObject over
    the accepted socket through memory BIOs, offering what the handler uses
    of a socket once the handshake is done."""

    def __init__(self, sock):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = CONTEXT.wrap_bio(self.incoming, self.outgoing,
                                    server_side=True)

    def handshake(self):
        """The handshake, its records sent as they come; returns how it
        ended (see HANDSHAKE_ENDS)."""
        while True:
            try:
                self.tls.do_handshake()
            except ssl.SSLWantReadError:
                self.flush()
                data = self.sock.recv(CHUNK)
                if not data:
                    return "client closed"
                self.incoming.write(data)
            else:
                self.flush()
                return "complete"

    def send_alert(self):
        """Sends a fatal TLS alert (bad_record_mac): the TLS layer is
        handed a record that fails its check, and answers it so."""
        self.incoming.write(BAD_RECORD)
        try:
            self.tls.read(1)
        except ssl.SSLError:
            pass
        try:
            self.flush()
        except OSError:
            pass

    def drip(self, reset_event, interval):
        """The handshake with the server's side of it sent one byte every
        `interval` seconds; returns how it ended (see HANDSHAKE_ENDS)."""
        while True:
            try:
                self.tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            else:
                # What follows the handshake (TLS 1.3 session tickets) goes
                # at once, as the connection carries on as usual.
                self.flush()
                return "complete"
            while self.outgoing.pending:
                self.sock.sendall(self.outgoing.read(1))
                if self.outgoing.pending:
                    ended = self.take_in(reset_event, interval)
                    if ended:
                        return ended
            ended = self.take_in(reset_event, self.sock.gettimeout(),
                                 until_data=True)
            if ended:
                return ended

    def take_in(self, reset_event, seconds, until_data=False):
        """Waits `seconds` (until the client sends something, with
        until_data), watching the connection every POLL seconds and handing
        what the client sends to the handshake: None when the wait ran its
        course or data came; "client closed" when the client closed or
        reset the connection; "reset" at a reset or stop; "error" when
        data waited for did not come in time."""
        poller = select.poll()
        poller.register(self.sock, select.POLLIN | select.POLLRDHUP)
        deadline = time.monotonic() + seconds
        while True:
            if ended_by_reset(reset_event):
                return "reset"
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return "error" if until_data else None
            try:
                flags = 0
                for _, flag in poller.poll(min(POLL, remaining) * 1000):
                    flags |= flag
                data = self.sock.recv(CHUNK) if flags & select.POLLIN \
                    else None
            except OSError:
                return "client closed"
            if data == b"" or flags & ~select.POLLIN:
                return "client closed"
            if data:
                self.incoming.write(data)
                if until_data:
                    return None

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    # What the handler uses of a socket.

    def recv_into(self, buffer):
        while True:
            try:
                return self.tls.read(len(buffer), buffer)
            except ssl.SSLWantReadError:
                pass
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return 0
            self.flush()
            data = self.sock.recv(CHUNK)
            if data:
                self.incoming.write(data)
            else:
                self.incoming.write_eof()

    def sendall(self, data):
        self.tls.write(data)
        self.flush()

    def makefile(self, mode="rb", buffering=-1):
        if mode != "rb":
            raise ValueError("only for reading")
        raw = BioReader(self)
        if buffering == 0:
            return raw
        return io.BufferedReader(raw, io.DEFAULT_BUFFER_SIZE
                                 if buffering is None or buffering < 0
                                 else buffering)

    def fileno(self):
        return self.sock.fileno()

    def settimeout(self, seconds):
        self.sock.settimeout(seconds)

    def gettimeout(self):
        return self.sock.gettimeout()

    def setsockopt(self, *args):
        self.sock.setsockopt(*args)

    def shutdown(self, how):
        self.sock.shutdown(how)

    def close(self):
        self.sock.close()


class BioReader(io.RawIOBase):
    """The reading side of a BioSocket, for makefile()."""

    def __init__(self, connection):
        super().__init__()
        self.connection = connection

    def readable(self):
        return True

    def readinto(self, buffer):
        return self.connection.recv_into(memoryview(buffer).cast("B"))


def split_pieces(chunks, size, at):
    """The bytes of `chunks` as memoryviews of at most `size` bytes (any
    size when None), none crossing byte offset `at` (when given)."""
    offset = 0
    for chunk in chunks:
        view = memoryview(chunk)
        while len(view):
            n = len(view)
            if size:
                n = min(n, size)
            if at is not None and offset < at:
                n = min(n, at - offset)
            yield view[:n]
            offset += n
            view = view[n:]


def how_it_ended(error):
    """The end recorded for an answer whose write raised `error`."""
    if isinstance(error, socket.timeout):
        return "error"
    if isinstance(error, (ConnectionError, ssl.SSLEOFError,
                          ssl.SSLZeroReturnError)):
        return "client closed"
    if isinstance(error, OSError) and error.errno in (
            errno.EPIPE, errno.ECONNRESET, errno.ECONNABORTED):
        return "client closed"
    return "error"


def chunked_framing(chunks, trailers=b"\r\n"):
    """The body's chunks in chunked transfer coding: a size line and a line
    end around each piece, then the last, empty chunk's line and the
    trailers with their closing empty line (None: left to the caller)."""
    for chunk in chunks:
        if chunk:
            yield b"%x\r\n" % len(chunk) + bytes(chunk) + b"\r\n"
    yield b"0\r\n"
    if trailers is not None:
        yield trailers


class PlainServiceHandler(ServiceHandler):
    """The service without TLS."""

    def setup(self):
        http.server.BaseHTTPRequestHandler.setup(self)
        self.tls = None
        self.handshake_ok = True


def loopback_target(authority):
    """(host, port) of a CONNECT target "host:port" ("[::1]:port" for
    IPv6); ValueError when it is not one; the host is None when it is not a
    loopback address."""
    match = re.match(r"^(?:\[([^\]]*)\]|([^:\[\]]+)):([0-9]{1,5})$", authority)
    if not match or not 0 < int(match.group(3)) < 65536:
        raise ValueError("not host:port")
    host = match.group(1) if match.group(1) is not None else match.group(2)
    if host.lower() not in LOOPBACK_HOSTS:
        host = None
    return host, int(match.group(3))


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    """The stand-in HTTPS proxy: CONNECT opens a tunnel to a loopback
    address."""
    server_version = "NimbrelStandinProxy/1"
    protocol_version = "HTTP/1.1"
    timeout = 60
    # Unbuffered, so that what the client sends after its CONNECT head stays
    # in the socket for the tunnel.
    rbufsize = 0

    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except Quiet.expected:
            pass

    def do_CONNECT(self):
        self.close_connection = True
        self.record = {"target": self.path, "status": None, "end": None}
        with STATE.lock:
            STATE.proxy_requests.append(self.record)
            fault = STATE.proxy_fault
            reset_event = STATE.reset_event
        try:
            self.record["end"] = self.answer(fault, reset_event)
        except BaseException as e:
            self.record["end"] = how_it_ended(e)
            raise

    def do_GET(self):
        self.close_connection = True
        self.record = {}  # only tunnels are recorded
        self.refuse(405, "this proxy only tunnels (CONNECT)")

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

    def answer(self, fault, reset_event):
        """Answers the CONNECT with its fault; returns how it ended (see
        ANSWER_ENDS; "complete" once a tunnel has been closed by either
        side), or raises what a write raised."""
        kind, params = fault if fault else (None, {})
        if kind == "stall":
            ended = watch(self.connection, reset_event, params["seconds"])
            if ended:
                return ended
        if kind == "status":
            return self.refuse(params["code"], "stand-in fault: status %d"
                               % params["code"])
        if kind == "endless_headers":
            return self.endless_headers(reset_event)
        try:
            host, port = loopback_target(self.path)
        except ValueError:
            return self.refuse(400, "the target must be host:port")
        if host is None:
            return self.refuse(403, "this proxy tunnels to loopback "
                               "addresses only")
        try:
            upstream = socket.create_connection((host, port), timeout=10)
        except OSError as e:
            return self.refuse(502, "cannot connect: %s" % e)
        with upstream:
            self.record["status"] = 200
            self.connection.sendall(
                b"HTTP/1.1 200 Connection established\r\n\r\n")
            return relay(self.connection, upstream, reset_event)

    def refuse(self, code, text):
        body = (text + "\n").encode("utf-8")
        self.record["status"] = code
        self.send_response(code)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        return "complete"

    def endless_headers(self, reset_event):
        """A 200 status line, then header lines that never end (until
        ENDLESS_HEADER_SECONDS have passed), a batch each POLL seconds while
        the client takes them."""
        self.record["status"] = 200
        batch = FILLER_LINE * ENDLESS_HEADER_BATCH
        data = memoryview(b"HTTP/1.1 200 Connection established\r\n"
                          + batch)
        deadline = time.monotonic() + ENDLESS_HEADER_SECONDS
        while time.monotonic() < deadline:
            if not data:
                ended = watch(self.connection, reset_event, POLL)
                if ended:
                    return ended
                data = memoryview(batch)
                continue
            if ended_by_reset(reset_event):
                return "reset"
            # Only as much as the socket takes now, so that a client that
            # stops reading cannot hold up a reset.
            readable, writable, _ = select.select(
                [self.connection], [self.connection], [], POLL)
            if readable:
                return "client closed"
            if writable:
                data = data[self.connection.send(data):]
        return "complete"


def relay(client, upstream, reset_event):
    """Copies bytes both ways until either side closes ("complete") or the
    service is reset or stopped ("reset")."""
    ends = {client: upstream, upstream: client}
    while True:
        if ended_by_reset(reset_event):
            return "reset"
        readable, _, _ = select.select(list(ends), [], [], POLL)
        for sock in readable:
            data = sock.recv(CHUNK)
            if not data:
                return "complete"
            ends[sock].sendall(data)


class ControlHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, code, data, ctype="application/json"):
        if not isinstance(data, bytes):
            data = json.dumps(data).encode("utf-8")
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/requests":
            with STATE.lock:
                self.reply(200, list(STATE.requests))
        elif self.path == "/request_headers":
            with STATE.lock:
                self.reply(200, [list(headers)
                                 for headers in STATE.request_headers])
        elif self.path == "/answers":
            with STATE.lock:
                self.reply(200, [dict(record) for record in STATE.answers])
        elif self.path == "/connections":
            with STATE.lock:
                self.reply(200, [dict(record)
                                 for record in STATE.connections])
        elif self.path == "/proxy_requests":
            with STATE.lock:
                self.reply(200, [dict(record)
                                 for record in STATE.proxy_requests])
        else:
            self.reply(404, {"error": "unknown control path %s" % self.path})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        try:
            if self.path == "/reset":
                STATE.reset()
                return self.reply(200, {})
            if self.path == "/cities_body":
                with STATE.lock:
                    STATE.cities_body = raw
                return self.reply(200, {})
            if self.path == "/stop":
                self.reply(200, {})
                STATE.stopping.set()
                threading.Thread(target=shutdown, daemon=True).start()
                return None
            data = json.loads(raw.decode("utf-8"))
            if self.path == "/cities":
                with STATE.lock:
                    STATE.cities = check_cities(data)
                return self.reply(200, {})
            if self.path == "/file_size":
                size = data.get("size") if isinstance(data, dict) else None
                if isinstance(size, bool) or not isinstance(size, int) \
                        or size < 0:
                    raise ValueError("size must be an integer >= 0, not %r"
                                     % (size,))
                with STATE.lock:
                    STATE.file_size = size
                return self.reply(200, {})
            if self.path == "/fault":
                target, kind, params = check_fault(data)
                with STATE.lock:
                    STATE.faults[target] = (kind, params)
                return self.reply(200, {})
            if self.path == "/handshake_fault":
                fault = check_kind(data, HANDSHAKE_FAULTS, "handshake fault")
                with STATE.lock:
                    STATE.handshake_fault = fault
                return self.reply(200, {})
            if self.path == "/proxy_fault":
                fault = check_kind(data, PROXY_FAULTS, "proxy fault")
                with STATE.lock:
                    STATE.proxy_fault = fault
                return self.reply(200, {})
            if self.path == "/body":
                path = data.get("path") if isinstance(data, dict) else None
                if not isinstance(path, str):
                    raise ValueError("path must be text")
                with STATE.lock:
                    found = STATE.file_answer(path)
                if found is None:
                    raise ValueError("the service has no file at %s" % path)
                return self.reply(200, b"".join(found[2]),
                                  "application/octet-stream")
            return self.reply(404, {"error": "unknown control path %s"
                                    % self.path})
        except ValueError as e:  # includes malformed JSON
            return self.reply(400, {"error": str(e)})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], Quiet.expected):
            super().handle_error(request, client_address)


SERVERS = []


def shutdown():
    STATE.stopping.set()
    STATE.reset_event.set()
    for server in SERVERS:
        server.shutdown()


def watch_stdin():
    """Ends the process when whoever started it goes away (stdin closes)."""
    # A raw read: a buffered one holds stdin's lock, and a shutdown by
    # POST /stop would then abort the interpreter on its way out.
    try:
        while os.read(0, 4096):
            pass
    finally:
        os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cert", required=True, help="server certificate")
    parser.add_argument("--key", required=True, help="its private key")
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args()

    global CONTEXT
    CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    CONTEXT.load_cert_chain(args.cert, args.key)
    # The service accepts plain TCP connections; each handler makes its
    # connection's handshake (see ServiceHandler.setup).
    service = Server(("127.0.0.1", 0), ServiceHandler)
    plain = Server(("127.0.0.1", 0), PlainServiceHandler)
    proxy = Server(("127.0.0.1", 0), ProxyHandler)
    control = Server(("127.0.0.1", 0), ControlHandler)
    SERVERS.extend([service, plain, proxy, control])

    threads = [threading.Thread(target=server.serve_forever, daemon=True)
               for server in SERVERS]
    for thread in threads:
        thread.start()
    if args.exit_on_stdin_eof:
        threading.Thread(target=watch_stdin, daemon=True).start()

    ready = json.dumps({"port": service.server_address[1],
                        "http_port": plain.server_address[1],
                        "proxy_port": proxy.server_address[1],
                        "control_port": control.server_address[1],
                        "pid": os.getpid()})
    temp = args.ready_file + ".tmp"
    with open(temp, "w") as f:
        f.write(ready + "\n")
    os.replace(temp, args.ready_file)
    print(ready, flush=True)

    for thread in threads:
        thread.join()


if __name__ == "__main__":
    main()
