"""How the command reads the service's answers: lines over block reads,
never the engine's socket-file readline (which fails on the host); header
and chunk grammar as HTTP states it; a known length read as that length."""

import httplib
import json
import os
import socket
import urllib2

import host
from testing import CommandTestCase, ON_HOST_ENGINE

from command_support import (CITIES, road, read_bytes, write_bytes,
                             default_folder)
from host_socket_file import HostStringIO, host_readline

ROAD = "/server/abc/tmy/1979/2023/epw"
ROAD_FILE = u"abc-tmy-1979-2023.epw"
SIZE = 102400
EARLIER = b"earlier file"


def head(status_line, *headers):
    """A status line and headers as the service would send them raw."""
    return u"\r\n".join((status_line,) + headers) + u"\r\n\r\n"


OK = u"HTTP/1.1 200 OK"
LENGTH = u"Content-Length: %d" % SIZE
CHUNKED = head(OK, u"Transfer-Encoding: chunked")


def chunked(data, sizes, size_text=u"%x", ending=u"\r\n", last=u"0"):
    """`data` (text, one character per byte) in chunks of the given sizes,
    the rest in one more chunk, with the last chunk and an empty trailer
    part. Each size is written with `size_text` and each chunk followed by
    `ending`."""
    out = []
    start = 0
    for size in list(sizes) + [len(data)]:
        piece = data[start:start + size]
        if not piece:
            break
        out.append(size_text % len(piece) + u"\r\n" + piece + ending)
        start += len(piece)
    return u"".join(out) + last + u"\r\n\r\n"


class PieceSocket(object):
    """A connected socket whose reads return the given pieces in turn."""

    def __init__(self, pieces):
        self.pieces = list(pieces)

    def recv(self, size):
        if not self.pieces:
            return ""
        piece = self.pieces.pop(0)
        if len(piece) > size:
            self.pieces.insert(0, piece[size:])
            piece = piece[:size]
        return piece

    def makefile(self, mode="rb", bufsize=-1):
        return socket._fileobject(self, mode, bufsize)

    def close(self):
        pass


def read_with_httplib(pieces):
    """The body of an answer as the engine's httplib reads it from a socket
    that hands over `pieces`, as urllib2 has it read (buffered)."""
    answer = httplib.HTTPResponse(PieceSocket(pieces), buffering=True)
    answer.begin()
    return answer.read()


class ReadingTestCase(CommandTestCase):

    def setUp(self):
        super(ReadingTestCase, self).setUp()
        self.path = os.path.join(default_folder(self.home), ROAD_FILE)
        self.service.set_file_size(SIZE)
        self.body = self.service.file_body(ROAD)

    def serve(self, target="file", **params):
        self.service.reset()
        self.service.set_cities(CITIES)
        self.service.set_file_size(SIZE)
        self.service.fault("raw", target=target, **params)
        write_bytes(self.path, EARLIER)

    def answer(self, raw_head, **params):
        """The whole answer in the head, nothing after it."""
        self.serve(head=raw_head, body="empty", **params)

    def text(self):
        """The file's bytes as raw-answer text."""
        return self.body.decode("latin-1")

    def assert_saved(self, result, case):
        self.assertIsNone(result.error, (case, result.error))
        self.assertEqual(result.printed, [u"Full Path: " + self.path], case)
        self.assertEqual(read_bytes(self.path), self.body, case)
        self.assertEqual(os.listdir(default_folder(self.home)), [ROAD_FILE],
                         case)

    def assert_refused(self, result, words, case):
        self.assertIsInstance(result.error, IOError, case)
        self.assertNotIsInstance(result.error, urllib2.HTTPError, case)
        message = u"%s" % (result.error,)
        for word in [self.service.url(ROAD)] + words:
            self.assertIn(word, message, (case, message))
        self.assertEqual(result.printed, [], case)
        self.assertEqual(read_bytes(self.path), EARLIER, case)
        self.assertEqual(os.listdir(default_folder(self.home)), [ROAD_FILE],
                         case)


INTERIM = u"HTTP/1.1 100 Continue\r\n\r\n"
# Answers whose network reads end right after a CR that is not the first
# line of a read (the engine's socket file reads that one without its
# buffer): the service sends that many bytes, waits, then the rest.
SPLIT_AFTER_CR = [
    (u"status line", INTERIM + head(OK, LENGTH), "file",
     len(INTERIM) + len(OK) + 1),
    (u"header line", head(OK, LENGTH), "file",
     len(OK) + 2 + len(LENGTH) + 1),
    (u"chunk size", CHUNKED, "chunked", len(CHUNKED) + len(u"10000\r")),
]


class HostReadlineTest(ReadingTestCase):
    """Where the network splits an answer decides nothing."""

    def test_answers_split_after_a_cr_are_read_whole(self):
        for case, raw_head, body, split in SPLIT_AFTER_CR:
            self.serve(head=raw_head, body=body, after=split, seconds=0.3)
            with host_readline():
                result = self.run_command(road())
            self.assert_saved(result, case)
            # no line of it went through the engine's socket file
            self.assertEqual(HostStringIO.lines_asked, 0, case)

    def test_the_seam_fails_as_the_host_does(self):
        # The engine's own reading of the same answers, each network read
        # one piece the service sent: with the host's readline it fails,
        # without it reads them whole.
        for case, raw_head, body, split in SPLIT_AFTER_CR:
            framed = self.text() if body == "file" else chunked(
                self.text(), [64 * 1024])
            whole = (raw_head + framed).encode("latin-1")
            pieces = [whole[:split], whole[split:]]
            with host_readline():
                with self.assertRaises(IndexError):
                    read_with_httplib(pieces)
                self.assertTrue(HostStringIO.lines_asked > 0, case)
            if ON_HOST_ENGINE:
                # the engine's own readline is the host's
                with self.assertRaises(IndexError):
                    read_with_httplib(pieces)
            else:
                self.assertEqual(read_with_httplib(pieces), self.body, case)

    def test_a_lone_cr_ends_no_line(self):
        # The host's readline would end the line at the CR and read a
        # length of 5 from what follows.
        self.answer(head(OK, u"X-Note: a\rContent-Length: 5") + self.text())
        self.assert_refused(self.run_command(road()), [u"carriage return"],
                            u"lone CR")
        self.answer(head(OK, u"X-Note: a", LENGTH) + self.text())
        self.assert_saved(self.run_command(road()), u"CR LF")

    def test_a_head_cut_inside_a_line_is_refused(self):
        self.answer(OK + u"\r\n" + LENGTH)
        self.assert_refused(self.run_command(road()), [u"inside a line"],
                            u"cut")


class HeaderGrammarTest(ReadingTestCase):

    def test_header_names_must_be_tokens_followed_by_a_colon(self):
        interim = u"HTTP/1.1 100 Continue\r\n%s\r\n\r\n"
        for headers, body, prefix in [
                ((u"Transfer-Encoding : chunked",), "chunked", u""),
                ((u"Content-Length : %d" % SIZE,), "file", u""),
                ((u"Content Length: %d" % SIZE,), "file", u""),
                ((LENGTH, u": no name"), "file", u""),
                ((LENGTH, u"X-Note"), "file", u""),
                ((LENGTH, u"X-N\xf6te: 1"), "file", u""),
                ((LENGTH,), "file", interim % u"X Bad: 1")]:
            self.serve(head=prefix + head(OK, *headers), body=body)
            bad = prefix.split(u"\r\n")[1] if prefix else headers[-1]
            self.assert_refused(self.run_command(road()),
                                [u"header line", bad], headers)
        # the twins
        for headers, body, prefix in [
                ((u"Transfer-Encoding: chunked",), "chunked", u""),
                ((u"Content-Length:%d" % SIZE,), "file", u""),
                ((LENGTH, u"X-Odd!#$%&'*+.^_`|~1: x"), "file", u""),
                ((LENGTH,), "file", interim % u"X-Good: 1")]:
            self.serve(head=prefix + head(OK, *headers), body=body)
            self.assert_saved(self.run_command(road()), headers)

    def test_values_are_trimmed_of_spaces_and_tabs_alone(self):
        # Both engines must read a header alike: the host's own strip()
        # would also take U+0085 and U+000B, and take these for chunked or
        # for a length.
        for junk in (u"\x85", u"\x0b", u"\x0c", u"\xa0"):
            for header, body in ((u"Transfer-Encoding: chunked" + junk,
                                  "chunked"),
                                 (u"Content-Length: %d%s" % (SIZE, junk),
                                  "file")):
                self.serve(head=head(OK, header), body=body)
                self.assert_refused(self.run_command(road()), [u"not"],
                                    header)
        for header, body in ((u"Transfer-Encoding: \t chunked \t",
                              "chunked"),
                             (u"Content-Length:\t%d " % SIZE, "file")):
            self.serve(head=head(OK, header), body=body)
            self.assert_saved(self.run_command(road()), header)


class Guard(object):
    """What a request's reading thread counts."""
    arrived = 0


class LongLineTest(CommandTestCase):
    """A line costs what its bytes cost, however the network splits it
    (bench/ measures the cost): it is read whole within its bound and
    refused past it, one byte per read."""

    def test_a_long_header_line_in_one_byte_reads(self):
        command = host.load_command(self.script_path)
        for length, whole in ((60000, True), (64 * 1024, False)):
            line = u"X-Long: " + u"a" * (length - len(u"X-Long: \r\n"))
            raw = head(OK, line, u"Content-Length: 0").encode("latin-1")
            guard = Guard()
            sock = PieceSocket([raw[i:i + 1] for i in range(len(raw))])
            if whole:
                answer = command.Answer("https://x/", sock, guard)
                self.assertEqual(answer.header("x-long"), line[8:], length)
                self.assertEqual(answer.length, 0)
                self.assertEqual(guard.arrived, len(raw))
            else:
                with self.assertRaises(command.UnusableAnswerError) as caught:
                    command.Answer("https://x/", sock, guard)
                self.assertIn(u"bytes of status and header lines",
                              u"%s" % (caught.exception,))


class ChunkGrammarTest(ReadingTestCase):

    def test_chunk_sizes_are_hex_digits_and_chunks_end_in_cr_lf(self):
        cases = [
            (dict(size_text=u"0x%x"), [u"chunk size"]),
            (dict(size_text=u"+%x"), [u"chunk size"]),
            (dict(size_text=u" %x"), [u"chunk size"]),
            (dict(size_text=u"%x "), [u"chunk size"]),
            (dict(last=u" 0"), [u"chunk size"]),
            (dict(last=u"-0"), [u"chunk size"]),
            (dict(size_text=u"%x;\r"), [u"chunk size"]),
            (dict(ending=u"XY"), [u"CR LF"]),
            (dict(ending=u"\n\n"), [u"CR LF"]),
            (dict(ending=u"\r"), [u"CR LF"]),
            (dict(size_text=u"1%015x"), [u"too large"]),
        ]
        for framing, words in cases:
            self.answer(CHUNKED + chunked(self.text(), [5, 1000], **framing))
            self.assert_refused(self.run_command(road()), words, framing)
        # a size of -2 would make the engine read backwards
        self.answer(CHUNKED + u"-2\r\n" + chunked(self.text(), [5]))
        self.assert_refused(self.run_command(road()), [u"chunk size", u"-2"],
                            u"-2")
        # the twins: extensions, either case of hex digit, leading zeros,
        # one-byte chunks
        for framing, sizes in [
                (dict(size_text=u"%x;name=value"), [5, 1000]),
                (dict(size_text=u"%x ; a=\"b;c\";d"), [5, 1000]),
                (dict(size_text=u"%X"), [1000, 3000]),
                (dict(size_text=u"000000000000000000%x"), [5, 1000]),
                (dict(last=u"0000"), [5, 1000]),
                ({}, [1] * 3000)]:
            self.answer(CHUNKED + chunked(self.text(), sizes, **framing))
            self.assert_saved(self.run_command(road()), framing)

    def test_a_cut_chunked_answer_is_refused(self):
        whole = CHUNKED + chunked(self.text(), [5, 1000])
        for cut in (len(CHUNKED) + 2, len(CHUNKED) + 9, len(whole) - 5):
            self.answer(whole[:cut])
            self.assert_refused(self.run_command(road()),
                                [u"ended its answer"], cut)


class LengthTest(ReadingTestCase):

    def test_a_known_length_is_read_without_waiting_for_the_end(self):
        # The service keeps the connection open for a minute after the
        # body; a command that read to its end would end in the timeout.
        for lengths in ([SIZE], [SIZE, SIZE], [u"%d, %d" % (SIZE, SIZE)]):
            headers = [u"Content-Length: %s" % (n,) for n in lengths]
            raw_head = head(OK, *headers)
            self.serve(head=raw_head, body="file",
                       after=len(raw_head) + SIZE, seconds=60)
            result = self.run_command(road(),
                                      constants={"REQUEST_TIMEOUT": 20})
            self.assert_saved(result, lengths)

    def test_a_length_of_too_many_digits_is_refused_unread(self):
        for value in (u"1" * 19, u"9" * 60000):
            self.serve(head=head(OK, u"Content-Length: %s" % value))
            self.assert_refused(self.run_command(road()),
                                [u"Content-Length"], len(value))
        # leading zeros are no digits of the length
        self.serve(head=head(OK, u"Content-Length: %s%d" % (u"0" * 40, SIZE)))
        self.assert_saved(self.run_command(road()), u"zeros")


class CityListChunkingTest(ReadingTestCase):

    def test_a_city_list_in_tiny_chunks_is_used(self):
        body = json.dumps({"ids": CITIES}, ensure_ascii=False)
        text = body.encode("utf-8").decode("latin-1")
        self.service.reset()
        self.service.set_cities(CITIES)
        twin = self.run_command(None)
        self.assertIsNone(twin.error)
        for sizes in ([3] * len(text), [1] * len(text), [7, 1, 2] * 40):
            self.service.reset()
            self.service.set_cities(CITIES)
            self.service.fault("raw", target="cities", body="empty",
                               head=CHUNKED + chunked(text, sizes))
            result = self.run_command(None)
            self.assertIsNone(result.error, sizes[:3])
            self.assertEqual(result.dialog.city_dropdown.DataStore,
                             twin.dialog.city_dropdown.DataStore)

    def test_chunk_framing_counts_towards_the_city_lists_bound(self):
        body = json.dumps({"ids": CITIES}, ensure_ascii=False)
        text = body.encode("utf-8").decode("latin-1")
        framed = chunked(text, [3] * len(text))
        # a bound the list fits in, and its framing does not
        bound = (len(text) + len(framed)) // 2
        self.service.reset()
        self.service.fault("raw", target="cities", body="empty",
                           head=CHUNKED + framed)
        result = self.run_command(None, constants={"CITY_LIST_LIMIT": bound})
        self.assertIsInstance(result.error, ValueError)
        self.assertIn(u"longer than %d bytes" % bound,
                      u"%s" % (result.error,))
        self.assertIsNone(result.dialog)
        # the twin: the same list with its length, under the same bound
        self.service.reset()
        self.service.fault("raw", target="cities", body="empty",
                           head=head(OK, u"Content-Length: %d" % len(text))
                           + text)
        result = self.run_command(None, constants={"CITY_LIST_LIMIT": bound})
        self.assertIsNone(result.error)
        self.assertIsNotNone(result.dialog)
