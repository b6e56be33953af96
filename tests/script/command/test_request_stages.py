"""Every stage of a request, from connecting to the parsed city list,
under the person's stop and the command's own deadline: the host's loop
turns throughout, whatever the system's clock does, and what cannot be
finished leaves nothing behind."""

import os
import shutil
import time

import Rhino.UI

from testing import CommandTestCase

import facts
from command_support import CITIES, ROAD, ROAD_FILE, road, read_bytes

SIZE = 2 * 1024 * 1024
CITY_LIST_STOPPED = (u"The city list was not fetched: Escape was pressed. "
                     u"The command ended.")
# The service sends the file slowly (about 160 KiB a second).
PACED = ("slow_body", {"chunk": 16 * 1024, "delay": 0.1})


class StageTestCase(CommandTestCase):

    def setUp(self):
        super(StageTestCase, self).setUp()
        self.folder = facts.default_folder(self.home)
        self.path = os.path.join(self.folder, ROAD_FILE)
        self.serve()

    def serve(self, fault=None, target="file", cities=CITIES):
        self.service.reset()
        self.service.set_cities(cities)
        self.service.set_file_size(SIZE)
        if fault is not None:
            kind, params = fault
            self.service.fault(kind, target=target, **params)

    def assert_error(self, result, kind, words, case):
        self.assertEqual(type(result.error).__name__, kind,
                         (case, result.traceback))
        message = u"%s" % (result.error,)
        for word in words:
            self.assertIn(word, message, (case, message))
        self.assertNotIn(u"\n", message, case)


class DeadlineTest(StageTestCase):

    def test_a_silent_service_ends_at_the_deadline(self):
        for target, path, fault, words in (
                ("cities", "/server/cities",
                 ("stall_headers", {"seconds": 60}),
                 [u"did not answer within 2 seconds"]),
                ("file", ROAD, ("stall_headers", {"seconds": 60}),
                 [u"did not answer within 2 seconds"]),
                ("file", ROAD, ("stall_body", {"after": 64 * 1024,
                                               "seconds": 60}),
                 [u"sent nothing for 2 seconds"])):
            case = (target, fault[0])
            self.serve(fault, target=target)
            result = self.run_command(road(),
                                      constants={"REQUEST_TIMEOUT": 2})
            self.assert_error(result, "RequestTimeoutError",
                              [self.service.url(path)] + words, case)
            self.assertEqual(result.printed, [], case)
            self.assertFalse(os.path.exists(self.folder)
                             and os.listdir(self.folder), case)
            self.assertEqual(result.status_bar_problems, [], case)
        # the twin: a stall shorter than the deadline
        self.serve(("stall_body", {"after": 64 * 1024, "seconds": 1}))
        result = self.run_command(road(), constants={"REQUEST_TIMEOUT": 3})
        self.assertIsNone(result.error, result.traceback)
        self.assertEqual(read_bytes(self.path), self.service.file_body(ROAD))


class SteppedClock(object):
    """The wall clock, set `step` seconds off once `after` seconds have
    passed since it was armed (by the person pressing OK)."""

    def __init__(self, step, after):
        self.step, self.after, self.armed = step, after, None

    def arm(self):
        self.armed = time.time()

    def __call__(self):
        now = time.time()
        if self.armed is not None and now - self.armed >= self.after:
            return now + self.step
        return now


class ClockTest(StageTestCase):

    def test_a_clock_set_back_or_forward_neither_stops_nor_floods(self):
        # Set 0.5 s into a download that stalls for 2 s: an hour back
        # would stop the turns of a loop that waits for the clock to catch
        # up; two hours forward would end the request at once, or turn the
        # loop at every look, in one that believed it.
        for step in (-3600, 7200):
            self.serve(("stall_body", {"after": 64 * 1024, "seconds": 2}))
            clock = SteppedClock(step, after=0.5)

            def act(screen):
                clock.arm()
                road()(screen)
            result = self.run_command(act, constants={"WALL_CLOCK": clock})
            self.assertIsNone(result.error, (step, result.traceback))
            self.assertEqual(read_bytes(self.path),
                             self.service.file_body(ROAD), step)
            # turns in the stall after the step: about 30 at one every
            # 40 ms; a loop flooded by a leap would turn some 250 times
            turns = [t for t in result.wait_times
                     if clock.armed + 0.6 <= t <= clock.armed + 1.9]
            self.assertTrue(10 <= len(turns) <= 100, (step, len(turns)))


class CityListParseTest(StageTestCase):
    """The city list is parsed, checked and sorted off the interface
    thread: the host's loop turns meanwhile, and Escape stops the
    command."""

    CITY_COUNT = 200000

    def many_cities(self):
        return [[u"c%d" % i, u"City %06d" % ((i * 7919) % self.CITY_COUNT)]
                for i in range(self.CITY_COUNT)]

    def test_escape_during_the_parse_stops_the_command(self):
        self.serve(cities=self.many_cities())
        bar = Rhino.UI.STATUS_BAR

        def whole_list_arrived():
            return bar.shown and bar.upper and bar.position == bar.upper
        result = self.run_command(
            road(), before=lambda loop: loop.schedule(
                loop.press_escape, when=whole_list_arrived))
        self.assertIsNone(result.error, result.traceback)
        self.assertEqual(result.printed, [CITY_LIST_STOPPED])
        self.assertIsNone(result.dialog)
        self.assertEqual(result.escape_handlers, 0)
        self.assertEqual(result.loop_pending, 0)
        self.assertEqual(result.status_bar_problems, [])
        # the twin, not stopped: the dialog offers every city
        offered = []

        def look(screen):
            offered.append(len(screen.choices(facts.CITY)))
        result = self.run_command(look)
        self.assertIsNone(result.error, result.traceback)
        self.assertEqual(offered, [self.CITY_COUNT])


class FolderGoneTest(StageTestCase):

    def test_a_folder_removed_during_the_download_is_named(self):
        for removed in (True, False):
            self.serve(PACED)

            def act(screen):
                if removed:
                    screen.during(lambda s: shutil.rmtree(self.folder),
                                  after_seconds=0.5)
                road()(screen)
            result = self.run_command(act,
                                      constants={"REQUEST_TIMEOUT": 20})
            if removed:
                self.assert_error(result, "DownloadFolderGoneError",
                                  [self.folder, ROAD_FILE, u"no longer"],
                                  removed)
                self.assertEqual(result.printed, [])
                self.assertFalse(os.path.exists(self.folder))
            else:
                self.assertIsNone(result.error, result.traceback)
                self.assertEqual(os.listdir(self.folder), [ROAD_FILE])
            self.assertEqual(result.loop_errors, [], removed)
