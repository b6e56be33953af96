"""The stand-in weather service as the engine's HTTP client sees it: trust,
the answers it gives, each fault doing what it says, and how each answer
ended (the client closing during a wait ends it at once)."""

import httplib
import itertools
import json
import os
import socket
import ssl
import subprocess
import time
import unittest
import urllib2

import weather_files

import launcher
from testing import (DEFAULT_CITIES, TRUST_FOLLOWS_SSL_CERT_FILE,
                     UNTRUSTED_CHAIN_SAYS, ServiceError, WeatherService,
                     shared_service, timed_out)

FILE = "/server/abc/tmy/1979/2023/epw"
# (Formatted as text: the host's engine has no % for its bytes type.)
REQUEST = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % FILE).encode("ascii")


def get(url, timeout=5):
    """(status, Content-Length, body) of a GET through urllib2."""
    answer = urllib2.urlopen(url, timeout=timeout)
    try:
        return (answer.getcode(), int(answer.info()["Content-Length"]),
                answer.read())
    finally:
        answer.close()


def close_connection(sock):
    """Closes `sock` so that the service sees it closed at once. close()
    alone only lets go of the connection, which closes once nothing holds
    it: at once on engines that count references, at a later garbage
    collection on the host's engine (the TLS socket's plain socket holds
    it too). So it is shut down, and the socket below closed as well."""
    below = getattr(sock, "_sock", None)
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except Exception:  # gone already (each engine says so its own way)
        pass
    sock.close()
    if below is not None and hasattr(below, "close"):
        below.close()


def get_in_new_engine(url, ca):
    """The status of a GET of `url` by a new engine process trusting `ca`
    only (an error's class and text when it failed)."""
    code = ("import sys, urllib2\n"
            "try:\n"
            "    print(urllib2.urlopen(sys.argv[1], timeout=10).getcode())\n"
            "except Exception as e:\n"
            "    print('%s: %s' % (type(e).__name__, e))\n")
    engine = launcher.find_engine()
    process = subprocess.Popen([engine, "-B", "-c", code, url],
                               env=launcher.engine_env(ca, engine=engine),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate()
    said = (out + err).strip()
    return int(said) if said.isdigit() else said


def same_bytes(test, got, want, what=""):
    """assertEqual for bodies: reports sizes and the first difference, not
    the bytes."""
    if got != want:
        at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b),
                  min(len(got), len(want)))
        test.fail("%s: %d bytes, expected %d; first difference at byte %d"
                  % (what or "body", len(got), len(want), at))


# Certificates. The default engine (Jython 2.7.3) verifies the chain of trust
# against SSL_CERT_FILE, which it reads for each new connection, but it never
# checks the host name: a certificate issued for another name is accepted.
# So only the chain of trust can be tested here; a wrong-name certificate
# would pass on that engine and is not tested. (The host's engine trusts
# what its Mono store held as it started, and checks names too.)
class CertificateTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.untrusted = WeatherService().start("untrusted")

    @classmethod
    def tearDownClass(cls):
        cls.untrusted.stop()

    def setUp(self):
        self.untrusted.reset()

    def test_certificate_of_the_trusted_ca_is_accepted(self):
        status, _, body = get(shared_service().url("/server/cities"))
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body.decode("utf-8"))["ids"],
                         DEFAULT_CITIES)

    def test_certificate_of_an_untrusted_ca_is_refused(self):
        with self.assertRaises(urllib2.URLError) as caught:
            urllib2.urlopen(self.untrusted.url("/server/cities"), timeout=5)
        self.assertIn(UNTRUSTED_CHAIN_SAYS, str(caught.exception))
        self.assertEqual(self.untrusted.requests(), [])

    def test_same_service_accepted_once_its_ca_is_trusted(self):
        ca = os.path.join(os.environ["NIMBREL_CERT_DIR"], "untrusted",
                          "ca.pem")
        url = self.untrusted.url("/server/cities")
        if TRUST_FOLLOWS_SSL_CERT_FILE:
            saved = os.environ["SSL_CERT_FILE"]
            os.environ["SSL_CERT_FILE"] = ca
            try:
                status = get(url)[0]
            finally:
                os.environ["SSL_CERT_FILE"] = saved
        else:
            # trust is set as the engine starts: a new one trusting `ca`
            status = get_in_new_engine(url, ca)
        self.assertEqual(status, 200)
        self.assertEqual(self.untrusted.requests(), ["/server/cities"])


class AnswersTest(unittest.TestCase):

    def setUp(self):
        self.service = shared_service()
        self.service.reset()

    def status_of(self, path):
        try:
            return get(self.service.url(path))[0]
        except urllib2.HTTPError as e:
            return e.code

    def test_known_files_and_404_for_anything_unknown(self):
        cases = [
            (FILE, 200),
            ("/server/spa/amy/1979/1979/csv", 200),
            ("/server/tyo/ftmy/2050/2070/json", 200),
            ("/server/xyz/tmy/1979/2023/epw", 404),   # unknown city
            ("/server/Abcville/tmy/1979/2023/epw", 404),  # name, not code
            ("/server/abc/TMY/1979/2023/epw", 404),   # display name
            ("/server/abc/xmy/1979/2023/epw", 404),   # unknown kind
            ("/server/abc/tmy/1979/2023/EPW", 404),   # display name
            ("/server/abc/tmy/1979/2023/txt", 404),   # unknown type
            ("/server/abc/tmy/None/2023/epw", 404),   # no year
            ("/server/abc/tmy/1979/epw", 404),        # a segment short
            ("/server/abc/tmy/1979/2023/epw/x", 404),
            ("/server//abc/tmy/1979/2023/epw", 404),
            ("/abc/tmy/1979/2023/epw", 404),          # not under /server/
            ("/server/city", 404),
        ]
        for path, status in cases:
            self.assertEqual(self.status_of(path), status, path)
        self.assertEqual(self.service.requests(), [p for p, _ in cases])

    def test_city_list_and_codes_follow_set_cities(self):
        cities = [[u"z\xfcr", u"Z\xfcrich"], [u"new", u"Twin Falls"]]
        self.service.set_cities(cities)
        _, _, body = get(self.service.url("/server/cities"))
        self.assertEqual(json.loads(body.decode("utf-8")), {u"ids": cities})
        self.assertEqual(self.status_of("/server/z%C3%BCr/tmy/1/2/epw"), 200)
        self.assertEqual(self.status_of(FILE), 404)  # default list replaced
        self.service.set_cities_body('{"ids": [["a", "b", "c"]]')
        self.assertEqual(get(self.service.url("/server/cities"))[2],
                         '{"ids": [["a", "b", "c"]]')
        self.assertRaises(ServiceError, self.service.set_cities,
                          [[u"a", u"b", u"c"]])
        self.service.reset()
        self.assertEqual(self.status_of(FILE), 200)
        self.assertEqual(self.service.requests(), [FILE])

    def test_each_requests_header_lines_are_recorded_until_reset(self):
        for probe in ("one", None):
            request = urllib2.Request(self.service.url(FILE))
            if probe is not None:
                request.add_header("X-Probe", probe)
            urllib2.urlopen(request, timeout=5).close()
        heads = self.service.request_headers()
        self.assertEqual(len(heads), len(self.service.requests()))
        self.assertEqual([[value for name, value in head
                           if name.lower() == "x-probe"] for head in heads],
                         [["one"], []])
        self.service.reset()
        self.assertEqual(self.service.request_headers(), [])

    def test_body_is_deterministic_sized_and_not_periodic(self):
        size = 3 * 65536 + 5
        self.service.set_file_size(size)
        status, length, body = get(self.service.url(FILE))
        self.assertEqual((status, length, len(body)), (200, size, size))
        same_bytes(self, body, self.service.file_body(FILE))
        blocks = [body[i:i + 4096] for i in range(0, size, 4096)]
        self.assertEqual(len(set(blocks)), len(blocks))
        other = self.service.file_body("/server/abc/tmy/1979/2023/csv")
        self.assertEqual(len(other), size)
        self.assertNotEqual(other[:4096], body[:4096])
        self.service.set_file_size(0)
        self.assertEqual(get(self.service.url(FILE))[1:], (0, ""))


class WeatherFileTest(unittest.TestCase):
    """Files shaped as the real service's, the same for the same request."""

    EPW_HEADERS = ["LOCATION", "DESIGN CONDITIONS", "TYPICAL/EXTREME PERIODS",
                   "GROUND TEMPERATURES", "HOLIDAYS/DAYLIGHT SAVINGS",
                   "COMMENTS 1", "COMMENTS 2", "DATA PERIODS"]

    def setUp(self):
        self.service = shared_service()
        self.service.reset()
        self.service.set_cities([[u"sp", u"S\xe3o Paulo, SP"],
                                 [u"abc", u"Abcville"]])

    def fetch(self, path):
        status, length, body = get(self.service.url(path))
        self.assertEqual((status, length), (200, len(body)), path)
        same_bytes(self, body, self.service.file_body(path), path)
        return body

    def test_epw_has_its_header_and_a_row_of_35_fields_an_hour(self):
        body = self.fetch("/server/sp/tmy/1979/2023/epw")
        self.assertTrue(body.endswith("\r\n"))
        lines = body.decode("utf-8").split(u"\r\n")[:-1]
        self.assertEqual([line.split(u",")[0] for line in lines[:8]],
                         self.EPW_HEADERS)
        # the name without its comma, which would split the field
        self.assertEqual(lines[0].split(u",")[1], u"S\xe3o Paulo  SP")
        rows = [line.split(u",") for line in lines[8:]]
        self.assertEqual(len(rows), weather_files.HOURS)
        self.assertEqual(set(len(row) for row in rows), set([35]))
        self.assertEqual([row[1:4] for row in rows[:2]],
                         [[u"1", u"1", u"1"], [u"1", u"1", u"2"]])
        self.assertEqual(rows[-1][1:4], [u"12", u"31", u"24"])
        temperatures = [float(row[6]) for row in rows]
        self.assertTrue(-60 < min(temperatures) < max(temperatures) < 60)

    def test_types_share_one_year_of_weather(self):
        facts = [weather_files.read_facts(
            self.fetch("/server/abc/amy/2001/2001/" + file_type), file_type)
            for file_type in weather_files.TYPES]
        for fact in facts:
            self.assertEqual(fact.hours, weather_files.HOURS)
            self.assertAlmostEqual(fact.dry_bulb_mean, facts[0].dry_bulb_mean)
        self.assertIn(u"Abcville", facts[0].location)
        self.assertEqual(facts[0].location, facts[2].location)
        document = json.loads(self.fetch("/server/abc/amy/2001/2001/json"))
        self.assertEqual((document["kind"], document["years"]),
                         (u"amy", [2001, 2001]))
        self.assertEqual(len(document["hourly"]["time"]),
                         weather_files.HOURS)

    def test_same_request_same_bytes_another_request_other_bytes(self):
        first = self.fetch("/server/abc/tmy/1979/2023/csv")
        self.assertEqual(self.fetch("/server/abc/tmy/1979/2023/csv"), first)
        for other in ("/server/sp/tmy/1979/2023/csv",
                      "/server/abc/amy/1979/2023/csv",
                      "/server/abc/tmy/1980/2023/csv"):
            self.assertNotEqual(self.fetch(other), first, other)
        # a file size set serves the every-byte-value body instead
        self.service.set_file_size(1000)
        self.assertEqual(len(self.fetch("/server/abc/tmy/1979/2023/csv")),
                         1000)
        self.assertRaises(ValueError, weather_files.read_facts,
                          self.service.file_body(FILE), "epw")


# A python3 program that asks for a file over TLS kept in memory, reading
# the socket itself, and prints how the connection ended ("end": the TCP
# stream closed, "reset": a TCP reset, "alert": a fatal TLS alert), the
# bytes that came before and the length of the head among them.
CUT_WATCHER = r'''
import socket, ssl, sys
ca, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
context = ssl.create_default_context(cafile=ca)
context.check_hostname = False
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = context.wrap_bio(incoming, outgoing)
sock = socket.create_connection(("127.0.0.1", port), timeout=10)
while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        sock.sendall(outgoing.read())
        incoming.write(sock.recv(65536))
tls.write(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
sock.sendall(outgoing.read())
got = b""
while True:
    try:
        got += tls.read(65536)
        continue
    except ssl.SSLWantReadError:
        pass
    except ssl.SSLError as error:
        ending = "alert" if "ALERT" in str(error).upper() else str(error)
        break
    try:
        data = sock.recv(65536)
    except ConnectionResetError:
        ending = "reset"
        break
    if not data:
        ending = "end"
        break
    incoming.write(data)
print(ending, len(got), got.index(b"\r\n\r\n") + 4)
'''


class FaultTest(unittest.TestCase):
    """Each fault as urllib2 sees it, with a twin that shows the same request
    succeeding when the fault is mild or absent."""

    def setUp(self):
        self.service = shared_service()
        self.service.reset()
        self.service.set_file_size(50000)
        self.url = self.service.url(FILE)
        self.expected = self.service.file_body(FILE)

    def test_status_on_files_or_on_the_city_list(self):
        self.service.fault("status", code=503)
        with self.assertRaises(urllib2.HTTPError) as caught:
            get(self.url)
        self.assertEqual(caught.exception.code, 503)
        self.assertEqual(get(self.service.url("/server/cities"))[0], 200)

        self.service.fault("status", code=500, target="cities")
        with self.assertRaises(urllib2.HTTPError) as caught:
            get(self.service.url("/server/cities"))
        self.assertEqual(caught.exception.code, 500)

        self.service.reset()
        same_bytes(self, get(self.url)[2], self.service.file_body(FILE))

    def test_stall_before_headers(self):
        self.service.fault("stall_headers", seconds=30)
        started = time.time()
        with self.assertRaises(Exception) as caught:
            get(self.url, timeout=1)
        self.assertTrue(timed_out(caught.exception), repr(caught.exception))
        self.assertLess(time.time() - started, 10)
        self.service.fault("stall_headers", seconds=0.3)
        same_bytes(self, get(self.url)[2], self.expected)

    def test_stall_in_the_body(self):
        self.service.fault("stall_body", after=20000, seconds=30)
        answer = urllib2.urlopen(self.url, timeout=1)
        same_bytes(self, answer.read(20000), self.expected[:20000])
        with self.assertRaises(Exception) as caught:
            answer.read()
        answer.close()
        self.assertTrue(timed_out(caught.exception), repr(caught.exception))
        self.service.fault("stall_body", after=20000, seconds=0.3)
        same_bytes(self, get(self.url)[2], self.expected)

    def test_dropped_connection_in_the_body(self):
        self.service.fault("drop_body", after=20000)
        answer = urllib2.urlopen(self.url, timeout=5)
        self.assertEqual(int(answer.info()["Content-Length"]), 50000)
        body = []
        cut = self.expected[:20000]
        try:
            # Jython: reads come back short, then empty, without an error.
            for piece in iter(lambda: answer.read(8192), ""):
                body.append(piece)
        except ssl.SSLError as e:
            # CPython 2.7 on OpenSSL 3 raises at the cut instead, losing the
            # piece being read.
            self.assertIn("EOF", str(e).upper())
            cut = cut[:len("".join(body))]
        answer.close()
        same_bytes(self, "".join(body), cut)
        self.service.fault("drop_body", after=50000)
        same_bytes(self, get(self.url)[2], self.expected)

    def test_slow_body(self):
        self.service.fault("slow_body", chunk=10000, delay=0.2)
        started = time.time()
        same_bytes(self, get(self.url)[2], self.expected)
        self.assertGreaterEqual(time.time() - started, 0.8)  # 4 pauses

    def test_redirect_once_then_as_usual(self):
        # The plain-HTTP port serves the same files.
        plain = "http://127.0.0.1:%d%s" % (self.service.http_port, FILE)
        self.service.fault("redirect", location=plain, code=307)
        answer = urllib2.urlopen(self.url, timeout=5)
        self.assertEqual(answer.geturl(), plain)
        same_bytes(self, answer.read(), self.expected)
        answer.close()
        self.assertEqual(self.service.requests(), [FILE, FILE])
        same_bytes(self, get(self.url)[2], self.expected)
        self.assertEqual(len(self.service.requests()), 3)

    def test_content_length_headers_as_given(self):
        for values, after in ((["50000", "50000"], None), (["7", "x"], 100),
                              ([], 3000)):
            self.service.fault("content_length", values=values,
                               **({} if after is None else {"after": after}))
            answer = urllib2.urlopen(self.url, timeout=5)
            self.assertEqual(answer.info().getheaders("Content-Length"),
                             values)
            body = "".join(iter(lambda: answer.read(8192), ""))
            answer.close()
            same_bytes(self, body, self.expected[:after], repr(values))

    def test_chunked_body_whole_or_cut(self):
        self.service.fault("chunked")
        answer = urllib2.urlopen(self.url, timeout=5)
        self.assertEqual(answer.info().getheader("Transfer-Encoding"),
                         "chunked")
        self.assertIsNone(answer.info().getheader("Content-Length"))
        same_bytes(self, answer.read(), self.expected)
        answer.close()
        self.service.fault("chunked", after=30000)
        answer = urllib2.urlopen(self.url, timeout=5)
        self.assertRaises(httplib.IncompleteRead, answer.read)
        answer.close()

    def raw_exchange(self, timeout=5):
        """What the service sends for FILE, read off the socket until it
        closes (or, with a short timeout, until it pauses)."""
        host, port = self.service.host.split(":")
        sock = ssl.wrap_socket(socket.create_connection(
            (host, int(port)), timeout=timeout))
        sock.sendall(REQUEST)
        pieces = []
        try:
            for piece in iter(lambda: sock.recv(65536), b""):
                pieces.append(piece)
        except Exception as error:  # the host's engine's timeouts too
            if not timed_out(error):
                raise
        finally:
            close_connection(sock)
        return b"".join(pieces)

    def test_raw_answer_is_sent_as_given(self):
        # the head and body exactly as given, read off the socket
        for head, body, expected in [
                (u"HTTP/1.1 299 Odd\r\nX-A: \xe9\r\n\r\n", "file",
                 self.expected),
                (u"", "empty", b""),
                (u"HTTP/1.1 200 OK\r\n\r\n", "chunked", None)]:
            self.service.fault("raw", head=head, body=body)
            received = self.raw_exchange()
            sent = head.encode("latin-1")
            self.assertEqual(received[:len(sent)], sent, repr(head))
            rest = received[len(sent):]
            if expected is None:
                # chunked framing around the file's bytes
                self.assertTrue(rest.endswith(b"0\r\n\r\n"), repr(head))
                self.assertTrue(len(rest) > len(self.expected), repr(head))
            else:
                same_bytes(self, rest, expected, repr(head))

    def test_raw_streams_and_trailers_are_sent_as_given(self):
        interim = u"HTTP/1.1 100 Continue\r\n\r\n"
        final = u"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        # 3 interim answers, then 50,000 trailer lines: more than one block
        self.service.fault("raw", head=[[interim, 3], [final, 1]],
                           body="chunked",
                           trailers=[[u"X-T: 1\r\n", 50000], [u"\r\n", 1]])
        received = self.raw_exchange()
        head = (interim * 3 + final).encode("latin-1")
        self.assertEqual(received[:len(head)], head)
        tail = b"\r\n0\r\n" + b"X-T: 1\r\n" * 50000 + b"\r\n"
        self.assertTrue(received.endswith(tail))
        self.assertTrue(len(received) > len(head) + len(tail)
                        + len(self.expected))
        # without trailers, the empty line closes the chunked body
        self.service.fault("raw", head=final, body="chunked")
        self.assertTrue(self.raw_exchange().endswith(b"\r\n0\r\n\r\n"))

    def test_raw_answer_waits_after_the_bytes_given(self):
        final = u"HTTP/1.1 200 OK\r\n\r\n"
        for after in (0, 5, len(final) + 100):
            self.service.fault("raw", head=final, after=after, seconds=60)
            received = self.raw_exchange(timeout=1)
            self.assertEqual(received, (final.encode("latin-1")
                                        + self.expected)[:after], after)

    def test_a_cut_ends_as_cut_by_says(self):
        # Seen below the TLS layer, by the service's own python3: the
        # engines read some of these endings alike.
        host, port = self.service.host.split(":")
        cut = 20000
        for cut_by, ending in (("close", "end"), ("reset", "reset"),
                               ("alert", "alert"), (None, "end")):
            params = {"after": cut}
            if cut_by is not None:
                params["cut_by"] = cut_by
            self.service.fault("drop_body", **params)
            python = subprocess.Popen(
                [self.service.python, "-c", CUT_WATCHER, self.service.ca,
                 port, FILE], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = python.communicate()
            said = out.decode("ascii").split()
            self.assertEqual(said[:1], [ending], (cut_by, out, err))
            # the head, then the body up to the cut
            self.assertTrue(said[1].isdigit(), (cut_by, out))
            self.assertEqual(int(said[1]) - int(said[2]), cut, (cut_by, out))
        # the twin: cut after the whole body, nothing is cut
        self.service.fault("drop_body", after=50000, cut_by="alert")
        same_bytes(self, get(self.url)[2], self.expected)

    def test_bad_faults_are_refused(self):
        for kind, params in [("stall", {"seconds": 1}),
                             ("redirect", {}),
                             ("redirect", {"location": 5}),
                             ("redirect", {"location": "/x", "code": 99}),
                             ("content_length", {}),
                             ("content_length", {"values": "5"}),
                             ("content_length", {"values": [5]}),
                             ("chunked", {"after": -1}),
                             ("status", {}),
                             ("status", {"code": 404, "after": 1}),
                             ("status", {"code": 404, "target": "all"}),
                             ("drop_body", {"after": -1}),
                             ("drop_body", {"after": 5, "cut_by": "rst"}),
                             ("chunked", {"cut_by": "reset"}),
                             ("slow_body", {"chunk": 0, "delay": 1}),
                             ("raw", {}),
                             ("raw", {"head": u"\u0100"}),
                             ("raw", {"head": u"", "body": "zip"}),
                             ("raw", {"head": [[u"x", -1]]}),
                             ("raw", {"head": [u"x"]}),
                             ("raw", {"head": [[u"\u0100", 1]]}),
                             ("raw", {"head": u"", "trailers": u"\r\n"}),
                             ("raw", {"head": u"", "after": 5}),
                             ("raw", {"head": u"", "seconds": 5})]:
            self.assertRaises(ServiceError, self.service.fault, kind,
                              **params)
        same_bytes(self, get(self.url)[2], self.expected)


# Every wait these tests interrupt is this long: an answer that ended at all
# before it ran out was ended by the client or a reset.
LONG = 600


class AnswerEndTest(unittest.TestCase):
    """GET /answers: how each answer ended and how many bytes it sent."""

    def setUp(self):
        self.service = shared_service()
        self.fresh()
        self.url = self.service.url(FILE)
        self.expected = self.service.file_body(FILE)

    def fresh(self):
        """The service reset (which forgets the file size too)."""
        self.service.reset()
        self.service.set_file_size(50000)

    def ended(self):
        """The answers once the last has ended; a safety net only (far
        shorter than LONG), the tests assert how it ended."""
        for _ in range(1500):
            answers = self.service.answers()
            if answers and answers[-1]["end"] is not None:
                return answers
            time.sleep(0.02)
        self.fail("the answer never ended: %r" % (answers,))

    def connect(self):
        host, port = self.service.host.split(":")
        sock = ssl.wrap_socket(socket.create_connection(
            (host, int(port)), timeout=30))
        sock.sendall(REQUEST)
        return sock

    def receive(self, sock, count):
        """Reads `count` bytes off `sock`."""
        got = []
        while count > 0:
            piece = sock.recv(min(count, 65536))
            self.assertTrue(piece, "the service closed early")
            got.append(piece)
            count -= len(piece)
        return b"".join(got)

    def test_each_answer_ended_as_it_was_served(self):
        framed = len(b"".join(itertools.chain(
            ["%x\r\n%s\r\n" % (len(piece), piece) for piece in
             [self.expected[i:i + 65536]
              for i in range(0, len(self.expected), 65536)]],
            ["0\r\n\r\n"])))
        # (fault, what the client reads, sent, end)
        cases = [
            (None, {}, 50000, "complete"),
            ("status", {"code": 503}, None, "complete"),
            ("drop_body", {"after": 20000}, 20000, "cut"),
            ("chunked", {}, framed, "complete"),
            ("chunked", {"after": 300}, 300, "cut"),
        ]
        for kind, params, sent, end in cases:
            self.fresh()
            if kind:
                self.service.fault(kind, **params)
            try:
                answer = urllib2.urlopen(self.url, timeout=5)
                try:
                    answer.read()
                except httplib.IncompleteRead:
                    pass
                answer.close()
            except urllib2.HTTPError as e:
                e.close()
            record = self.ended()
            self.assertEqual(len(record), 1, kind)
            self.assertEqual(record[0]["path"], FILE, kind)
            self.assertEqual(record[0]["end"], end, kind)
            if sent is not None:
                self.assertEqual(record[0]["sent"], sent, kind)

    def test_client_closing_during_a_wait_ends_it_at_once(self):
        head = u"HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n"
        # (fault, body bytes the client reads before it closes)
        cases = [
            ("stall_headers", {"seconds": LONG}, None),
            ("stall_body", {"after": 20000, "seconds": LONG}, 20000),
            ("stall_body", {"after": 20000, "seconds": LONG,
                            "chunked": True}, 20000),
            ("slow_body", {"chunk": 10000, "delay": LONG}, 10000),
            ("slow_body", {"chunk": 10000, "delay": LONG, "chunked": True},
             10000),
            ("raw", {"head": head, "after": len(head) + 7,
                     "seconds": LONG}, len(head) + 7),
        ]
        for kind, params, count in cases:
            self.fresh()
            self.service.fault(kind, **params)
            sock = self.connect()
            if count is not None:
                received = self.receive(sock, count if kind == "raw" else 1)
                if kind != "raw":
                    # past the head, then the body up to the wait
                    rest = received + self.receive(sock, 4096)
                    self.assertIn(b"\r\n\r\n", rest)
            close_connection(sock)
            record = self.ended()
            self.assertEqual(record[0]["end"], "client closed",
                             (kind, params))
            if kind == "raw":
                self.assertEqual(record[0]["sent"], count)
            elif count is not None:
                self.assertEqual(record[0]["sent"], count, (kind, params))
            else:
                self.assertEqual(record[0]["sent"], 0)

    def test_the_twins_a_wait_that_runs_its_course_or_is_reset(self):
        # a client that keeps reading gets it all after a short wait
        for kind, params in (("stall_body", {"after": 20000,
                                             "seconds": 0.2}),
                             ("slow_body", {"chunk": 20000, "delay": 0.05,
                                            "chunked": True}),
                             ("stall_headers", {"seconds": 0.2})):
            self.fresh()
            self.service.fault(kind, **params)
            answer = urllib2.urlopen(self.url, timeout=30)
            same_bytes(self, answer.read(), self.expected, kind)
            if params.get("chunked"):
                self.assertEqual(answer.info().getheader(
                    "Transfer-Encoding"), "chunked")
            answer.close()
            self.assertEqual(self.ended()[0]["end"], "complete", kind)
        # a reset ends a long wait the client still waits through
        self.fresh()
        self.service.fault("stall_body", after=20000, seconds=LONG)
        answer = urllib2.urlopen(self.url, timeout=30)
        same_bytes(self, answer.read(20000), self.expected[:20000])
        before = self.service.answers()
        self.service.reset()  # forgets the record, ends the wait
        # the connection closes without the rest, long before LONG
        try:
            rest = answer.read()
        except (httplib.IncompleteRead, ssl.SSLError):
            rest = b""
        answer.close()
        self.assertEqual(rest, b"")
        self.assertEqual([a["end"] for a in before], [None])
        self.assertEqual(self.service.answers(), [])

    def test_a_write_to_a_client_gone_away_is_client_closed(self):
        size = 64 * 1024 * 1024  # far more than the sockets hold
        self.service.set_file_size(size)
        sock = self.connect()
        # the head (far less than 4096 bytes) and 64 KiB of the body at least
        self.receive(sock, 65536 + 4096)
        close_connection(sock)
        record = self.ended()
        self.assertEqual(record[0]["end"], "client closed")
        self.assertTrue(65536 <= record[0]["sent"] < size, record)


def settled(test, records, key):
    """The records once none is under way (its `key` no longer None); a
    safety net only (far shorter than LONG), the tests assert how each
    ended."""
    for _ in range(1500):
        got = records()
        if got and all(record[key] is not None for record in got):
            return got
        time.sleep(0.02)
    test.fail("still under way: %r" % (got,))


def handshake_of(service, timeout):
    """Opens a TLS connection to the service with the engine's TLS, then
    closes it; the error it raised, or None."""
    sock = socket.create_connection(("127.0.0.1", service.port),
                                    timeout=timeout)
    try:
        ssl.wrap_socket(sock).close()
    except Exception as e:
        return e
    finally:
        close_connection(sock)
    return None


# A TLS handshake record header and 5 bytes: what a ClientHello looks like to
# a stall, which peeks at it without taking it.
FAKE_HELLO = b"\x16\x03\x01\x00\x05hello"


class HandshakeFaultTest(unittest.TestCase):
    """Handshake faults hold back or slow the TLS handshake of every new
    connection; GET /connections tells how each handshake ended."""

    def setUp(self):
        self.service = shared_service()
        self.service.reset()
        self.url = self.service.url("/server/cities")

    def handshakes(self):
        return [c["handshake"] for c in
                settled(self, self.service.connections, "handshake")]

    def test_no_fault_every_handshake_complete(self):
        self.assertEqual(get(self.url)[0], 200)
        self.assertEqual(self.handshakes(), ["complete"])

    def test_a_fault_the_client_outwaits_or_gives_up_on(self):
        # (fault, its parameters for a client that waits it out, for one
        # that gives up after a second)
        cases = [("stall", {"seconds": 0.3}, {"seconds": LONG}),
                 ("drip", {"interval": 0.001}, {"interval": LONG})]
        for kind, mild, long_one in cases:
            self.service.reset()
            self.service.handshake_fault(kind, **mild)
            # every new connection, until the reset
            for _ in range(2):
                _, _, body = get(self.url, timeout=30)
                # decoded first: the host's engine hands bytes over as
                # text that its json does not decode
                self.assertEqual(json.loads(body.decode("utf-8"))["ids"],
                                 DEFAULT_CITIES, kind)
            self.assertEqual(self.handshakes(), ["complete"] * 2, kind)
            self.assertEqual(self.service.requests(),
                             ["/server/cities"] * 2, kind)

            self.service.reset()
            self.service.handshake_fault(kind, **long_one)
            error = handshake_of(self.service, timeout=1)
            self.assertTrue(timed_out(error), (kind, error))
            # the close ended the wait at once, and no request came
            self.assertEqual(self.handshakes(), ["client closed"], kind)
            self.assertEqual(self.service.requests(), [], kind)

    def test_stall_leaves_the_hello_and_ends_at_anything_after_it(self):
        # What the client does after its hello: (closes, sends a byte)
        for closes in (True, False):
            self.service.reset()
            self.service.handshake_fault("stall", seconds=LONG)
            sock = socket.create_connection(("127.0.0.1", self.service.port),
                                            timeout=30)
            try:
                sock.sendall(FAKE_HELLO)
                time.sleep(0.2)  # ten looks at the connection
                # the hello alone is no reason to end the wait
                self.assertEqual(self.service.connections(),
                                 [{"handshake": None}])
                if closes:
                    sock.close()
                else:
                    sock.sendall(b"x")
                self.assertEqual(self.handshakes(), ["client closed"],
                                 closes)
            finally:
                sock.close()

    def test_a_reset_ends_the_wait(self):
        for kind, params in (("stall", {"seconds": LONG}),
                             ("drip", {"interval": LONG})):
            self.service.reset()
            self.service.handshake_fault(kind, **params)
            sock = socket.create_connection(("127.0.0.1", self.service.port),
                                            timeout=30)
            try:
                for _ in range(1500):
                    if self.service.connections():
                        break
                    time.sleep(0.02)
                self.assertEqual(self.service.connections(),
                                 [{"handshake": None}], kind)
                self.service.reset()
                # closed long before LONG, nothing sent
                self.assertEqual(sock.recv(1), b"", kind)
            finally:
                sock.close()
            self.assertEqual(self.service.connections(), [], kind)
        # the reset forgot the fault too
        self.assertEqual(handshake_of(self.service, timeout=30), None)
        self.assertEqual(self.handshakes(), ["complete"])


class ProxyTest(unittest.TestCase):
    """The HTTPS proxy: CONNECT to a loopback address opens a tunnel; its
    faults; GET /proxy_requests tells what was asked and how it ended."""

    def setUp(self):
        self.service = shared_service()
        self.service.reset()
        self.service.set_file_size(50000)
        self.expected = self.service.file_body(FILE)
        self.target = "127.0.0.1:%d" % self.service.port

    def tunnel_get(self, host="127.0.0.1", timeout=5):
        """(status, body) of GET FILE through the proxy (httplib's
        tunnel)."""
        connection = httplib.HTTPSConnection(
            "127.0.0.1", self.service.proxy_port, timeout=timeout)
        try:
            connection.set_tunnel(host, self.service.port)
            connection.request("GET", FILE)
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def connect(self, target, timeout=5):
        """A socket that has sent CONNECT `target` to the proxy, and a file
        to read its answer from."""
        sock = socket.create_connection(
            ("127.0.0.1", self.service.proxy_port), timeout=timeout)
        # (a byte string has no % on the host's engine)
        sock.sendall("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n"
                     % (target, target))
        return sock, sock.makefile("rb")

    def status_of(self, target):
        sock, answer = self.connect(target)
        try:
            return int(answer.readline().split()[1])
        finally:
            answer.close()
            sock.close()

    def proxied(self):
        return settled(self, self.service.proxy_requests, "end")

    def test_a_tunnel_reaches_the_service(self):
        for host in ("127.0.0.1", "localhost"):
            self.service.reset()
            self.service.set_file_size(50000)
            status, body = self.tunnel_get(host)
            self.assertEqual(status, 200, host)
            same_bytes(self, body, self.expected, host)
            target = "%s:%d" % (host, self.service.port)
            self.assertEqual(self.proxied(), [
                {"target": target, "status": 200, "end": "complete"}], host)
            self.assertEqual(self.service.requests(), [FILE], host)

    def test_only_loopback_targets_are_tunnelled(self):
        port = self.service.port
        # Connecting to 0.0.0.0 reaches the service on this machine: an
        # attempt would show as a connection.
        cases = [("0.0.0.0:%d" % port, 403),
                 ("[::ffff:127.0.0.1]:%d" % port, 403),
                 ("example.com:443", 403),
                 ("127.0.0.1", 400),
                 ("127.0.0.1:0", 400),
                 ("127.0.0.1:https", 400)]
        for target, status in cases:
            self.assertEqual(self.status_of(target), status, target)
        self.assertEqual([(r["target"], r["status"]) for r in self.proxied()],
                         cases)
        self.assertEqual(self.service.connections(), [])
        # the twin: a loopback target is connected to
        self.assertEqual(self.status_of(self.target), 200)
        self.assertEqual(len(settled(self, self.service.connections,
                                     "handshake")), 1)

    def test_status_fault_answers_without_a_tunnel(self):
        for code in (407, 502):
            self.service.reset()
            self.service.proxy_fault("status", code=code)
            with self.assertRaises(socket.error) as caught:
                self.tunnel_get()
            self.assertIn("Tunnel connection failed: %d" % code,
                          str(caught.exception))
            self.assertEqual(self.proxied(), [{"target": self.target,
                                               "status": code,
                                               "end": "complete"}])
            self.assertEqual(self.service.connections(), [])
        self.service.reset()
        self.assertEqual(self.tunnel_get()[0], 200)

    def test_endless_headers_go_on_until_the_client_closes(self):
        self.service.proxy_fault("endless_headers")
        sock, answer = self.connect(self.target, timeout=30)
        try:
            lines = [answer.readline() for _ in range(300)]
        finally:
            answer.close()
            sock.close()
        self.assertEqual(lines[0], b"HTTP/1.1 200 Connection established\r\n")
        self.assertEqual(set(lines[1:]), set([lines[1]]))
        self.assertTrue(lines[1].startswith(b"X-Filler: "), lines[1])
        self.assertTrue(lines[1].endswith(b"\r\n"), lines[1])
        self.assertEqual(self.proxied(), [{"target": self.target,
                                           "status": 200,
                                           "end": "client closed"}])
        self.assertEqual(self.service.connections(), [])

    def test_stall_before_the_answer(self):
        self.service.proxy_fault("stall", seconds=LONG)
        # A socket of our own: when httplib's tunnel times out on the
        # engine, the answer's file it made keeps the socket open after
        # close(), until it is collected.
        sock, answer = self.connect(self.target, timeout=1)
        try:
            with self.assertRaises(Exception) as caught:
                answer.readline()
        finally:
            answer.close()
            sock.close()
        self.assertTrue(timed_out(caught.exception), repr(caught.exception))
        self.assertEqual(self.proxied(), [{"target": self.target,
                                           "status": None,
                                           "end": "client closed"}])
        self.assertEqual(self.service.connections(), [])
        # a short stall, then the tunnel as usual
        self.service.reset()
        self.service.set_file_size(50000)
        self.service.proxy_fault("stall", seconds=0.3)
        status, body = self.tunnel_get()
        self.assertEqual(status, 200)
        same_bytes(self, body, self.expected)

    def test_bad_faults_are_refused(self):
        for call, kind, params in [
                ("handshake_fault", "stall", {}),
                ("handshake_fault", "stall", {"seconds": -1}),
                ("handshake_fault", "drip", {"interval": "1"}),
                ("handshake_fault", "drip", {"seconds": 1}),
                ("handshake_fault", "status", {"code": 500}),
                ("proxy_fault", "status", {}),
                ("proxy_fault", "status", {"code": 99}),
                ("proxy_fault", "status", {"code": 407, "seconds": 1}),
                ("proxy_fault", "endless_headers", {"seconds": 1}),
                ("proxy_fault", "stall", {"seconds": True}),
                ("proxy_fault", "drip", {"interval": 1})]:
            self.assertRaises(ServiceError, getattr(self.service, call), kind,
                              **params)
        # none was kept
        self.assertEqual(self.tunnel_get()[0], 200)
        self.assertEqual(self.service.connections(),
                         [{"handshake": "complete"}])


if __name__ == "__main__":
    unittest.main()
