# -*- coding: utf-8 -*-
"""The city row as a person meets it with a short list and with a long one
(a search box above the drop-down, a hint below), and a list with no city
at all."""

import os

import Eto.Forms as forms
import facts
import host
from testing import CommandTestCase

from command_support import CITY, CITIES, files_under, patched, road, user

# The most names the drop-down is handed, as the command has it.
LIMIT = host.load_command(CommandTestCase.SCRIPT_SOURCE).CITY_CHOICE_LIMIT

# A long list: two families of numbered towns, one longer than the limit
# and one as long (so that a search's matches can be counted), then a few
# names that show how case is ignored.
NORTH = [u"North Town %04d" % i for i in range(2 * LIMIT)]
SOUTH = [u"South Town %04d" % i for i in range(LIMIT)]
SPECIAL = [
    (u"zur", u"Z\xfcrich"),
    (u"ist", u"\u0130stanbul"),
    # Greek capitals; lowered, the last sigma is a final one on some
    # engines and not on others
    (u"odo", u"\u039f\u0394\u039f\u03a3"),
    (u"par", u"paris"),
    (u"pa2", u"PARIS"),
]
LONG_LIST = [[u"n%04d" % i, name] for i, name in enumerate(NORTH)] + \
    [[u"s%04d" % i, name] for i, name in enumerate(SOUTH)] + \
    [list(pair) for pair in SPECIAL]
# The names in the dialog's order: ignoring case, then by code point.
IN_ORDER = sorted((name for _, name in LONG_LIST),
                  key=lambda name: (name.lower(), name))

# (typed, the names offered, in the dialog's order)
SEARCHES = [
    # in another case, non-ASCII letters included
    (u"Z\xdcR", [u"Z\xfcrich"]),
    (u"z\xfcrich", [u"Z\xfcrich"]),
    (u"PARIS", [u"PARIS", u"paris"]),
    (u"aRi", [u"PARIS", u"paris"]),
    # either sigma, either case
    (u"\u03bf\u03b4\u03bf\u03c2", [u"\u039f\u0394\u039f\u03a3"]),
    (u"\u03bf\u03b4\u03bf\u03c3", [u"\u039f\u0394\u039f\u03a3"]),
    (u"\u039f\u0394\u039f\u03a3", [u"\u039f\u0394\u039f\u03a3"]),
    # a capital dotted I, typed as itself or as a plain i
    (u"\u0130stan", [u"\u0130stanbul"]),
    (u"istanbul", [u"\u0130stanbul"]),
    # a part of a name, anywhere in it
    (u"NORTH TOWN 012", [u"North Town %04d" % i for i in range(120, 130)]),
    (u"wn 0007", [u"North Town 0007", u"South Town 0007"]),
    # nothing in common
    (u"Zurich", []),
    (u"Town  0001", []),
    (u"q", []),
]


def row_of(screen, kind):
    return [control for control in screen.controls(CITY)
            if isinstance(control, kind)]


class ShortAndLongListTest(CommandTestCase):

    def look(self, pairs, then=None):
        """The city row as shown for `pairs`: its controls' kinds, the names
        offered, the notes beside them."""
        self.service.reset()
        self.service.set_cities(pairs)
        seen = {}

        def act(screen):
            seen["kinds"] = [type(c) for c in screen.controls(CITY)]
            seen["offered"] = screen.choices(CITY)
            seen["notes"] = screen.notes(CITY)
            if then is not None:
                then(screen, seen)

        result = self.run_command(act)
        self.assertIsNone(result.error)
        self.assertEqual(result.printed, [])
        return seen

    def test_a_list_the_drop_down_takes_whole_is_shown_as_ever(self):
        short = [[u"c%04d" % i, u"Town %04d" % i] for i in range(LIMIT)]
        seen = self.look(short)
        self.assertEqual(seen["kinds"], [forms.DropDown])
        self.assertEqual(seen["offered"], [name for _, name in short])
        self.assertEqual(seen["notes"], [])
        # the twin: one city more gets the search box and the hint
        seen = self.look(short + [[u"more", u"Town 9999"]])
        self.assertEqual(seen["kinds"],
                         [forms.TextBox, forms.DropDown, forms.Label])
        self.assertEqual(seen["offered"], [name for _, name in short])
        self.assertEqual(seen["notes"], [
            u"%s cities; the first %d are listed."
            % (u"{:,}".format(LIMIT + 1), LIMIT)])

    def test_the_drop_down_is_never_handed_more_than_the_limit(self):
        handed = []
        real = forms.DropDown.DataStore

        def record(dropdown, items):
            items = None if items is None else list(items)
            handed.append(0 if items is None else len(items))
            real.fset(dropdown, items)

        def search(screen, seen):
            for typed in (u"Town", u"o", u"", u"North", u"T"):
                screen.type(CITY, typed)
                seen.setdefault("offered at", []).append(
                    len(screen.choices(CITY)))

        with patched(forms.DropDown, "DataStore",
                     property(real.fget, record)):
            seen = self.look(LONG_LIST, search)
        self.assertEqual(seen["offered"], IN_ORDER[:LIMIT])
        self.assertEqual(seen["offered at"], [LIMIT] * 5)
        self.assertIn(LIMIT, handed)
        self.assertLessEqual(max(handed), LIMIT)

    def test_typing_narrows_the_list_ignoring_case(self):
        def search(screen, seen):
            seen["found"] = []
            for typed, _ in SEARCHES:
                screen.type(CITY, typed)
                seen["found"].append((typed, screen.choices(CITY),
                                      screen.notes(CITY)))

        seen = self.look(LONG_LIST, search)
        for (typed, expected), (_, offered, notes) in zip(SEARCHES,
                                                          seen["found"]):
            self.assertEqual(offered, expected, repr(typed))
            if expected:
                self.assertEqual(notes, [u""], repr(typed))
            else:
                self.assertEqual(notes, [u"No city's name contains what is "
                                         u"typed."], repr(typed))

    def test_more_matches_than_shown_are_counted_in_the_hint(self):
        def search(screen, seen):
            seen["found"] = []
            # more than the limit (typed twice: the same again), as many
            # as the limit, then every town
            for typed in (u"NORTH", u"NORTH", u"south", u"o"):
                screen.type(CITY, typed)
                seen["found"].append((screen.choices(CITY),
                                      screen.notes(CITY)))

        seen = self.look(LONG_LIST, search)
        north_hint = [u"%s cities match; the first %d are listed."
                      % (u"{:,}".format(2 * LIMIT), LIMIT)]
        self.assertEqual(seen["found"][0], (NORTH[:LIMIT], north_hint))
        self.assertEqual(seen["found"][1], seen["found"][0])
        self.assertEqual(seen["found"][2], (SOUTH, [u""]))
        with_o = [name for name in IN_ORDER if u"o" in name.lower()]
        self.assertEqual(with_o, NORTH + SOUTH)
        self.assertEqual(seen["found"][3], (with_o[:LIMIT], [
            u"%s cities match; the first %d are listed."
            % (u"{:,}".format(len(with_o)), LIMIT)]))


class ChosenFromAFilteredListTest(CommandTestCase):

    def setUp(self):
        super(ChosenFromAFilteredListTest, self).setUp()
        self.service.set_cities(LONG_LIST)

    def test_ok_downloads_the_city_chosen_from_a_filtered_list(self):
        seen = {}

        def during_download(screen):
            seen["search usable"] = screen.usable(row_of(screen,
                                                         forms.TextBox)[0])

        def act(screen):
            screen.type(CITY, u"Z\xdcR")
            screen.pick(CITY, u"Z\xfcrich")
            screen.during(during_download)
            road(None)(screen)

        result = self.run_command(act)
        self.assertIsNone(result.error)
        self.assertFalse(seen["search usable"])
        self.assertEqual(self.service.requests(), [
            "/server/cities", facts.file_request(u"zur")])
        saved = os.path.join(facts.default_folder(self.home),
                             facts.saved_name(u"zur"))
        self.assertEqual(result.printed, [u"Full Path: " + saved])

    def test_the_choice_follows_the_names_shown_on_every_backend(self):
        # North Town 0120 chosen, then other searches: it stays chosen
        # while offered, at the same place or another, and is no longer
        # chosen once not offered, nor when offered again
        kept = [(u"north town 012", u"North Town 0120"),
                (u"north town 01", u"North Town 0120"),
                (u"0120", u"North Town 0120")]
        lost = kept + [(u"south", None), (u"north town 0120", None)]
        for backend in sorted(forms.BACKENDS):
            switches = forms.use_backend(backend)
            try:
                self.check_choice_after(kept, backend)
                self.check_choice_after(lost, backend)
            finally:
                forms.restore_switches(switches)

    def check_choice_after(self, searches, backend):
        self.service.reset()
        self.service.set_cities(LONG_LIST)
        seen = {"chosen": []}

        def act(screen):
            screen.type(CITY, u"north town 0120")
            screen.pick(CITY, u"North Town 0120")
            for typed, _ in searches:
                screen.type(CITY, typed)
                seen["chosen"].append(screen.chosen(CITY))
            road(None)(screen)
            seen["closed"] = screen.closed

        result = self.run_command(act)
        case = (backend, searches[-1])
        self.assertIsNone(result.error, case)
        self.assertEqual(seen["chosen"], [chosen for _, chosen in searches],
                         case)
        if searches[-1][1] is not None:
            self.assertTrue(seen["closed"], case)
            self.assertEqual(self.service.requests()[1:],
                             [facts.file_request(u"n0120")], case)
        else:
            self.assertFalse(seen["closed"], case)
            self.assertEqual(len(result.printed), 1, case)
            self.assertIn(u"choose a city", result.printed[0], case)
            self.assertEqual(self.service.requests(), ["/server/cities"],
                             case)

    def test_tab_enter_and_escape_as_in_the_rest_of_the_dialog(self):
        seen = {}

        def enter(screen):
            seen["order"] = [type(control) for control
                             in screen.controls_in_order()]
            screen.type(CITY, u"paris")
            screen.pick(CITY, u"paris")
            user(None, facts.USUAL_KIND, facts.USUAL_START, facts.USUAL_END,
                 facts.USUAL_TYPE, press=False)(screen)
            screen.key(forms.ENTER)

        result = self.run_command(enter)
        self.assertIsNone(result.error)
        # Tab visits the search box, then the drop-down it filters, then
        # the rest as before
        self.assertEqual(seen["order"], [forms.TextBox] + [forms.DropDown] * 5
                         + [forms.TextBox, forms.Button, forms.Button])
        self.assertEqual(self.service.requests()[1:],
                         [facts.file_request(u"par")])
        # the twin: Escape after a search closes with nothing sent
        self.service.reset()
        self.service.set_cities(LONG_LIST)
        seen = {}

        def escape(screen):
            screen.type(CITY, u"paris")
            screen.pick(CITY, u"paris")
            screen.key(forms.ESCAPE)
            seen["closed"] = screen.closed

        result = self.run_command(escape)
        self.assertIsNone(result.error)
        self.assertTrue(seen["closed"])
        self.assertEqual(result.printed, [])
        self.assertEqual(self.service.requests(), ["/server/cities"])


class NoCitiesTest(CommandTestCase):

    def test_an_empty_list_ends_the_command_before_the_dialog(self):
        for pairs, dialog in (([], False), (CITIES[:1], True)):
            self.service.reset()
            self.service.set_cities(pairs)
            shown = []
            result = self.run_command(lambda screen: shown.append(screen))
            self.assertIsNone(result.error)
            self.assertEqual(bool(shown), dialog, pairs)
            if dialog:
                self.assertEqual(result.printed, [])
                continue
            self.assertEqual(len(result.printed), 1, result.printed)
            line = result.printed[0]
            self.assertIn(u"listed no cities", line)
            self.assertIn(u"/server/cities", line)
            self.assertEqual(result.status_bar_problems, [])
            self.assertEqual(result.escape_handlers, 0)
            self.assertEqual(self.service.requests(), ["/server/cities"])
            self.assertEqual(files_under(self.home), [])
