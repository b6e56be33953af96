"""The places where the host's engine hands over strings differently from
this one. There a socket's bytes arrive as text whose characters are the
byte values, and json.dumps cannot encode text beyond ASCII. Each case feeds
the command's own functions both forms and wants one result."""

import json
import unicodedata
import unittest

import host
from testing import CommandTestCase

from command_support import ENGINE_TELLS_ASTRAL, patched, road, files_under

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


def host_category(character):
    """unicodedata.category as the host's engine has it: a character above
    U+FFFF is two string items there, and it takes one item only."""
    if len(character) != 1 or ord(character) > 0xffff:
        raise TypeError("need a single Unicode character as parameter")
    return unicodedata.category(character)


# Characters above U+FFFF, each shown here (where the engine knows them)
# and on the host (where it cannot tell what they are).
ASTRAL_CHARACTERS = [
    (u"\U0001f600", u"\U0001f600", u"\\U0001f600"),  # emoji, So
    (u"\U00020000", u"\U00020000", u"\\U00020000"),  # CJK ideograph, Lo
    (u"\U0001d173", u"\\U0001d173", u"\\U0001d173"),  # musical format, Cf
    (u"\U000110bd", u"\\U000110bd", u"\\U000110bd"),  # Kaithi number, Cf
    (u"\U0002fffe", u"\\U0002fffe", u"\\U0002fffe"),  # unassigned, Cn
]


class EngineStringTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.command = host.load_command(CommandTestCase.SCRIPT_SOURCE)

    def test_city_list_as_bytes_or_byte_valued_text_gives_one_table(self):
        command = self.command
        for body in (CITY_LIST, byte_valued(CITY_LIST)):
            table = command.read_city_table(URL, body)
            self.assertEqual(dict(zip(table.names, table.codes)),
                             CITY_TABLE, repr(body))
            self.assertEqual(command.sorted_city_names(table), [
                u"Abcville", u"S\xe3o Paulo", u"Z\xfcrich", u"\xd8slo"])
            self.assertEqual(command.url_segment(
                command.city_code(table, u"Z\xfcrich")), "z%C3%BCr")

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

    def test_characters_the_engine_cannot_tell_are_escaped_and_refused(
            self):
        command = self.command
        for character, shown_here, shown_on_host in ASTRAL_CHARACTERS:
            if not ENGINE_TELLS_ASTRAL:
                shown_here = shown_on_host
            text = u"a" + character
            code_here = command.city_code_problem(text)
            self.assertEqual(command.shown_text(text), u"a" + shown_here)
            with patched(command, "CATEGORY_LOOKUP", host_category):
                self.assertEqual(command.shown_text(text),
                                 u"a" + shown_on_host)
                problem = command.city_code_problem(text)
            # refused wherever it is escaped, named as what is known of it
            self.assertEqual(code_here is None, shown_here == character)
            self.assertIn(u"U+%X" % command.code_point(character), problem)
            self.assertIn(u"cannot tell", problem)
        # characters up to U+FFFF the host's engine tells as this one does
        with patched(command, "CATEGORY_LOOKUP", host_category):
            self.assertEqual(command.shown_text(u"\xe9\u6771\u2028"),
                             u"\xe9\u6771\\u2028")

    def test_text_above_latin_1_is_no_utf8_data(self):
        # no socket or file hands such text over; decoding it fails as
        # text that is not UTF-8 does, on this engine's path for the
        # host's form too
        for data in (u"\u2215abc", u"Z\xc3\xbc\u0100", u"\U0001f600"):
            with self.assertRaises(UnicodeError):
                self.command.utf8_text(data)
        for data in (b"Z\xc3\xbcrich", byte_valued(b"Z\xc3\xbcrich")):
            self.assertEqual(self.command.utf8_text(data), u"Z\xfcrich")

    def test_characters_that_pass_for_others_are_escaped_in_any_text(self):
        # (text, as a line shows it): look-alikes of "/", "\\" and ".",
        # characters that show nothing, marks drawn over another; and
        # their twins, text in any script, which shows as itself
        for text, shown in [
                (u"..\u2215etc", u"..\\u2215etc"),
                (u"a\u2044\u29f8\uff0f\uff3c\u29f5\ufe68\u2216b",
                 u"a\\u2044\\u29f8\\uff0f\\uff3c\\u29f5\\ufe68\\u2216b"),
                (u"\uff0e\u2024\u3002", u"\\uff0e\\u2024\\u3002"),
                (u"\u3164\u115f\u1160\uffa0\u2800",
                 u"\\u3164\\u115f\\u1160\\uffa0\\u2800"),
                (u"x\ufe0f\U000e01ef", u"x\\ufe0f\\U000e01ef"),
                (u"a\u0338\u20e5", u"a\\u0338\\u20e5"),
                (u"Zu\u0301rich Z\xfcrich \u6771\u4eac \u0627\u0644",
                 u"Zu\u0301rich Z\xfcrich \u6771\u4eac \u0627\u0644"),
                (u"a/b\\c.d \xb7 \u2026 \u30ce \u0660",
                 u"a/b\\c.d \xb7 \u2026 \u30ce \u0660"),
                (u"\U0001f600", u"\U0001f600" if ENGINE_TELLS_ASTRAL
                 else u"\\U0001f600")]:
            self.assertEqual(self.command.shown_text(text), shown, repr(text))
            self.assertEqual(self.command.city_code_problem(text) is None
                             or u"/" in text, shown == text, repr(text))

    def test_table_of_disguised_characters_is_in_order(self):
        command = self.command
        ranges = command.DISGUISED_RANGES
        for (first, last, kind), following in zip(ranges, ranges[1:] + (
                (0x110000, 0x110000, None),)):
            self.assertLessEqual(first, last)
            self.assertLess(last, following[0], hex(first))
            for point in (first, last):
                character = (unichr(point) if point <= 0xffff else
                             (u"\\U%08x" % point).decode("unicode-escape"))
                self.assertEqual(command.disguised_kind(character), kind)
            # just outside a range: not listed, unless the next one starts
            if last + 1 < following[0]:
                self.assertIsNone(command.disguised_kind(unichr(last + 1)
                                  if last + 1 <= 0xffff else
                                  (u"\\U%08x" % (last + 1)).decode(
                                      "unicode-escape")))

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


class HostCategoryCommandTest(CommandTestCase):
    """The whole command with the host's category lookup: a city code with a
    character above U+FFFF is refused at OK, its line shown escaped."""

    def test_astral_code_is_refused_on_the_host_and_used_here(self):
        self.service.set_cities([[u"\U0001f600", u"Smile \U0001f600"],
                                 [u"abc", u"Abcville"]])
        smile = road(u"Smile \U0001f600")
        result = self.run_command(
            smile, constants={"CATEGORY_LOOKUP": host_category})
        self.assertIsNone(result.error)
        self.assertFalse(smile.screen.closed)
        self.assertEqual(len(result.printed), 1, result.printed)
        self.assertIn(u"\"\\U0001f600\"", result.printed[0])
        self.assertIn(u"Smile \\U0001f600", result.printed[0])
        self.assertIn(u"U+1F600", result.printed[0])
        self.assertEqual(self.service.requests(), ["/server/cities"])
        self.assertEqual(files_under(self.home), [])
        if not ENGINE_TELLS_ASTRAL:
            return  # the host's engine itself: no engine here to tell it
        # the twin: this engine knows the character, and the code is used
        result = self.run_command(road(u"Smile \U0001f600"))
        self.assertIsNone(result.error)
        self.assertEqual(self.service.requests()[-1],
                         "/server/%F0%9F%98%80/tmy/1979/2023/epw")
        self.assertEqual(len(files_under(self.home)), 1)


if __name__ == "__main__":
    unittest.main()
