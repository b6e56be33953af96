"""What goes wrong: error answers, a city list that cannot be used, a service
that cannot be reached or trusted, stalls and cut connections. No failure
leaves a partial file or harms an earlier one."""

import os
import shutil
import socket
import time
import urllib2

import host
from testing import CommandTestCase, WeatherService, UNTRUSTED_CHAIN_SAYS

from command_support import (CITIES, ROAD, UNAVAILABLE, road, read_bytes,
                             write_bytes, files_under, default_folder,
                             nested, roomy)
SIZE = 5 * 64 * 1024 + 77


def is_timeout(error):
    """The command's own error for a request past its deadline."""
    return type(error).__name__ == "RequestTimeoutError"


class HttpErrorTest(CommandTestCase):

    def setUp(self):
        super(HttpErrorTest, self).setUp()
        self.service.set_cities(CITIES)

    def test_error_status_prints_the_code_and_saves_nothing(self):
        path = os.path.join(default_folder(self.home), u"abc-tmy-1979-2023.epw")
        for code in (404, 500, 503):
            for earlier in (None, b"earlier file"):
                self.service.reset()
                self.service.set_cities(CITIES)
                if os.path.exists(path):
                    os.remove(path)
                if earlier is not None:
                    write_bytes(path, earlier)
                self.service.fault("status", code=code)
                act = road()
                result = self.run_command(act)
                self.assertIsNone(result.error, code)
                self.assertEqual(result.printed, [UNAVAILABLE % code])
                self.assertTrue(act.screen.closed, code)
                self.assertEqual(self.service.requests(),
                                 ["/server/cities", ROAD])
                if earlier is None:
                    self.assertFalse(os.path.exists(path), code)
                else:
                    self.assertEqual(read_bytes(path), earlier, code)
                self.assertEqual(os.listdir(default_folder(self.home)),
                                 [] if earlier is None
                                 else [u"abc-tmy-1979-2023.epw"], code)


# City lists that break what the service promises, each as served.
MALFORMED_CITY_LISTS = [
    b"not json at all",
    b"",
    b"[]",
    b'"ids"',
    b'{"cities": [["abc", "Abcville"]]}',
    b'{"ids": null}',
    b'{"ids": {"abc": "Abcville"}}',
    b'{"ids": "abc"}',
    b'{"ids": [["abc", "Abcville"], ["par"]]}',
    b'{"ids": [["abc", "Abcville", "extra"]]}',
    b'{"ids": [[]]}',
    b'{"ids": [["abc", 7]]}',
    b'{"ids": [[7, "Seven"]]}',
    b'{"ids": [["abc", null]]}',
    b'{"ids": [["abc", ["Abcville"]]]}',
    b'{"ids": ["abc"]}',
    b'{"ids": [null]}',
    b'{"ids": [{"abc": "Abcville"}]}',
]


class CityListTest(CommandTestCase):
    """A city list that cannot be had or used ends the command before the
    dialog is built or any table is read."""

    def hide_tables(self):
        # a table read too early would fail with its own error
        shutil.rmtree(self.inputs_dir)

    def test_malformed_city_list_ends_before_the_dialog(self):
        self.hide_tables()
        for body in MALFORMED_CITY_LISTS:
            self.service.reset()
            self.service.set_cities_body(body)
            result = self.run_command(road())
            self.assertIsInstance(result.error, ValueError, repr(body))
            self.assertIsNone(result.dialog, repr(body))
            self.assertEqual(self.service.requests(), ["/server/cities"])
            self.assertEqual(result.printed, [])
            self.assertEqual(files_under(self.home), [])

    def test_wrong_shapes_are_named_in_the_message(self):
        for body, words in [
                (b'{"ids": [["abc", "Abcville"], ["par"]]}', [u"item 1"]),
                (b'{"ids": [["abc", 7]]}', [u"item 0", u"7"]),
                (b'{"cities": []}', [u"ids"]),
                (b'{"ids": {}}', [u"ids", u"list"])]:
            self.service.reset()
            self.service.set_cities_body(body)
            result = self.run_command(road())
            message = u"%s" % (result.error,)
            for word in [u"city list", self.service.host] + words:
                self.assertIn(word, message, (body, message))

    def test_valid_list_with_other_members_is_used(self):
        self.service.set_cities_body(
            b'{"version": 2, "ids": [["abc", "Abcville"]], "more": [1]}')
        result = self.run_command(road())
        self.assertIsNone(result.error)
        self.assertEqual(self.service.requests(), ["/server/cities", ROAD])

    def test_error_status_of_city_list_ends_before_the_dialog(self):
        self.hide_tables()
        self.service.fault("status", code=500, target="cities")
        result = self.run_command(road())
        self.assertIsInstance(result.error, urllib2.HTTPError)
        self.assertEqual(result.error.code, 500)
        self.assertIsNone(result.dialog)
        self.assertEqual(result.printed, [])

    def test_stalled_city_list_ends_before_the_dialog(self):
        self.hide_tables()
        for kind, params in (("stall_headers", {"seconds": 60}),
                             ("stall_body", {"after": 5, "seconds": 60})):
            self.service.reset()
            self.service.fault(kind, target="cities", **params)
            started = time.time()
            result = self.run_command(road(), constants={"REQUEST_TIMEOUT": 1})
            elapsed = time.time() - started
            self.assertTrue(is_timeout(result.error), (kind, result.error))
            self.assertIsNone(result.dialog)
            self.assertTrue(elapsed < 20, (kind, elapsed))

    def test_refused_connection_ends_before_the_dialog(self):
        self.hide_tables()
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        result = self.run_command(
            road(), constants={"SERVICE_HOST": "127.0.0.1:%d" % port})
        self.assertIsInstance(result.error, urllib2.URLError,
                              result.traceback)
        self.assertIsNone(result.dialog)
        self.assertEqual(files_under(self.home), [])

    def test_untrusted_certificate_ends_before_the_dialog(self):
        untrusted = WeatherService()
        untrusted.start(cert="untrusted")
        self.addCleanup(untrusted.stop)
        untrusted.set_cities(CITIES)
        # the twin: the same service with a trusted certificate is used
        self.service.set_cities(CITIES)
        self.assertIsNone(self.run_command(road()).error)
        saved = files_under(self.home)
        self.hide_tables()
        result = self.run_command(
            road(), constants={"SERVICE_HOST": untrusted.host})
        # the engine's own error, as it reports it
        self.assertIsInstance(result.error, urllib2.URLError)
        self.assertIn(UNTRUSTED_CHAIN_SAYS, u"%s" % (result.error,))
        self.assertIsNone(result.dialog)
        self.assertEqual(untrusted.requests(), [])
        self.assertEqual(files_under(self.home), saved)


class BrokenDownloadTest(CommandTestCase):
    """Stalls end within the timeout; a cut body is never saved."""

    # Long enough for the city list's TLS handshake on a busy machine, far
    # below the service's 60-second stalls.
    TIMEOUT = 3

    def setUp(self):
        super(BrokenDownloadTest, self).setUp()
        self.service.set_cities(CITIES)
        self.service.set_file_size(SIZE)
        self.path = os.path.join(default_folder(self.home),
                                 u"abc-tmy-1979-2023.epw")

    def run_broken(self, earlier):
        if os.path.exists(self.path):
            os.remove(self.path)
        if earlier is not None:
            write_bytes(self.path, earlier)
        act = road()
        started = time.time()
        result = self.run_command(
            act, constants={"REQUEST_TIMEOUT": self.TIMEOUT})
        elapsed = time.time() - started
        self.assertIsNotNone(result.error)
        self.assertEqual(result.printed, [])
        self.assertFalse(act.screen.closed)
        if earlier is None:
            self.assertEqual(os.listdir(default_folder(self.home)), [])
        else:
            self.assertEqual(read_bytes(self.path), earlier)
            self.assertEqual(os.listdir(default_folder(self.home)),
                             [u"abc-tmy-1979-2023.epw"])
        return result, elapsed

    def test_stalls_end_within_the_timeout(self):
        # the service would stall for 60 s; the command gives up after 3 s
        for kind, params in (("stall_headers", {"seconds": 60}),
                             ("stall_body", {"after": 100000,
                                             "seconds": 60})):
            for earlier in (None, b"earlier file"):
                self.service.reset()
                self.service.set_cities(CITIES)
                self.service.set_file_size(SIZE)
                self.service.fault(kind, **params)
                result, elapsed = self.run_broken(earlier)
                self.assertTrue(is_timeout(result.error),
                                (kind, result.error))
                self.assertTrue(elapsed < 20, (kind, elapsed))

    def test_dropped_connection_saves_nothing(self):
        for after in (0, 1, 64 * 1024, SIZE - 1):
            for earlier in (None, b"earlier file"):
                self.service.reset()
                self.service.set_cities(CITIES)
                self.service.set_file_size(SIZE)
                self.service.fault("drop_body", after=after)
                result, _ = self.run_broken(earlier)
                message = u"%s" % (result.error,)
                self.assertIn(u"%d" % SIZE, message, (after, message))
                self.assertIn(self.path, message, (after, message))


GOOD_IDS = b'"ids": [["abc", "Abcville"]]'


class CityListBoundsTest(CommandTestCase):
    """A city list too deep for the engine's recursive parser, too crowded
    with what costs the engine most, or too long for its memory, is refused
    by name before it can do harm."""

    @classmethod
    def setUpClass(cls):
        super(CityListBoundsTest, cls).setUpClass()
        command = host.load_command(CommandTestCase.SCRIPT_SOURCE)
        cls.limit = command.NESTING_LIMIT
        cls.cap = command.CITY_LIST_LIMIT

    def assert_list_refused(self, result, words, case):
        self.assertIsInstance(result.error, ValueError, (case, result.error))
        message = u"%s" % (result.error,)
        for word in [u"city list", self.service.url("/server/cities")] + words:
            self.assertIn(word, message, (case, message))
        self.assertIsNone(result.dialog, case)
        self.assertEqual(files_under(self.home), [], case)

    def test_nesting_is_bounded_while_parsing(self):
        limit = self.limit
        # (body, refused): the list's own shape takes 3 levels, the
        # members it ignores may take the rest.
        cases = [
            (b"{" + GOOD_IDS + b', "more": ' + nested(limit - 1) + b"}",
             False),
            (b"{" + GOOD_IDS + b', "more": ' + nested(limit) + b"}", True),
            (roomy(b'{"ids": ' + nested(10000) + b"}"), True),
            (roomy(b'{"ids": ' + b"[" * 10000 + b"}"), True),
            (roomy(b'{"ids": ' + b"[{" * 5000 + b"}]" * 5000 + b"}"), True),
            # brackets in strings, escaped quotes among them, do not nest
            (b'{"ids": [["abc", "' + b"[" * 900 + b'"]]}', False),
            (b'{"ids": [["abc", "\\"' + b"{[" * 400 + b'\\\\"]]}', False),
            (b'{"ids": [["\\\\", "' + b"]" * 10000 + b'"]]}', False),
        ]
        for body, refused in cases:
            case = body[:40]
            self.service.reset()
            self.service.set_cities_body(body)
            result = self.run_command(None)
            if refused:
                self.assert_list_refused(result, [], case)
            else:
                self.assertIsNone(result.error, case)
                self.assertIsNotNone(result.dialog, case)

    def test_deep_list_is_named_as_deep(self):
        self.service.set_cities_body(
            roomy(b'{"ids": ' + nested(10000) + b"}"))
        result = self.run_command(None)
        self.assert_list_refused(result, [u"nested", u"%d" % self.limit],
                                 "deep")

    def test_crowded_list_is_named_as_crowded(self):
        # counted as bytes, strings and all, before anything is parsed
        for body, words in [
                (b'{"ids": [["abc", "' + b"[" * 10000 + b'"]]}',
                 [u"arrays", u"8 bytes"]),
                (b'{"ids": [["abc", "Abcville"]], "more": "'
                 + b"\\\\" * 10000 + b'"}', [u"escapes", u"6 bytes"])]:
            self.service.reset()
            self.service.set_cities_body(body)
            result = self.run_command(None)
            self.assert_list_refused(result, words, body[:40])

    def test_length_is_capped_without_reading_the_rest(self):
        head = b"{" + GOOD_IDS
        # exactly the cap is read; one byte more is refused
        for extra, refused in ((0, False), (1, True)):
            self.service.reset()
            self.service.set_cities_body(
                head + b" " * (self.cap - len(head) - 1 + extra) + b"}")
            result = self.run_command(None)
            if refused:
                self.assert_list_refused(
                    result, [u"%d" % self.cap, u"32 MiB"], extra)
            else:
                self.assertIsNone(result.error)
                self.assertIsNotNone(result.dialog)
        # A longer list whose rest never comes: reading it to the end would
        # wait for the timeout.
        self.service.reset()
        self.service.set_cities_body(head + b" " * (self.cap + 2 ** 21)
                                     + b"}")
        self.service.fault("stall_body", target="cities",
                           after=self.cap + 2 ** 20, seconds=60)
        result = self.run_command(None, constants={"REQUEST_TIMEOUT": 20})
        self.assert_list_refused(result, [u"32 MiB"], "stalled rest")
