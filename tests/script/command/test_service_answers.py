"""Answers a misbehaving service may give: redirects, lengths that do not
add up, cut bodies. What the command may follow or save it does; everything
else ends the command before any file is saved, and an earlier file stays."""

import os
import time
import urllib2

import host
from testing import CommandTestCase, SERVICE_HOST_NAME

from command_support import (CITIES, road, read_bytes, write_bytes,
                             default_folder)

ROAD = "/server/abc/tmy/1979/2023/epw"
ROAD_FILE = u"abc-tmy-1979-2023.epw"
SIZE = 102400
EARLIER = b"earlier file"
# The service's host by its other name: this very service, which the
# command must still take for another host.
OTHER_NAME = "127.0.0.1" if SERVICE_HOST_NAME == "localhost" else "localhost"


class ServiceAnswerTestCase(CommandTestCase):

    def setUp(self):
        super(ServiceAnswerTestCase, self).setUp()
        self.path = os.path.join(default_folder(self.home), ROAD_FILE)
        self.body = None

    def serve(self, kind=None, size=SIZE, target="file", **params):
        self.service.reset()
        self.service.set_cities(CITIES)
        self.service.set_file_size(size)
        if kind is not None:
            self.service.fault(kind, target=target, **params)
        self.body = self.service.file_body(ROAD)
        write_bytes(self.path, EARLIER)

    def assert_saved(self, result, body, case):
        self.assertIsNone(result.error, case)
        self.assertEqual(result.printed, [u"Full Path: " + self.path], case)
        self.assertEqual(read_bytes(self.path), body, case)
        self.assertEqual(os.listdir(default_folder(self.home)), [ROAD_FILE],
                         case)

    def assert_refused(self, result, words, case):
        """The command ended with an error naming `words`; the earlier file
        is whole and nothing else was left beside it."""
        self.assertIsNotNone(result.error, case)
        message = u"%s" % (result.error,)
        for word in words:
            self.assertIn(word, message, (case, message))
        self.assertEqual(result.printed, [], case)
        self.assertEqual(read_bytes(self.path), EARLIER, case)
        self.assertEqual(os.listdir(default_folder(self.home)), [ROAD_FILE],
                         case)


class RedirectTest(ServiceAnswerTestCase):

    def test_redirect_on_the_service_is_followed(self):
        https = self.service.url(ROAD)
        for location in (https, "HTTPS" + https[len("https"):], ROAD):
            for code in (301, 302, 303, 307):
                case = (location, code)
                self.serve("redirect", location=location, code=code)
                result = self.run_command(road())
                self.assert_saved(result, self.body, case)
                self.assertEqual(self.service.requests(),
                                 ["/server/cities", ROAD, ROAD], case)

    def test_redirect_is_followed_without_reading_its_body(self):
        # The redirect's body does not end (40 MiB, then a stall): a command
        # that read it before following would end in the timeout, and hold
        # it all in memory meanwhile.
        for target, path, act in (("file", ROAD, road()),
                                  ("cities", "/server/cities", road())):
            self.serve("redirect", target=target,
                       location=self.service.url(path), endless=True)
            result = self.run_command(act, constants={"REQUEST_TIMEOUT": 20})
            self.assert_saved(result, self.body, target)
            answers = self.service.answers()
            self.assertEqual([a["path"] for a in answers],
                             ["/server/cities", ROAD, ROAD] if target ==
                             "file" else ["/server/cities", "/server/cities",
                                          ROAD], target)
            # its connection closed before its 40 MiB were sent (what was
            # sent fills the sockets' buffers, some MiB)
            redirect = answers[0] if target == "cities" else answers[1]
            self.assertEqual(redirect["end"], u"client closed", target)
            self.assertTrue(redirect["sent"] < 40 * 1024 * 1024, redirect)

    def test_redirect_away_from_the_service_is_refused(self):
        service = self.service
        # Each Location, and the address it leads to.
        away = [(location, location) for location in (
            "http://127.0.0.1:%d%s" % (service.http_port, ROAD),
            "https://%s:%d%s" % (OTHER_NAME, service.port, ROAD),
            "https://127.0.0.1:%d%s" % (service.http_port, ROAD),
            "https://127.0.0.1%s" % ROAD,
            "ftp://127.0.0.1:%d%s" % (service.port, ROAD),
            "file:///etc/passwd")]
        away.append(("//%s:%d%s" % (OTHER_NAME, service.port, ROAD),
                     "https://%s:%d%s" % (OTHER_NAME, service.port, ROAD)))
        # Ports out of range, which one engine would wrap onto this very
        # service's port, and others that are no port number.
        for port in (u"%d" % (service.port + 65536),
                     u"%d" % (service.port - 65536), u"0", u"65536",
                     u"+%d" % service.port, u"%d.0" % service.port):
            location = "https://127.0.0.1:%s%s" % (port, ROAD)
            away.append((location, location))
        for location, target in away:
            self.serve("redirect", location=location)
            result = self.run_command(road())
            self.assert_refused(result, [service.url(ROAD), target],
                                location)
            # not reported as an HTTP error status, and not followed: the
            # plain-HTTP and "other host" targets are this same service
            self.assertNotIsInstance(result.error, urllib2.HTTPError)
            self.assertEqual(service.requests(), ["/server/cities", ROAD],
                             location)

    def test_redirect_of_the_city_list_away_is_refused(self):
        location = "http://127.0.0.1:%d/server/cities" % self.service.http_port
        self.serve("redirect", target="cities", location=location)
        result = self.run_command(road())
        self.assertIsNone(result.dialog)
        self.assertIn(location, u"%s" % (result.error,))
        self.assertEqual(self.service.requests(), ["/server/cities"])
        # the twin: a redirect that stays on the service
        self.serve("redirect", target="cities",
                   location=self.service.url("/server/cities"))
        result = self.run_command(road())
        self.assert_saved(result, self.body, "cities on the service")

    def test_a_location_is_taken_whole(self):
        # A comma is part of an address: the redirect leads to the file of
        # the city whose code holds one, not to the address cut at it.
        comma = "/server/a,b/tmy/1979/2023/epw"
        for location in (self.service.url(comma), comma):
            self.serve("redirect", location=location)
            self.service.set_cities(CITIES + [[u"a,b", u"Commaville"]])
            result = self.run_command(road())
            self.assert_saved(result, self.service.file_body(comma),
                              location)
            self.assertEqual(self.service.requests(),
                             ["/server/cities", ROAD, comma], location)

    def test_a_redirect_names_one_address_and_no_user(self):
        two = (u"HTTP/1.1 302 Found\r\nLocation: %s\r\nLocation: %s\r\n"
               u"Content-Length: 0\r\n\r\n" % (ROAD, ROAD))
        with_user = "https://someone:secret@%s%s" % (self.service.host, ROAD)
        for case, kind, params, words in (
                (u"two Locations", "raw", {"head": two, "body": "empty"},
                 [u"2 Location headers"]),
                (u"a user and password", "redirect", {"location": with_user},
                 [u"user name or password"])):
            self.serve(kind, **params)
            result = self.run_command(road())
            self.assert_refused(result, [self.service.url(ROAD)] + words,
                                case)
            self.assertNotIn(u"secret", u"%s" % (result.error,), case)
            self.assertEqual(self.service.requests(),
                             ["/server/cities", ROAD], case)


# Content-Length headers and what becomes of a body cut after 5,000 bytes
# (None: the whole body is sent).
CUT = 5000
# What the refusal of a file without a length or chunks says.
UNFRAMED = u"sent the file without saying how long it is"
LENGTH_CASES = [
    # (values, cut, saved): saved is "all" or None (refused)
    ([u"%d" % SIZE], None, "all"),
    ([u"%d" % SIZE, u"%d" % SIZE], None, "all"),
    ([u"%d" % SIZE, u"0%d" % SIZE], None, "all"),
    ([u"%d" % SIZE, u"%d" % SIZE], CUT, None),
    ([u"%d" % SIZE, u"%d" % CUT], CUT, None),
    ([u"%d" % CUT, u"%d" % SIZE], CUT, None),
    ([u"-%d" % CUT], CUT, None),
    ([u"+%d" % CUT], CUT, None),
    ([u"abc"], CUT, None),
    ([u"0x1388"], CUT, None),
    ([u"5e3"], CUT, None),
    ([u"%d.0" % CUT], CUT, None),
    ([u"5 000"], CUT, None),
    ([u"\xb2"], CUT, None),  # a digit to unicode, not to HTTP
    ([u""], CUT, None),
    # no length at all: a cut cannot be told from the end, whole or not
    ([], CUT, None),
    ([], None, None),
]


class LengthTest(ServiceAnswerTestCase):

    def test_content_length_is_read_strictly(self):
        for values, cut, saved in LENGTH_CASES:
            case = (values, cut)
            params = {"values": values}
            if cut is not None:
                params["after"] = cut
            self.serve("content_length", **params)
            result = self.run_command(road())
            if saved is None:
                words = [self.service.url(ROAD)]
                if not values:
                    words.append(UNFRAMED)
                elif len(set(values)) > 1 or values[0] != u"%d" % SIZE:
                    # the header's value as it arrived
                    words.append(u", ".join(values))
                self.assert_refused(result, words, case)
            else:
                self.assert_saved(result, self.body, case)

    def test_chunked_body_is_saved_whole_or_not_at_all(self):
        self.serve("chunked")
        self.assert_saved(self.run_command(road()), self.body, "whole")
        for cut in (3, 100, 64 * 1024 + 10, SIZE):
            self.serve("chunked", after=cut)
            result = self.run_command(road())
            self.assert_refused(result, [], cut)


# Each framing's fault that cuts the body after CUT bytes, and the ways a
# connection can be cut: a TCP close without TLS close_notify, a TCP reset,
# a fatal TLS alert. The host's engine reads each of them as the ordinary
# end of the stream, jython the first two.
CUT_FRAMINGS = [
    (u"neither", "content_length", {"values": []}),
    (u"a length", "drop_body", {}),
    (u"chunked", "chunked", {}),
]
CUT_BY = ("close", "reset", "alert")


class FileEndTest(ServiceAnswerTestCase):
    """A weather file is saved only when its end can be told from a cut:
    it comes with a length or in chunks."""

    def answer_end(self):
        """How the service's last answer ended, once it has."""
        for _ in range(100):
            answers = self.service.answers()
            if answers and answers[-1]["end"] is not None:
                return answers[-1]["end"]
            time.sleep(0.05)
        return None

    def test_a_file_cut_any_way_is_never_saved(self):
        for framing, kind, params in CUT_FRAMINGS:
            for cut_by in CUT_BY:
                case = (framing, cut_by)
                self.serve(kind, after=CUT, cut_by=cut_by, **params)
                result = self.run_command(road())
                # the answer with neither is refused at its head, before
                # its body, cut or not; the others once they end short
                words = [self.service.url(ROAD), UNFRAMED] \
                    if framing == u"neither" else []
                self.assert_refused(result, words, case)
                if framing != u"neither":
                    self.assertNotIn(UNFRAMED, u"%s" % (result.error,), case)
                self.assertEqual(self.answer_end(), u"cut", case)
        # the twins: the same answers whole, only those with a length or
        # chunks saved
        for framing, kind, params in CUT_FRAMINGS:
            self.serve(None if kind == "drop_body" else kind, **params)
            result = self.run_command(road())
            if framing == u"neither":
                self.assert_refused(result, [self.service.url(ROAD),
                                             UNFRAMED], framing)
            else:
                self.assert_saved(result, self.body, framing)

    def test_a_city_list_without_a_length_is_still_used(self):
        # a cut list is never whole JSON
        self.serve("content_length", target="cities", values=[])
        result = self.run_command(road())
        self.assert_saved(result, self.body, u"city list")
        self.assertEqual(self.service.requests(), ["/server/cities", ROAD])
        # its twin cut short: no JSON, no list
        self.serve("content_length", target="cities", values=[], after=100)
        result = self.run_command(road())
        self.assertIsInstance(result.error, ValueError)
        self.assertIn(u"/server/cities", u"%s" % (result.error,))
        self.assertIn(u"not JSON", u"%s" % (result.error,))
        self.assertIsNone(result.dialog)
        self.assertEqual(read_bytes(self.path), EARLIER)


def head(status_line, *headers):
    """A status line and headers as the service would send them raw."""
    return u"\r\n".join((status_line,) + headers) + u"\r\n\r\n"


LENGTH = u"Content-Length: %d" % SIZE
# Raw answers, each with what follows the head ("file", "chunked" or
# "empty"), whether the file is saved, and the words that name what was
# wrong when it is not.
RAW_ANSWERS = [
    (head(u"HTTP/1.1 200 OK", LENGTH), "file", True, []),
    (head(u"HTTP/1.1 203 Non-Authoritative Information", LENGTH), "file",
     True, []),
    (head(u"HTTP/1.1 201 Created", LENGTH), "file", False, [u"201"]),
    (head(u"HTTP/1.1 204 No Content"), "empty", False, [u"204"]),
    (head(u"HTTP/1.1 205 Reset Content"), "empty", False, [u"205"]),
    (head(u"HTTP/1.1 206 Partial Content", u"Content-Length: 100",
          u"Content-Range: bytes 0-99/%d" % SIZE), "file", False, [u"206"]),
    (head(u"HTTP/1.1 299 Whatever", LENGTH), "file", False, [u"299"]),
    (head(u"HTTP/1.1 200 OK", u"Content-Length: 0"), "empty", False,
     [u"empty"]),
    (head(u"HTTP/1.1 200 OK"), "empty", False, [UNFRAMED]),
    (head(u"HTTP/1.1 200 OK"), "file", False, [UNFRAMED]),
    (head(u"HTTP/1.0 200 OK"), "file", False, [UNFRAMED]),
    (u"", "file", False, [u"status line"]),
    (head(u"HTTP/1.1 200 OK", u"Content-Encoding: gzip", LENGTH), "file",
     False, [u"gzip"]),
    (head(u"HTTP/1.1 200 OK", u"Content-Encoding: identity, br", LENGTH),
     "file", False, [u"identity, br"]),
    (head(u"HTTP/1.1 200 OK", u"Content-Encoding: identity", LENGTH), "file",
     True, []),
    (head(u"HTTP/1.1 200 OK", u"Content-Encoding: IDENTITY", LENGTH), "file",
     True, []),
    (head(u"HTTP/1.1 200 OK", u"Transfer-Encoding: gzip, chunked"),
     "chunked", False, [u"gzip, chunked"]),
    (head(u"HTTP/1.1 200 OK", u"Transfer-Encoding: chunked",
          u"Transfer-Encoding: chunked"), "chunked", False,
     [u"chunked, chunked"]),
    (head(u"HTTP/1.1 200 OK", u"Transfer-Encoding: identity"), "file",
     False, [u"identity"]),
    (head(u"HTTP/1.1 200 OK", u"Transfer-Encoding: Chunked"), "chunked",
     True, []),
]


class WholeFileTest(ServiceAnswerTestCase):
    """Only an answer that is the whole file, as stored, replaces the
    earlier file."""

    def test_raw_answers_are_saved_only_when_whole(self):
        for raw_head, body, saved, words in RAW_ANSWERS:
            case = (raw_head, body)
            self.serve("raw", head=raw_head, body=body)
            result = self.run_command(road())
            if saved:
                self.assert_saved(result, self.body, case)
            else:
                self.assert_refused(result, [self.service.url(ROAD)] + words,
                                    case)
                self.assertIsInstance(result.error, IOError, case)
                self.assertNotIsInstance(result.error, urllib2.HTTPError,
                                         case)

    def test_weather_file_without_status_line_is_refused(self):
        # A real weather file, whose first line is text the engine would
        # take for an HTTP/0.9 answer's first body line.
        self.service.reset()
        self.service.set_cities(CITIES)
        self.service.fault("raw", head=u"")
        write_bytes(self.path, EARLIER)
        result = self.run_command(road())
        self.assert_refused(result, [self.service.url(ROAD),
                                     u"status line"], "HTTP/0.9")
        # the twin: the same file with its status line
        self.service.reset()
        self.service.set_cities(CITIES)
        body = self.service.file_body(ROAD)
        self.service.fault("raw", head=head(
            u"HTTP/1.1 200 OK", u"Content-Length: %d" % len(body)))
        self.assert_saved(self.run_command(road()), body, "with status line")


class ProtocolTest(ServiceAnswerTestCase):
    """Only answers whose status lines say HTTP/1.0 or HTTP/1.1, with no
    header line folded onto the one before, for the file and the city list
    alike: the engine would read the others otherwise than the command."""

    def test_only_http_1_0_and_1_1_status_lines_are_taken(self):
        for status_line, saved in [
                (u"HTTP/1.1 200 OK", True),
                (u"HTTP/1.0 200 OK", True),
                (u"HTTP/0.9 200 OK", False),
                (u"HTTP/1.2 200 OK", False),
                (u"HTTP/1.10 200 OK", False),
                (u"HTTP/1.1x 200 OK", False),
                (u"HTTP/2 200", False),
                (u"HTTP/2.0 200 OK", False)]:
            self.serve("raw", head=head(status_line, LENGTH))
            result = self.run_command(road())
            if saved:
                self.assert_saved(result, self.body, status_line)
            else:
                self.assert_refused(result, [self.service.url(ROAD),
                                             status_line], status_line)

    def test_folded_header_lines_are_refused(self):
        chunked = u"Transfer-Encoding: chunked"
        for headers, body in [
                # the engine would not de-chunk, the command's check would
                # pass: the framing would be saved inside the file
                ((u"Transfer-Encoding:", u" chunked"), "chunked"),
                ((u"Transfer-Encoding: chunked", u"\tchunked"), "chunked"),
                ((u"Content-Length:", u" %d" % SIZE), "file"),
                ((LENGTH, u"X-Note: one", u"  two"), "file")]:
            self.serve("raw", head=head(u"HTTP/1.1 200 OK", *headers),
                       body=body)
            result = self.run_command(road())
            self.assert_refused(result, [self.service.url(ROAD), u"folded",
                                         headers[-1].strip()], headers)
        # the twins: the same answers unfolded
        for headers, body in [((chunked,), "chunked"), ((LENGTH,), "file"),
                              ((LENGTH, u"X-Note: one two"), "file")]:
            self.serve("raw", head=head(u"HTTP/1.1 200 OK", *headers),
                       body=body)
            self.assert_saved(self.run_command(road()), self.body, headers)

    def test_city_list_is_held_to_the_same_rules(self):
        for raw_head, words in [
                (head(u"HTTP/0.9 200 OK"), [u"HTTP/0.9"]),
                (head(u"HTTP/1.1 200 OK", u"Content-Type:",
                      u" application/json"), [u"folded"]),
                (head(u"HTTP/1.0 200 OK"), None)]:
            self.serve("raw", target="cities", head=raw_head)
            result = self.run_command(None)
            if words is None:
                self.assertIsNone(result.error, raw_head)
                self.assertIsNotNone(result.dialog, raw_head)
                continue
            self.assertIsInstance(result.error, IOError, raw_head)
            message = u"%s" % (result.error,)
            for word in [self.service.url("/server/cities")] + words:
                self.assertIn(word, message, (raw_head, message))
            self.assertIsNone(result.dialog, raw_head)
            self.assertEqual(self.service.requests(), ["/server/cities"])


INTERIM = u"HTTP/1.1 100 Continue\r\n\r\n"
FINAL = head(u"HTTP/1.1 200 OK", LENGTH)
CHUNKED = head(u"HTTP/1.1 200 OK", u"Transfer-Encoding: chunked")
# A stream far longer than any bound, and the point after which the service
# stalls: reading on to its end would wait for the timeout.
STREAM = 40 * 1024 * 1024
STALL_AFTER = 1024 * 1024


def stream_of(line, then=u""):
    """`line` repeated to STREAM bytes, then `then`, as raw pieces."""
    return [[line, STREAM // len(line)], [then, 1]]


class BoundsTest(ServiceAnswerTestCase):
    """Interim answers, the head and the trailers after a chunked body are
    read up to their bounds and no further: past one the command refuses
    without reading the rest."""

    COMMAND = host.load_command(CommandTestCase.SCRIPT_SOURCE)

    def check(self, cases, body="file"):
        """Each case: (raw head, trailers or None, words naming the bound,
        or None when the file is saved)."""
        for raw_head, trailers, words in cases:
            params = {"head": raw_head, "body": body}
            if trailers is not None:
                params["trailers"] = trailers
            self.serve("raw", **params)
            result = self.run_command(road())
            case = (words, raw_head[:200], (trailers or u"")[:200])
            if words is None:
                self.assert_saved(result, self.body, case)
            else:
                self.assert_refused(result, [self.service.url(ROAD)] + words,
                                    case)

    def test_interim_answers_up_to_the_bound_are_passed_over(self):
        limit = self.COMMAND.INTERIM_ANSWER_LIMIT
        early_hints = head(u"HTTP/1.1 103 Early Hints",
                           u"Link: </style.css>; rel=preload; as=style")
        self.check([
            (INTERIM + FINAL, None, None),
            (early_hints + early_hints + FINAL, None, None),
            (head(u"HTTP/1.1 102 Processing") + INTERIM + FINAL, None, None),
            (INTERIM * limit + FINAL, None, None),
            (INTERIM * (limit + 1) + FINAL, None,
             [u"interim", u"%d" % limit]),
            # the engine's own reading took only 100 Continue as interim
            (early_hints * (limit + 1) + FINAL, None,
             [u"interim", u"%d" % limit])])

    def test_head_is_bounded_in_lines_and_bytes(self):
        most_lines = self.COMMAND.HEAD_LINE_LIMIT
        most_bytes = self.COMMAND.HEAD_BYTE_LIMIT
        status = u"HTTP/1.1 200 OK"
        filler = u"X-Filler: 1"
        # status line, fillers, Content-Length and the empty line
        lines = most_lines - 3
        # one line that brings the head to the bound exactly
        fill = most_bytes - len(head(status, LENGTH, u"X-Fill: "))
        self.check([
            (head(status, *([filler] * lines + [LENGTH])), None, None),
            (head(status, *([filler] * (lines + 1) + [LENGTH])), None,
             [u"%d" % most_lines, u"header lines"]),
            (INTERIM + head(status, *([filler] * (lines - 2) + [LENGTH])),
             None, None),
            (INTERIM + head(status, *([filler] * (lines - 1) + [LENGTH])),
             None, [u"%d" % most_lines, u"header lines"]),
            (head(status, LENGTH, u"X-Fill: " + u"a" * fill), None, None),
            (head(status, LENGTH, u"X-Fill: " + u"a" * (fill + 1)), None,
             [u"%d bytes" % most_bytes])])

    def test_trailers_are_bounded_in_lines_and_bytes(self):
        most_lines = self.COMMAND.TRAILER_LINE_LIMIT
        most_bytes = self.COMMAND.TRAILER_BYTE_LIMIT
        trailer = u"X-Trailer: 1\r\n"
        fill = most_bytes - len(u"X-Fill: \r\n\r\n")
        self.check([
            (CHUNKED, u"X-Checksum: 5d41402a\r\nX-Status: 0\r\n\r\n", None),
            (CHUNKED, trailer * (most_lines - 1) + u"\r\n", None),
            (CHUNKED, trailer * most_lines + u"\r\n",
             [u"%d trailer lines" % most_lines]),
            (CHUNKED, u"X-Fill: " + u"a" * fill + u"\r\n\r\n", None),
            (CHUNKED, u"X-Fill: " + u"a" * (fill + 1) + u"\r\n\r\n",
             [u"%d bytes of trailer lines" % most_bytes])],
            body="chunked")

    def test_endless_streams_stop_at_their_bound(self):
        # Each stream is 40 MiB, and the service stalls after 1 MiB of it:
        # a command that read on would end by the timeout, not its bound.
        cases = [
            ("file", stream_of(INTERIM, FINAL), None, [u"interim"]),
            ("file", [[u"HTTP/1.1 200 OK\r\n", 1]]
             + stream_of(u"X-Filler: 1\r\n", u"\r\n"), None,
             [u"header lines"]),
            ("file", [[u"HTTP/1.1 200 OK\r\nX-Long: ", 1]]
             + stream_of(u"a" * 1024, u"\r\n\r\n"), None, [u"bytes"]),
            ("chunked", CHUNKED, stream_of(u"X-Trailer: 1\r\n", u"\r\n"),
             [u"trailer lines"]),
            ("chunked", CHUNKED, [[u"X-Long: ", 1]]
             + stream_of(u"a" * 1024, u"\r\n\r\n"), [u"bytes of trailer"])]
        for body, raw_head, trailers, words in cases:
            params = {"head": raw_head, "body": body, "after": STALL_AFTER,
                      "seconds": 60}
            if trailers is not None:
                params["trailers"] = trailers
            self.serve("raw", **params)
            result = self.run_command(road(),
                                      constants={"REQUEST_TIMEOUT": 20})
            self.assert_refused(result, [self.service.url(ROAD)] + words,
                                words)
        # the city list likewise
        self.serve("raw", target="cities", head=stream_of(INTERIM, FINAL),
                   after=STALL_AFTER, seconds=60)
        result = self.run_command(None, constants={"REQUEST_TIMEOUT": 20})
        self.assertIsInstance(result.error, IOError)
        self.assertIn(self.service.url("/server/cities"),
                      u"%s" % (result.error,))
        self.assertIsNone(result.dialog)
