"""The dialog as a person meets it: rows, offered items, and what OK refuses
before anything is sent."""

import ntpath
import unittest
import os
import posixpath
import unicodedata

import Eto.Forms as forms
import facts
import host
from testing import CommandTestCase

from command_support import (CITY, KIND, START, END, TYPE, PATH, LABELS,
                             CITIES, ENGINE_TELLS_ASTRAL, road, user,
                             files_under)


class DialogTest(CommandTestCase):

    def setUp(self):
        super(DialogTest, self).setUp()
        self.service.set_cities(CITIES)

    def test_rows_title_and_first_items(self):
        seen = {}

        def look(screen):
            seen["title"] = screen.title
            seen["resizable"] = screen.resizable
            seen["labels"] = [label for label, _ in screen.rows()]
            seen["choices"] = dict((label, screen.choices(label))
                                   for label in LABELS[:5])
            seen["chosen"] = [screen.chosen(label) for label in LABELS[:5]]

        result = self.run_command(look)
        self.assertIsNone(result.error)
        self.assertEqual(seen["title"], u"Configure your file for download")
        self.assertFalse(seen["resizable"])
        self.assertEqual(seen["labels"], LABELS)
        # Names sorted for a person (case does not matter); kinds and types
        # in the order of their tables; no years before a kind is chosen.
        self.assertEqual(seen["choices"][CITY], [
            u"Abcville", u"Boston", u"paris", u"S\xe3o Paulo", u"Twin Falls",
            u"Z\xfcrich"])
        self.assertEqual(seen["choices"][KIND], [u"TMY", u"AMY", u"FTMY"])
        self.assertEqual(seen["choices"][TYPE], [u"EPW", u"CSV", u"JSON"])
        self.assertEqual(seen["choices"][START], [])
        self.assertEqual(seen["choices"][END], [])
        self.assertEqual(seen["chosen"], [None] * 5)
        # Closing the dialog without OK sends nothing.
        self.assertEqual(self.service.requests(), ["/server/cities"])
        self.assertEqual(result.printed, [])

    def test_kinds_and_types_follow_table_order_and_hand_edits(self):
        self.write_table("weather_files.json",
                         '{"FTMY": "ftmy", "TMY": "tmy", "XMY": "xmy"}')
        self.write_table("filetype_map.json",
                         '{"JSON": "json", "EPW": "epw", "GZ": "gz"}')
        seen = {}

        def look(screen):
            seen[KIND] = screen.choices(KIND)
            seen[TYPE] = screen.choices(TYPE)

        self.assertIsNone(self.run_command(look).error)
        self.assertEqual(seen[KIND], [u"FTMY", u"TMY", u"XMY"])
        self.assertEqual(seen[TYPE], [u"JSON", u"EPW", u"GZ"])

    def test_table_edits_show_at_next_opening(self):
        seen = []

        def look(screen):
            seen.append((screen.choices(KIND), screen.choices(TYPE)))

        self.run_command(look)
        self.write_table("weather_files.json",
                         '{"TMY": "tmy", "AMY": "amy", "FTMY": "ftmy", '
                         '"XMY": "xmy"}')
        self.write_table("filetype_map.json",
                         '{"EPW": "epw", "CSV": "csv", "JSON": "json", '
                         '"GZ": "gz"}')
        self.run_command(look)
        self.assertEqual(seen[0], ([u"TMY", u"AMY", u"FTMY"],
                                   [u"EPW", u"CSV", u"JSON"]))
        self.assertEqual(seen[1], ([u"TMY", u"AMY", u"FTMY", u"XMY"],
                                   [u"EPW", u"CSV", u"JSON", u"GZ"]))

    def test_non_ascii_name_shows_as_itself_and_sends_its_code(self):
        act = road(u"Z\xfcrich")
        result = self.run_command(act)
        self.assertIsNone(result.error)
        self.assertIn(u"S\xe3o Paulo", act.screen.choices(CITY))
        self.assertIsInstance(act.screen.chosen(CITY), unicode)
        self.assertEqual(act.screen.chosen(CITY), u"Z\xfcrich")
        self.assertEqual(self.service.requests(), [
            "/server/cities", "/server/z%C3%BCr/tmy/1979/2023/epw"])
        path = os.path.join(self.home, u"Downloads", u"nimbrel", u"EPW",
                            u"z\xfcr-tmy-1979-2023.epw")
        self.assertTrue(os.path.isfile(path), path)
        self.assertEqual(result.printed, [u"Full Path: " + path])

    def test_duplicate_names_keep_the_later_code(self):
        act = road(u"Twin Falls")
        result = self.run_command(act)
        self.assertIsNone(result.error)
        self.assertEqual(act.screen.choices(CITY).count(u"Twin Falls"), 1)
        self.assertEqual(self.service.requests(), [
            "/server/cities", "/server/new/tmy/1979/2023/epw"])

    def test_names_equal_but_for_case_have_one_order_whatever_arrives_first(
            self):
        pairs = [[u"p1", u"paris"], [u"o1", u"Oslo"], [u"p2", u"PARIS"],
                 [u"a", u"Aarhus"], [u"o2", u"oslo"], [u"p3", u"Paris"],
                 [u"z", u"zagreb"]]
        expected = [u"Aarhus", u"Oslo", u"oslo", u"PARIS", u"Paris",
                    u"paris", u"zagreb"]
        for arrival in (pairs, pairs[::-1], pairs[3:] + pairs[:3]):
            self.service.reset()
            self.service.set_cities(arrival)
            seen = []
            result = self.run_command(
                lambda screen: seen.append(screen.choices(CITY)))
            self.assertIsNone(result.error)
            self.assertEqual(seen, [expected], arrival)

# The host's own dialogs: padding of 8 to 10 pixels around the content,
# spacing of 4 to 8 between rows and cells.
HOST_PADDING = range(8, 11)
HOST_SPACING = range(4, 9)
# Pixels a character of a typed folder takes in the toolkit's text box (110
# pixels showed some 12), and the characters the path box must show.
PIXELS_PER_CHARACTER = 9
PATH_CHARACTERS = 40


class LayoutTest(CommandTestCase):
    """The dialog laid out as the host lays out its own."""

    def setUp(self):
        super(LayoutTest, self).setUp()
        self.service.set_cities(CITIES)

    def test_padding_spacing_widths_and_buttons(self):
        seen = {}

        def look(screen):
            seen["padding"] = screen.layout_padding()
            seen["spacing"] = screen.layout_spacing()
            seen["cells"] = [len(cells) for cells in screen.layout_rows()]
            seen["rows"] = screen.rows()
            seen["buttons"] = [button.Text for button in screen.buttons()]
            seen["default"] = screen.dialog.DefaultButton
            seen["abort"] = screen.dialog.AbortButton
            seen["label_controls"] = [
                cells[0] for cells in screen.layout_rows()
                if isinstance(cells[0], forms.Label)]

        result = self.run_command(look)
        self.assertIsNone(result.error)
        padding = seen["padding"]
        self.assertIn(padding.Left, HOST_PADDING)
        self.assertEqual([padding.Top, padding.Right, padding.Bottom],
                         [padding.Left] * 3)
        self.assertIn(seen["spacing"].Width, HOST_SPACING)
        self.assertIn(seen["spacing"].Height, HOST_SPACING)

        # Seven rows of a label and a choice, the last the buttons' own.
        self.assertEqual(seen["cells"], [2] * 7)
        choices = [control for _, control in seen["rows"][:6]]
        self.assertEqual([type(control) for control in choices],
                         [forms.DropDown] * 5 + [forms.TextBox])
        path_box = choices[-1]
        self.assertGreaterEqual(path_box.Width,
                                PATH_CHARACTERS * PIXELS_PER_CHARACTER)
        # Every drop-down as wide as the column the path box makes.
        self.assertEqual([control.Width for control in choices],
                         [path_box.Width] * 6)

        # OK and Cancel beside it, in the last row (the only one left for
        # them); Enter presses OK, Escape presses Cancel.
        self.assertEqual(seen["buttons"], [facts.OK, facts.CANCEL])
        self.assertEqual(seen["rows"][-1][0], None)
        self.assertEqual(seen["default"].Text, facts.OK)
        self.assertEqual(seen["abort"].Text, facts.CANCEL)

        # Each label level with the control beside it: the toolkit puts a
        # label at the top of its cell unless told otherwise.
        labels = seen["label_controls"]
        self.assertEqual(len(labels), 6)
        self.assertEqual(set(label.VerticalAlignment for label in labels),
                         set([forms.VerticalAlignment.Center]))
        self.assertNotEqual(forms.Label().VerticalAlignment,
                            forms.VerticalAlignment.Center)


class CloseWithoutDownloadTest(CommandTestCase):
    """Cancel, Escape and Enter after the usual choices: the first two close
    the dialog with nothing sent or created; Enter downloads, as OK does."""

    def setUp(self):
        super(CloseWithoutDownloadTest, self).setUp()
        self.service.set_cities(CITIES)
        self.folder = os.path.join(self.home, u"weather")
        os.mkdir(self.folder)

    def choose_then(self, finish, path=u""):
        """The usual choices for Abcville (and `path` typed), then
        `finish(screen)`; returns the result and whether the dialog
        closed."""
        act = user(u"Abcville", facts.USUAL_KIND, facts.USUAL_START,
                   facts.USUAL_END, facts.USUAL_TYPE, path=path, press=False,
                   then=finish)
        result = self.run_command(act)
        self.assertIsNone(result.error)
        return result, act.screen.closed

    def test_cancel_and_escape_send_nothing_and_create_nothing(self):
        ways = [("Cancel", lambda screen: screen.press(facts.CANCEL)),
                ("Escape", lambda screen: screen.key(forms.ESCAPE))]
        for what, finish in ways:
            for path in (u"", self.folder):
                self.service.reset()
                self.service.set_cities(CITIES)
                result, closed = self.choose_then(finish, path)
                where = (what, path)
                self.assertTrue(closed, where)
                self.assertEqual(result.printed, [], where)
                self.assertEqual(self.service.requests(), ["/server/cities"],
                                 where)
                self.assertEqual(files_under(self.home), [], where)
                self.assertFalse(os.path.exists(os.path.join(
                    self.home, u"Downloads")), where)
        # The twin: OK after the same choices downloads.
        self.service.reset()
        self.service.set_cities(CITIES)
        result, closed = self.choose_then(
            lambda screen: screen.press(facts.OK), self.folder)
        self.assertTrue(closed)
        saved = os.path.join(self.folder, facts.saved_name(u"abc"))
        self.assertEqual(result.printed, [u"Full Path: " + saved])
        self.assertEqual(self.service.requests(),
                         ["/server/cities", facts.file_request(u"abc")])

    def test_cancel_with_nothing_chosen_closes_too(self):
        act = user(press=False,
                   then=lambda screen: screen.press(facts.CANCEL))
        result = self.run_command(act)
        self.assertIsNone(result.error)
        self.assertTrue(act.screen.closed)
        self.assertEqual(result.printed, [])
        self.assertEqual(self.service.requests(), ["/server/cities"])

    def test_enter_presses_ok(self):
        result, closed = self.choose_then(
            lambda screen: screen.key(forms.ENTER))
        self.assertTrue(closed)
        saved = os.path.join(facts.default_folder(self.home),
                             facts.saved_name(u"abc"))
        self.assertEqual(result.printed, [u"Full Path: " + saved])
        self.assertEqual(files_under(self.home),
                         [os.path.relpath(saved, self.home)])
        self.assertEqual(self.service.requests(),
                         ["/server/cities", facts.file_request(u"abc")])

    def test_enter_with_a_choice_missing_is_refused_as_ok_is(self):
        seen = {}

        def finish(screen):
            screen.key(forms.ENTER)
            seen["closed after Enter"] = screen.closed

        act = user(u"Abcville", facts.USUAL_KIND, facts.USUAL_START,
                   facts.USUAL_END, press=False, then=finish)
        result = self.run_command(act)
        self.assertIsNone(result.error)
        self.assertFalse(seen["closed after Enter"])
        self.assertEqual(len(result.printed), 1, result.printed)
        self.assertIn(u"file type", result.printed[0])
        self.assertEqual(self.service.requests(), ["/server/cities"])
        self.assertEqual(files_under(self.home), [])


class NothingChosenTest(CommandTestCase):
    """OK with a drop-down left empty: one line that says what to choose,
    nothing sent, nothing created, the dialog stays open."""

    def setUp(self):
        super(NothingChosenTest, self).setUp()
        self.service.set_cities(CITIES)

    def test_each_missing_choice_is_named_until_all_are_made(self):
        words = [(CITY, u"Abcville", u"city"),
                 (KIND, u"TMY", u"weather file"),
                 (START, u"1979", u"start year"),
                 (END, u"2023", u"end year"),
                 (TYPE, u"EPW", u"file type")]
        closed = []

        def act(screen):
            for label, item, _ in words:
                screen.press(u"OK")
                closed.append(screen.closed)
                screen.pick(label, item)
            screen.press(u"OK")

        result = self.run_command(act)
        self.assertIsNone(result.error)
        self.assertEqual(closed, [False] * len(words))
        # One line per refused press, then the download's line.
        self.assertEqual(len(result.printed), len(words) + 1, result.printed)
        for done, line in enumerate(result.printed[:len(words)]):
            for index, (_, _, word) in enumerate(words):
                if index < done:
                    self.assertNotIn(word, line, (done, line))
                else:
                    self.assertIn(word, line, (done, line))
        self.assertTrue(result.printed[-1].startswith(u"Full Path: "))
        self.assertEqual(self.service.requests(), [
            "/server/cities", "/server/abc/tmy/1979/2023/epw"])

    def test_amy_without_start_year_empties_end_years_and_refuses(self):
        seen = {}

        def act(screen):
            screen.pick(CITY, u"Abcville")
            screen.pick(KIND, u"AMY")
            screen.pick(TYPE, u"EPW")
            seen["end"] = screen.choices(END)
            screen.press(u"OK")
            seen["closed"] = screen.closed

        result = self.run_command(act)
        self.assertIsNone(result.error)
        self.assertEqual(seen["end"], [])
        self.assertFalse(seen["closed"])
        self.assertEqual(len(result.printed), 1, result.printed)
        self.assertIn(u"start year", result.printed[0])
        self.assertIn(u"end year", result.printed[0])
        self.assertNotIn(u"city", result.printed[0])
        self.assertEqual(self.service.requests(), ["/server/cities"])
        self.assertEqual(files_under(self.home), [])


# Codes that would reach another folder or address, each with why.
UNSAFE_CODES = [
    u"a/b", u"/abs", u"a\\b", u"\\\\server", u".", u"..", u"c:", u"a:b",
    u"a\x00b", u"a\tb", u"a\nb", u"\x1b", u"a\x7fb", u"a\x85b",
    u"a?b", u"a#b", u"a%b", u"a%2Fb",
    u"a<b", u"a>b", u"a\"b", u"a|b", u"a*b",  # no Windows file name holds these
    u"",  # an empty code would leave an empty segment in the address
    # characters that change how a line reads or where it ends, or that
    # stand for no character
    u"a\u202eb", u"a\u2028b", u"a\u2029b", u"\ufeffabc", u"a\u200bb",
    u"a\u00adb", u"a\ue000b", u"a\U000f0000b", u"a\u0378b", u"a\U000e0001b",
    # names Windows takes for devices, whatever the system
    u"nul.x", u"aux.", u"CON .x", u"CONIN$.x", u"conout$.", u"com1.txt",
    u"LPT9.a.b", u"com\xb9.x", u"Lpt\xb3.", u"com0.x", u"LPT0 .a", u"lpt0.",
    # file names longer than 255 bytes: 238 characters, or 128 two-byte ones
    u"c" * 238, u"\xfc" * 128,
]
# Each unsafe code's city name; one of them would forge a line of its own.
FORGED_NAME = u"Forged\r\nFull Path: /tmp/forged.epw\u2028"
# Codes that look odd but are used as they come, each with its request path
# and saved file name.
ODD_BUT_SAFE_CODES = [
    (u"a.b", "/server/a.b/tmy/1979/2023/epw", u"a.b-tmy-1979-2023.epw"),
    (u"...", "/server/.../tmy/1979/2023/epw", u"...-tmy-1979-2023.epw"),
    (u"x-_~!", "/server/x-_~!/tmy/1979/2023/epw", u"x-_~!-tmy-1979-2023.epw"),
    (u"$&'()+,;=@", "/server/$&'()+,;=@/tmy/1979/2023/epw",
     u"$&'()+,;=@-tmy-1979-2023.epw"),
    (u"a b[c]{d}^`e", "/server/a%20b%5Bc%5D%7Bd%7D%5E%60e/tmy/1979/2023/epw",
     u"a b[c]{d}^`e-tmy-1979-2023.epw"),
    (u"z\xfcr", "/server/z%C3%BCr/tmy/1979/2023/epw",
     u"z\xfcr-tmy-1979-2023.epw"),
    # device names only before the first dot of the whole file name
    (u"CON", "/server/CON/tmy/1979/2023/epw", u"CON-tmy-1979-2023.epw"),
    (u"nul-x.y", "/server/nul-x.y/tmy/1979/2023/epw",
     u"nul-x.y-tmy-1979-2023.epw"),
    (u"com0x.y", "/server/com0x.y/tmy/1979/2023/epw",
     u"com0x.y-tmy-1979-2023.epw"),
    (u"LPT10.x", "/server/LPT10.x/tmy/1979/2023/epw",
     u"LPT10.x-tmy-1979-2023.epw"),
    (u"COM0", "/server/COM0/tmy/1979/2023/epw", u"COM0-tmy-1979-2023.epw"),
    (u"com10.x", "/server/com10.x/tmy/1979/2023/epw",
     u"com10.x-tmy-1979-2023.epw"),
    (u"x.con", "/server/x.con/tmy/1979/2023/epw", u"x.con-tmy-1979-2023.epw"),
    # a 250-character name
    (u"c" * 232, "/server/%s/tmy/1979/2023/epw" % ("c" * 232),
     u"c" * 232 + u"-tmy-1979-2023.epw"),
    # text in any script, accents precomposed or combining (an acute, a
    # cedilla below): none of it shows as another character
    (u"zu\u0301r", "/server/zu%CC%81r/tmy/1979/2023/epw",
     u"zu\u0301r-tmy-1979-2023.epw"),
    (u"c\u0327a", "/server/c%CC%A7a/tmy/1979/2023/epw",
     u"c\u0327a-tmy-1979-2023.epw"),
    (u"\u6771\u4eac", "/server/%E6%9D%B1%E4%BA%AC/tmy/1979/2023/epw",
     u"\u6771\u4eac-tmy-1979-2023.epw"),
    (u"\u0627\u0644\u0642\u0627\u0647\u0631\u0629",
     "/server/%D8%A7%D9%84%D9%82%D8%A7%D9%87%D8%B1%D8%A9/tmy/1979/2023/epw",
     u"\u0627\u0644\u0642\u0627\u0647\u0631\u0629-tmy-1979-2023.epw"),
    (u"\u0938\u094d\u0924", "/server/%E0%A4%B8%E0%A5%8D%E0%A4%A4/tmy/1979/"
     "2023/epw", u"\u0938\u094d\u0924-tmy-1979-2023.epw"),
    (u"a\xb7b-a\u2010b", "/server/a%C2%B7b-a%E2%80%90b/tmy/1979/2023/epw",
     u"a\xb7b-a\u2010b-tmy-1979-2023.epw"),
]
# an astral character that is assigned, on an engine that can tell it
if ENGINE_TELLS_ASTRAL:
    ODD_BUT_SAFE_CODES.append(
        (u"\U0001f600", "/server/%F0%9F%98%80/tmy/1979/2023/epw",
         u"\U0001f600-tmy-1979-2023.epw"))

# Codes holding a character that shows as another or as nothing, each with
# the character the refusal names and a word of its kind.
DISGUISED_CODES = [
    (u"..\u2215..\u2215etc\u2215passwd", u"U+2215", u"path separator"),
    (u"a\u2044b", u"U+2044", u"path separator"),
    (u"a\u29f8b", u"U+29F8", u"path separator"),
    (u"a\uff0fb", u"U+FF0F", u"path separator"),
    (u"a\uff3cb", u"U+FF3C", u"path separator"),
    (u"a\u29f5b", u"U+29F5", u"path separator"),
    (u"a\ufe68b", u"U+FE68", u"path separator"),
    (u"a\u2216b", u"U+2216", u"path separator"),
    (u"\uff0e\uff0e", u"U+FF0E", u"full stop"),
    (u"\u2024\u2024", u"U+2024", u"full stop"),
    (u"\u2025", u"U+2025", u"full stop"),
    (u"a\u3002b", u"U+3002", u"full stop"),
    (u"a\u3164b", u"U+3164", u"shows nothing"),
    (u"\u115f", u"U+115F", u"shows nothing"),
    (u"a\u1160b", u"U+1160", u"shows nothing"),
    (u"a\uffa0b", u"U+FFA0", u"shows nothing"),
    (u"a\u2800b", u"U+2800", u"shows nothing"),
    (u"a\ufe00", u"U+FE00", u"shows nothing"),
    (u"a\ufe0fb", u"U+FE0F", u"shows nothing"),
    (u"a\u034fb", u"U+034F", u"shows nothing"),
    (u"a\u180bb", u"U+180B", u"shows nothing"),
    (u"a\U000e0100b", u"U+E0100",
     u"shows nothing" if ENGINE_TELLS_ASTRAL else u"cannot tell"),
    (u"a\u0338b", u"U+0338", u"drawn over"),
    (u"a\u20e5b", u"U+20E5", u"drawn over"),
    (u"a\u20ebb", u"U+20EB", u"drawn over"),
    (u"a\u20e0", u"U+20E0", u"drawn over"),
    (u"a\u0489", u"U+0489", u"drawn over"),
]


def choose_all_but_the_city(screen):
    """The usual kind, years and type."""
    screen.pick(KIND, u"TMY")
    screen.pick(START, u"1979")
    screen.pick(END, u"2023")
    screen.pick(TYPE, u"EPW")


class UnsafeCodeTest(CommandTestCase):

    def test_code_that_shows_as_another_is_refused_and_shown_escaped(self):
        names = [u"Look-alike %02d" % i for i in range(len(DISGUISED_CODES))]
        names[0] = u"Evil\u2215City\u3164"
        self.service.set_cities(
            [[code, name] for (code, _, _), name in zip(DISGUISED_CODES,
                                                         names)]
            + [[u"zu\u0301r", u"Zu\u0301rich"]])
        closed = []

        def act(screen):
            choose_all_but_the_city(screen)
            for name in names:
                screen.pick(CITY, name)
                screen.press(u"OK")
                closed.append(screen.closed)
            # the twin: a code with a combining accent is used
            screen.pick(CITY, u"Zu\u0301rich")
            screen.press(u"OK")

        result = self.run_command(act)
        self.assertIsNone(result.error)
        self.assertEqual(closed, [False] * len(names))
        self.assertEqual(len(result.printed), len(names) + 1, result.printed)
        command = host.load_command(self.script_path)
        for (code, point, kind), line in zip(DISGUISED_CODES,
                                             result.printed):
            case = (code, line)
            self.assertTrue(line.startswith(
                u"Nothing was downloaded: the code \""), case)
            self.assertIn(u"cannot be used, as it contains %s, " % point,
                          line)
            self.assertIn(kind, line, case)
            # the code as the line shows it: every such character escaped
            shown = u"".join(
                c if command.escaped_kind(c) is None else
                u"\\U%08x" % command.code_point(c)
                if command.code_point(c) > 0xffff else
                u"\\u%04x" % ord(c) for c in command.characters(code))
            self.assertIn(u"\"%s\"" % shown, line, case)
            self.assertNotIn(code, line, case)
        self.assertIn(u"\"..\\u2215..\\u2215etc\\u2215passwd\" that the "
                      u"service gives for Evil\\u2215City\\u3164",
                      result.printed[0])
        self.assertEqual(result.printed[-1], u"Full Path: " + os.path.join(
            self.home, u"Downloads", u"nimbrel", u"EPW",
            u"zu\u0301r-tmy-1979-2023.epw"))
        self.assertEqual(self.service.requests(), [
            "/server/cities", "/server/zu%CC%81r/tmy/1979/2023/epw"])

    def test_each_unsafe_code_is_refused_with_nothing_sent(self):
        names = [u"Unsafe %02d" % i for i in range(len(UNSAFE_CODES))]
        names[0] = FORGED_NAME
        self.service.set_cities(
            [[code, name] for code, name in zip(UNSAFE_CODES, names)]
            + [[u"abc", u"Abcville"]])
        counts = []

        def act(screen):
            choose_all_but_the_city(screen)
            for name in names:
                screen.pick(CITY, name)
                screen.press(u"OK")
                counts.append(screen.closed)
            # The same dialog still downloads a usable city.
            screen.pick(CITY, u"Abcville")
            screen.press(u"OK")

        result = self.run_command(act)
        self.assertIsNone(result.error)
        self.assertEqual(counts, [False] * len(names))
        self.assertEqual(len(result.printed), len(names) + 1, result.printed)
        for code, name, line in zip(UNSAFE_CODES, names, result.printed):
            if name != FORGED_NAME:
                self.assertIn(name, line, repr(code))
            self.assertTrue(line.startswith(u"Nothing was downloaded"),
                            repr(line))
            self.assertEqual([c for c in line if unicodedata.category(c)
                              in ("Cc", "Cf", "Co", "Cn", "Zl", "Zp")], [],
                             repr(line))
        self.assertIn(u"Forged\\x0d\\x0aFull Path: /tmp/forged.epw\\u2028",
                      result.printed[0])
        self.assertEqual(self.service.requests(), [
            "/server/cities", "/server/abc/tmy/1979/2023/epw"])
        self.assertEqual(files_under(self.home), [os.path.join(
            u"Downloads", u"nimbrel", u"EPW", u"abc-tmy-1979-2023.epw")])

    def test_odd_but_safe_codes_are_used_as_they_come(self):
        for code, request, name in ODD_BUT_SAFE_CODES:
            self.service.reset()
            self.service.set_cities([[code, u"Odd"]])
            result = self.run_command(road(u"Odd"))
            self.assertIsNone(result.error, repr(code))
            self.assertEqual(self.service.requests(),
                             ["/server/cities", request], repr(code))
            path = os.path.join(self.home, u"Downloads", u"nimbrel", u"EPW",
                                name)
            self.assertEqual(result.printed, [u"Full Path: " + path])


# Typed folders that are not absolute here: each would save wherever the
# host happens to run.
RELATIVE_FOLDERS = [u"weather", u"./weather", u"../weather", u"~/weather",
                    u"C:weather", u"C:\\weather", u"\\\\server\\share",
                    u"   ", u"two\nlines"]


# Folder names that would break or bend the line saying where the file
# went, each as the refusal shows it, and the character it names.
UNSHOWABLE_FOLDER_NAMES = [
    (u"two\nlines", u"two\\x0alines", u"U+000A"),
    (u"esc\x1b[2J", u"esc\\x1b[2J", u"U+001B"),
    (u"next\x85line", u"next\\x85line", u"U+0085"),
    (u"line\u2028break", u"line\\u2028break", u"U+2028"),
    (u"para\u2029break", u"para\\u2029break", u"U+2029"),
    (u"txt.exe\u202e", u"txt.exe\\u202e", u"U+202E"),
    (u"mark\u200e", u"mark\\u200e", u"U+200E"),
    (u"music\U0001D173", u"music\\U0001d173", u"U+1D173"),
]


class TypedFolderTest(CommandTestCase):

    def test_folder_with_a_character_that_cannot_be_shown_is_refused(self):
        for name, shown, character in UNSHOWABLE_FOLDER_NAMES:
            self.service.reset()
            self.service.set_cities(CITIES)
            # the folder is there: only its name stands in the way
            folder = os.path.join(self.home, name)
            os.mkdir(folder)
            act = road(path=folder)
            result = self.run_command(act)
            self.assertIsNone(result.error, repr(name))
            self.assertFalse(act.screen.closed, repr(name))
            self.assertEqual(len(result.printed), 1, result.printed)
            line = result.printed[0]
            self.assertIn(os.path.join(self.home, shown), line)
            self.assertIn(character, line)
            self.assertEqual([c for c in line if unicodedata.category(c)
                              in ("Cc", "Cf", "Co", "Cn", "Zl", "Zp")], [],
                             repr(line))
            self.assertEqual(self.service.requests(), ["/server/cities"])
            self.assertEqual(os.listdir(folder), [], repr(name))
            os.rmdir(folder)
        # the twin: a folder whose characters all show as themselves
        folder = os.path.join(self.home, u"Z\xfcrich \u6771\u4eac" + (
            u" \U0001f600" if ENGINE_TELLS_ASTRAL else u""))
        os.mkdir(folder)
        result = self.run_command(road(path=folder))
        self.assertIsNone(result.error)
        self.assertEqual(result.printed, [
            u"Full Path: " + os.path.join(folder, u"abc-tmy-1979-2023.epw")])

    def test_folder_with_a_look_alike_is_used_and_shown_escaped(self):
        # only what would break or bend the line refuses a typed folder; a
        # character that passes for another is shown escaped
        self.service.set_cities(CITIES)
        folder = os.path.join(self.home, u"a\u2215b\u3164")
        os.mkdir(folder)
        result = self.run_command(road(path=folder))
        self.assertIsNone(result.error)
        self.assertEqual(result.printed, [u"Full Path: " + os.path.join(
            self.home, u"a\\u2215b\\u3164", u"abc-tmy-1979-2023.epw")])
        self.assertEqual(os.listdir(folder), [u"abc-tmy-1979-2023.epw"])

    def test_relative_folder_is_refused_until_an_absolute_one_is_typed(self):
        self.service.set_cities(CITIES)
        folder = os.path.join(self.home, u"weather")
        os.mkdir(folder)
        closed = []

        def act(screen):
            for pick in ((CITY, u"Abcville"), (KIND, u"TMY"), (START, u"1979"),
                         (END, u"2023"), (TYPE, u"EPW")):
                screen.pick(*pick)
            for typed in RELATIVE_FOLDERS + [folder]:
                screen.type(PATH, typed)
                screen.press(u"OK")
                closed.append(screen.closed)

        result = self.run_command(act)
        self.assertIsNone(result.error)
        self.assertEqual(closed, [False] * len(RELATIVE_FOLDERS) + [True])
        self.assertEqual(len(result.printed), len(RELATIVE_FOLDERS) + 1,
                         result.printed)
        for typed, line in zip(RELATIVE_FOLDERS, result.printed):
            self.assertIn(typed.replace(u"\n", u"\\x0a"), line, repr(typed))
            self.assertNotIn(u"\n", line)
        saved = os.path.join(folder, u"abc-tmy-1979-2023.epw")
        self.assertEqual(result.printed[-1], u"Full Path: " + saved)
        self.assertEqual(self.service.requests(), [
            "/server/cities", "/server/abc/tmy/1979/2023/epw"])
        self.assertEqual(files_under(self.home),
                         [os.path.relpath(saved, self.home)])
        for typed in RELATIVE_FOLDERS:
            self.assertFalse(os.path.exists(typed), repr(typed))

    def test_missing_folder_or_a_file_is_refused_before_anything_is_sent(self):
        self.service.set_cities(CITIES)
        a_file = os.path.join(self.home, u"a file")
        with open(a_file, "wb") as f:
            f.write(b"x")
        for typed in (os.path.join(self.home, u"missing", u"folder"),
                      os.path.join(self.home, u"missing"), a_file):
            act = road(path=typed)
            result = self.run_command(act)
            self.assertIsNone(result.error, typed)
            self.assertFalse(act.screen.closed, typed)
            self.assertEqual(len(result.printed), 1, result.printed)
            self.assertIn(typed, result.printed[0])
            self.assertIn(u"existing folder", result.printed[0])
            self.assertEqual(self.service.requests()[-1], "/server/cities")
            self.assertEqual(files_under(self.home), [u"a file"], typed)


# (path, whole on Windows, whole on POSIX)
ABSOLUTE_BY_SYSTEM = [
    (u"C:\\x", True, False),
    (u"c:/x", True, False),
    (u"C:\\", True, False),
    (u"\\\\server\\share", True, False),
    (u"\\\\server\\share\\x", True, False),
    (u"//server/share/x", True, True),
    (u"\\\\?\\C:\\x", True, False),
    (u"C:x", False, False),
    (u"C:", False, False),
    (u"\\x", False, False),
    (u"/x", False, True),
    (u"\\\\server", False, False),
    (u"\\\\server\\", False, False),
    (u"\\\\\\share", False, False),
    (u"1:\\x", False, False),
    (u"x", False, False),
    (u"", False, False),
]


class AbsolutePathRuleTest(unittest.TestCase):

    def test_each_system_has_its_own_rule(self):
        command = host.load_command(CommandTestCase.SCRIPT_SOURCE)
        for path, windows, posix in ABSOLUTE_BY_SYSTEM:
            self.assertEqual(command.is_absolute(path, ntpath), windows,
                             repr(path))
            self.assertEqual(command.is_absolute(path, posixpath), posix,
                             repr(path))
        # the running system's rule is its own path module's
        self.assertEqual(command.is_absolute(u"/x"), os.path.isabs(u"/x"))


class HomeFolderTest(CommandTestCase):
    """With the path box empty, the usual folder needs an absolute home."""

    def setUp(self):
        super(HomeFolderTest, self).setUp()
        self.service.set_cities(CITIES)

    def refused_with(self, expanduser):
        self.service.reset()
        self.service.set_cities(CITIES)
        real = os.path.expanduser
        os.path.expanduser = expanduser
        try:
            act = road()
            result = self.run_command(act)
        finally:
            os.path.expanduser = real
        self.assertIsNone(result.error)
        self.assertFalse(act.screen.closed)
        self.assertEqual(len(result.printed), 1, result.printed)
        self.assertIn(u"home folder", result.printed[0])
        self.assertEqual(self.service.requests(), ["/server/cities"])
        return result

    def test_no_absolute_home_is_refused_at_ok(self):
        def no_account_entry(path):
            raise KeyError("getpwuid(): uid not found: 4242")

        cwd = os.getcwd()
        os.chdir(self.tmp)
        self.addCleanup(os.chdir, cwd)
        for home in (u"relhome", u"relhome/sub"):
            os.environ["HOME"] = home
            self.refused_with(os.path.expanduser)
            self.assertFalse(os.path.exists(os.path.join(self.tmp, u"relhome")))
            self.assertFalse(os.path.exists(os.path.join(self.tmp,
                                                         u"Downloads")))
        os.environ["HOME"] = self.home
        self.refused_with(no_account_entry)
        # on Windows with no home variables the engine gives "~" back
        self.refused_with(lambda path: path)
        self.assertEqual(files_under(self.home), [])
        # the twin: an absolute home folder
        result = self.run_command(road())
        self.assertIsNone(result.error)
        self.assertEqual(len(files_under(self.home)), 1)
