"""The places where the host's engine hands over strings differently from
this one. There a socket's bytes arrive as text whose characters are the
byte values, and json.dumps cannot encode text beyond ASCII. Each case feeds
the command's own functions both forms and wants one result."""

import json
import unittest

import host
from testing import CommandTestCase

from command_support import patched

URL = "https://example.invalid/server/cities"
# One city list, UTF-8, with non-ASCII names and codes and a JSON escape.
CITY_LIST = (b'{"ids": [["z\xc3\xbcr", "Z\xc3\xbcrich"], '
             b'["sp", "S\xc3\xa3o Paulo"], ["abc", "Abcville"], '
             b'["osl", "\\u00d8slo"]]}')
CITY_TABLE = {u"Z\xfcrich": u"z\xfcr", u"S\xe3o Paulo": u"sp",
              u"Abcville": u"abc", u"\xd8slo": u"osl"}


def byte_valued(data):
    """`data` as the host's engine reads it from a socket or a file."""
    return data.decode("latin-1")


def ironpython_json_dumps(value, *args, **kwargs):
    """json.dumps as the host's engine has it: text beyond ASCII fails."""
    def check(item):
        if isinstance(item, basestring) and any(ord(c) > 0x7f for c in item):
            raise UnicodeDecodeError("utf-8", b"", 0, 1, "on the host")
        if isinstance(item, (list, tuple)):
            for inner in item:
                check(inner)
    check(value)
    return real_json_dumps(value, *args, **kwargs)


real_json_dumps = json.dumps


class EngineStringTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.command = host.load_command(CommandTestCase.SCRIPT_SOURCE)

    def test_city_list_as_bytes_or_byte_valued_text_gives_one_table(self):
        command = self.command
        for body in (CITY_LIST, byte_valued(CITY_LIST)):
            table = command.read_city_table(URL, body)
            self.assertEqual(table, CITY_TABLE, repr(body))
            self.assertEqual(command.sorted_city_names(table), [
                u"Abcville", u"S\xe3o Paulo", u"Z\xfcrich", u"\xd8slo"])
            self.assertEqual(command.url_segment(table[u"Z\xfcrich"]),
                             "z%C3%BCr")

    def test_city_list_that_is_not_utf8_is_refused_naming_the_address(self):
        for body in (b'{"ids": [["zur", "Z\xfcrich"]]}',
                     b'{"ids": [["zur", "Z\xc3"]]}', b'\xff\xfe{}'):
            for form in (body, byte_valued(body)):
                with self.assertRaises(ValueError) as caught:
                    self.command.read_city_table(URL, form)
                message = u"%s" % (caught.exception,)
                self.assertIn(URL, message, repr(form))
                self.assertIn(u"UTF-8", message, repr(form))

    def test_malformed_list_with_non_ascii_item_is_named_on_the_host(self):
        body = b'{"ids": [["abc", "Abcville"], ["z\xc3\xbcr", 7]]}'
        with patched(json, "dumps", ironpython_json_dumps):
            for form in (body, byte_valued(body)):
                with self.assertRaises(ValueError) as caught:
                    self.command.read_city_table(URL, form)
                message = u"%s" % (caught.exception,)
                self.assertIn(u"item 1", message)
                self.assertIn(u"[\"z\xfcr\", 7]", message)

    def test_long_malformed_item_is_quoted_short(self):
        body = b'{"ids": [["abc", "' + b"x" * 5000 + b'", 1]]}'
        with self.assertRaises(ValueError) as caught:
            self.command.read_city_table(URL, body)
        message = u"%s" % (caught.exception,)
        self.assertIn(u"[\"abc\", \"xxx", message)
        self.assertLess(len(message), 300)

    def test_header_and_service_text_show_the_same_either_way(self):
        for data, shown in ((b"Z\xc3\xbcrich", u"Z\xc3\xbcrich"),
                            (b"a\r\nb", u"a\\x0d\\x0ab")):
            self.assertEqual(self.command.shown_text(data), shown)
            self.assertEqual(self.command.shown_text(byte_valued(data)), shown)

    def test_request_segments_follow_rfc_3986(self):
        # (text, segment): unreserved characters, sub-delims, ":" and "@"
        # go raw; every other byte of the UTF-8 form is percent-encoded.
        for text, segment in [
                (u"aZ09-._~", "aZ09-._~"),
                (u"!$&'()*+,;=:@", "!$&'()*+,;=:@"),
                (u" \"<>\\^`{|}", "%20%22%3C%3E%5C%5E%60%7B%7C%7D"),
                (u"/?#[]%", "%2F%3F%23%5B%5D%25"),
                (u"\x00\x7f", "%00%7F"),
                (u"z\xfcr", "z%C3%BCr"),
                (u"\u6771\u4eac", "%E6%9D%B1%E4%BA%AC")]:
            self.assertEqual(self.command.url_segment(text), segment,
                             repr(text))


if __name__ == "__main__":
    unittest.main()
