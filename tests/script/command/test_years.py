"""The year lists follow the weather-file kind and year_ranges.json, with the
same lists and requests under each backend's event rules (whether a
DataStore change that keeps the chosen item where it was fires, and whether
picking the chosen item again does)."""

import Eto.Forms as forms
from testing import CommandTestCase

from command_support import (CITY, KIND, START, END, TYPE, CITIES, TMY_YEARS,
                             user)


def years(first, last):
    return [u"%d" % y for y in range(first, last + 1)]


class YearListChecks(object):
    """The checks, run under each backend by the classes below."""

    backend = None

    def setUp(self):
        super(YearListChecks, self).setUp()
        self.service.set_cities(CITIES)
        self.addCleanup(forms.restore_switches,
                        forms.use_backend(self.backend))

    def walk(self, steps):
        """Runs the dialog through steps of (label, item to pick) or a
        callable(screen); after each step records (start items, end items,
        chosen start, chosen end). Returns the records and the result."""
        seen = []

        def act(screen):
            for step in steps:
                if callable(step):
                    step(screen)
                else:
                    screen.pick(*step)
                seen.append((screen.choices(START), screen.choices(END),
                             screen.chosen(START), screen.chosen(END)))

        result = self.run_command(act)
        self.assertIsNone(result.error)
        return seen, result

    def test_lists_for_each_kind(self):
        # (steps, start items, end items, chosen start, chosen end) after the
        # last step.
        cases = [
            ([(KIND, u"TMY")], TMY_YEARS, TMY_YEARS, None, None),
            ([(KIND, u"FTMY")], [u"2050"], [u"2070"], None, None),
            ([(KIND, u"AMY")], TMY_YEARS, [], None, None),
            ([(KIND, u"AMY"), (START, u"2023")],
             TMY_YEARS, [u"2023"], u"2023", None),
            ([(KIND, u"AMY"), (START, u"1990"), (START, u"2001")],
             TMY_YEARS, [u"2001"], u"2001", None),
            # back to TMY: the full end list again, the start year kept
            ([(KIND, u"AMY"), (START, u"2000"), (KIND, u"TMY")],
             TMY_YEARS, TMY_YEARS, u"2000", None),
            # a start year chosen under TMY stays, and AMY follows it
            ([(KIND, u"TMY"), (START, u"1990"), (KIND, u"AMY")],
             TMY_YEARS, [u"1990"], u"1990", None),
            # FTMY's start year is not among AMY's: nothing chosen, no end
            ([(KIND, u"FTMY"), (START, u"2050"), (KIND, u"AMY")],
             TMY_YEARS, [], None, None),
            ([(KIND, u"TMY"), (END, u"2000"), (KIND, u"FTMY")],
             [u"2050"], [u"2070"], None, None),
            # the chosen item picked again
            ([(KIND, u"AMY"), (START, u"2000"), (START, u"2000")],
             TMY_YEARS, [u"2000"], u"2000", None),
            ([(KIND, u"AMY"), (START, u"2000"), (END, u"2000"),
              (START, u"2000"), (KIND, u"AMY")],
             TMY_YEARS, [u"2000"], u"2000", u"2000"),
            ([(KIND, u"TMY"), (START, u"1990"), (END, u"2000"),
              (KIND, u"TMY")], TMY_YEARS, TMY_YEARS, u"1990", u"2000"),
            ([(KIND, u"FTMY"), (START, u"2050"), (END, u"2070"),
              (KIND, u"FTMY")], [u"2050"], [u"2070"], u"2050", u"2070"),
        ]
        for steps, start, end, chosen_start, chosen_end in cases:
            seen, _ = self.walk(steps)
            self.assertEqual(seen[-1], (start, end, chosen_start, chosen_end),
                             steps)

    def test_amy_request_carries_the_start_year_twice(self):
        act = user(u"Abcville", u"AMY", 2023, 2023, u"CSV")
        result = self.run_command(act)
        self.assertIsNone(result.error)
        self.assertEqual(self.service.requests(), [
            "/server/cities", "/server/abc/amy/2023/2023/csv"])

    def test_years_are_sent_as_chosen(self):
        result = self.run_command(user(u"Abcville", u"TMY", 2023, 1979,
                                       u"EPW"))
        self.assertIsNone(result.error)
        self.assertEqual(self.service.requests(), [
            "/server/cities", "/server/abc/tmy/2023/1979/epw"])

    def test_kind_without_year_range_leaves_the_lists(self):
        self.write_table("weather_files.json",
                         '{"TMY": "tmy", "AMY": "amy", "FTMY": "ftmy", '
                         '"XMY": "xmy"}')
        for first, kept in ((u"TMY", (TMY_YEARS, TMY_YEARS)),
                            (u"FTMY", ([u"2050"], [u"2070"])),
                            (None, ([], []))):
            steps = ([(KIND, first), (START, kept[0][-1])] if first else [])
            seen, _ = self.walk(steps + [(KIND, u"XMY")])
            self.assertEqual(seen[-1][:3],
                             kept + ((kept[0][-1] if first else None),),
                             first)

    def test_year_ranges_are_read_at_each_change_of_kind(self):
        def edit(screen):
            self.write_table("year_ranges.json",
                             '{"TMY": [2000, 2002], "AMY": [2010, 2011], '
                             '"FTMY": [2080, 2081]}')

        seen, _ = self.walk([(KIND, u"TMY"), edit, (KIND, u"FTMY"),
                             (KIND, u"TMY"), (KIND, u"AMY")])
        self.assertEqual(seen[0][:2], (TMY_YEARS, TMY_YEARS))
        # nothing changes until the kind changes
        self.assertEqual(seen[1][:2], (TMY_YEARS, TMY_YEARS))
        self.assertEqual(seen[2][:2], ([u"2080"], [u"2081"]))
        self.assertEqual(seen[3][:2], (years(2000, 2002), years(2000, 2002)))
        self.assertEqual(seen[4][:2], (years(2010, 2011), []))

    def test_kind_added_with_its_range_is_offered_and_requested(self):
        self.write_table("weather_files.json",
                         '{"TMY": "tmy", "XMY": "xmy"}')
        self.write_table("year_ranges.json",
                         '{"TMY": [1979, 2023], "XMY": [1990, 1991]}')
        seen, result = self.walk([(CITY, u"Abcville"), (KIND, u"XMY"),
                                  (START, u"1991"), (END, u"1990"),
                                  (TYPE, u"JSON"),
                                  lambda screen: screen.press(u"OK")])
        self.assertEqual(seen[1][:2], (years(1990, 1991), years(1990, 1991)))
        # the request is sent; the service does not know the kind
        self.assertEqual(self.service.requests(), [
            "/server/cities", "/server/abc/xmy/1991/1990/json"])
        self.assertEqual(len(result.printed), 1)
        self.assertTrue(result.printed[0].endswith(u"HTTP Error: 404"),
                        result.printed)


for _backend in sorted(forms.BACKENDS):
    _name = "YearListTest_" + "".join(c if c.isalnum() else "_"
                                      for c in _backend)
    globals()[_name] = type(_name, (YearListChecks, CommandTestCase), {
        "backend": _backend,
        "__doc__": "The year lists under the %s backend." % _backend})
