"""Every stage of a request, from connecting to the parsed city list,
under the person's stop and the command's own deadline: the host's loop
turns throughout, whatever the system's clock does, and what cannot be
finished leaves nothing behind."""

import os
import shutil
import sys
import threading
import time

import Rhino.UI

import host
from testing import CommandTestCase, restore_env

import facts
from command_support import (CITIES, ROAD, ROAD_FILE, road, read_bytes,
                             serve_files)

SIZE = 2 * 1024 * 1024
CITY_LIST_STOPPED = (u"The city list was not fetched: Escape was pressed. "
                     u"The command ended.")


class StageTestCase(CommandTestCase):

    def setUp(self):
        super(StageTestCase, self).setUp()
        self.folder = facts.default_folder(self.home)
        self.path = os.path.join(self.folder, ROAD_FILE)
        self.serve()

    def serve(self, fault=None, target="file", cities=CITIES):
        serve_files(self.service, SIZE, fault, target, cities)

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


class SteppingClock(object):
    """The wall clock, set `step` seconds further at each of `moments`
    (seconds after it was armed, by the person pressing OK)."""

    def __init__(self, step, moments):
        self.step, self.moments, self.armed = step, moments, None

    def arm(self):
        self.armed = time.time()

    def __call__(self):
        now = time.time()
        if self.armed is None:
            return now
        return now + self.step * len([moment for moment in self.moments
                                      if now - self.armed >= moment])


class FakeSource(object):
    """A clock that never steps, moved by hand."""

    def __init__(self):
        self.seconds = 1000.0

    def __call__(self):
        return self.seconds


# The engine's own clock that never steps, where it has one.
if sys.platform.startswith("java"):
    from java.lang import System as _java_system

    def engine_monotonic():
        return _java_system.nanoTime() / 1e9
elif sys.platform == "cli":
    from System.Diagnostics import Stopwatch as _stopwatch

    def engine_monotonic():
        return _stopwatch.GetTimestamp() / float(_stopwatch.Frequency)
else:
    engine_monotonic = None

# The clocks the command may measure with: the engine's that never steps
# (MONOTONIC_CLOCK as the command finds it) and the wall clock read
# through ElapsedClock, where an engine has no other.
CLOCK_SOURCES = [(u"the engine's monotonic clock", {}),
                 (u"the wall clock, step-limited", {"MONOTONIC_CLOCK": None})]


class ClockTest(StageTestCase):

    def test_a_clock_set_back_or_forward_neither_stops_nor_floods(self):
        # Set 0.5 s into a download that stalls for 2 s: an hour back
        # would stop the turns of a loop that waits for the clock to catch
        # up; two hours forward would end the request at once, or turn the
        # loop at every look, in one that believed it.
        for source, constants in CLOCK_SOURCES:
            for step in (-3600, 7200):
                case = (source, step)
                self.serve(("stall_body", {"after": 64 * 1024,
                                           "seconds": 2}))
                clock = SteppedClock(step, after=0.5)

                def act(screen):
                    clock.arm()
                    road()(screen)
                result = self.run_command(
                    act, constants=dict(constants, WALL_CLOCK=clock))
                self.assertIsNone(result.error, (case, result.traceback))
                self.assertEqual(read_bytes(self.path),
                                 self.service.file_body(ROAD), case)
                # turns in the stall after the step: about 30 at one every
                # 40 ms; a loop flooded by a leap would turn some 250 times
                turns = [t for t in result.wait_times
                         if clock.armed + 0.6 <= t <= clock.armed + 1.9]
                self.assertTrue(10 <= len(turns) <= 100, (case, len(turns)))

    def test_steps_of_the_clock_neither_shorten_nor_lengthen_a_deadline(self):
        # The service holds the file's head; the wall clock is set an hour
        # further five times in its first second, forward or back. Each
        # step forward counted as up to a second on the step-limited wall
        # clock, so that five ended a 3 s deadline after about one.
        deadline = 3
        for step in (3600, -3600):
            self.serve(("stall_headers", {"seconds": 60}))
            clock = SteppingClock(step, (0.2, 0.4, 0.6, 0.8, 1.0))

            def act(screen):
                clock.arm()
                road()(screen)
            result = self.run_command(act, constants={
                "WALL_CLOCK": clock, "REQUEST_TIMEOUT": deadline})
            ended = time.time() - clock.armed
            self.assert_error(result, "RequestTimeoutError",
                              [self.service.url(ROAD), u"did not answer "
                               u"within %d seconds" % deadline], step)
            # at its time, not before; and by the command's own clock, not
            # the engine's socket timeout behind it (twice the deadline),
            # the reading thread given STOP_GRACE to end
            self.assertTrue(deadline <= ended < 2 * deadline, (step, ended))
            self.assertFalse(os.path.exists(self.path), step)

    def test_the_command_measures_on_the_engines_monotonic_clock(self):
        command = host.load_command(self.script_path)
        if engine_monotonic is None:
            self.assertIsNone(command.MONOTONIC_CLOCK)
        else:
            # the same clock as the engine's own, read a moment apart
            self.assertLess(abs(command.MONOTONIC_CLOCK()
                                - engine_monotonic()), 0.5)
        # What its clocks read: the source that never steps, whatever the
        # wall clock does; without one, the wall clock, each step back
        # counted as none and each forward as at most CLOCK_STEP_LIMIT.
        wall = [5000.0]
        command.WALL_CLOCK = lambda: wall[0]
        source = FakeSource()
        limit = command.CLOCK_STEP_LIMIT
        for monotonic, moves, expected in (
                (source, [(0.5, 3600), (0.25, -7200), (0.25, 0)], 1.0),
                (None, [(0.5, 0.5), (0, -3600), (0, 7200), (0.25, 0.25)],
                 0.5 + limit + 0.25)):
            command.MONOTONIC_CLOCK = monotonic
            clock = command.TurnClock()
            for passed, wall_step in moves:
                source.seconds += passed
                wall[0] += wall_step
                clock.now()
            self.assertAlmostEqual(clock.now(), expected, 6)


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
        # the twin, not stopped: the dialog shows, its hint counting every
        # city (the drop-down offers the first of them)
        offered = []

        def look(screen):
            offered.append(screen.notes(facts.CITY))
        result = self.run_command(look)
        self.assertIsNone(result.error, result.traceback)
        self.assertEqual(len(offered), 1)
        self.assertTrue(offered[0][0].startswith(
            u"%s cities;" % u"{:,}".format(self.CITY_COUNT)), offered)


class FolderGoneTest(StageTestCase):

    def test_a_folder_removed_during_the_download_is_named(self):
        for removed in (True, False):
            self.serve(("stall_body", {"after": 64 * 1024, "seconds": 1.5}))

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


STOPPED = u"The download of %s was stopped; nothing was saved." % ROAD_FILE
# A reading thread blocked in a TLS read wakes when its socket is shut
# down on the host's engine; jython's wakes only at the socket's own
# timeout, so that the thread's end can be seen on the host's engine only.
STOPPED_READS_WAKE = sys.platform == "cli"


class HandshakeTest(StageTestCase):
    """The service holds the TLS handshake: a stop closes the connection
    before a byte of the request is sent, and the deadline holds however
    slowly the handshake trickles."""

    def handshake_end(self, index):
        """How the service saw connection `index` end its handshake, once
        it has."""
        for _ in range(200):
            connections = self.service.connections()
            if len(connections) > index and \
                    connections[index]["handshake"] is not None:
                return connections[index]["handshake"]
            time.sleep(0.05)
        return None

    def assert_no_request_thread(self, case):
        if not STOPPED_READS_WAKE:
            return
        time.sleep(1.0)
        alive = [t.getName() for t in threading.enumerate()
                 if t.getName() == "Nimbrel4Rhino request"]
        self.assertEqual(alive, [], case)

    def test_a_stop_during_the_handshake_sends_no_request(self):
        for how, stop in ((u"Cancel", lambda s: s.press(facts.CANCEL)),
                          (u"closing the window",
                           lambda s: s.close_window())):
            self.serve()

            def act(screen):
                # the file's connection alone, not the city list's
                self.service.handshake_fault("stall", seconds=30)
                screen.during(stop, after_seconds=0.5)
                road()(screen)
            result = self.run_command(act)
            self.assertIsNone(result.error, (how, result.traceback))
            self.assertEqual(result.printed, [STOPPED], how)
            self.assertEqual(self.handshake_end(1), u"client closed", how)
            self.assertEqual(self.service.requests(), ["/server/cities"],
                             how)
            self.assertFalse(os.path.exists(self.path), how)
            self.assert_no_request_thread(how)
        # the twin: a short stall, not stopped
        self.serve()

        def wait_it_out(screen):
            self.service.handshake_fault("stall", seconds=1)
            road()(screen)
        result = self.run_command(wait_it_out)
        self.assertIsNone(result.error, result.traceback)
        self.assertEqual(self.service.requests(), ["/server/cities", ROAD])
        self.assertEqual(read_bytes(self.path), self.service.file_body(ROAD))

    def test_escape_during_the_city_lists_handshake_sends_nothing(self):
        self.service.handshake_fault("drip", interval=0.05)
        result = self.run_command(
            road(), before=lambda loop: loop.schedule(loop.press_escape,
                                                      after_seconds=0.5))
        self.assertIsNone(result.error, result.traceback)
        self.assertEqual(result.printed, [CITY_LIST_STOPPED])
        self.assertIsNone(result.dialog)
        self.assertEqual(self.handshake_end(0), u"client closed")
        self.assertEqual(self.service.requests(), [])
        self.assert_no_request_thread(u"Escape")

    def test_a_dripped_handshake_ends_at_the_deadline(self):
        # The server's side of the handshake is about 1.5 KB: a byte every
        # 10 ms takes some 15 s, every read within any socket timeout.
        self.service.handshake_fault("drip", interval=0.01)
        result = self.run_command(road(), constants={"REQUEST_TIMEOUT": 2})
        self.assert_error(result, "RequestTimeoutError",
                          [u"/server/cities",
                           u"did not answer within 2 seconds"], u"drip")
        self.assertEqual(self.service.requests(), [])
        # the twin: a byte a millisecond, within the deadline
        self.serve()
        self.service.handshake_fault("drip", interval=0.001)
        result = self.run_command(road(), constants={"REQUEST_TIMEOUT": 30})
        self.assertIsNone(result.error, result.traceback)
        self.assertEqual(read_bytes(self.path), self.service.file_body(ROAD))


class ProxyTest(StageTestCase):
    """Through the https proxy that the system names: the proxy's answer is
    read by the command, within a head's bounds, its deadline and a stop."""

    def setUp(self):
        super(ProxyTest, self).setUp()
        for name in ("https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"):
            self.addCleanup(restore_env, name, os.environ.get(name))
            os.environ.pop(name, None)
        self.proxy = "127.0.0.1:%d" % self.service.proxy_port
        os.environ["https_proxy"] = "http://" + self.proxy

    def test_an_ordinary_proxy_leads_to_the_service(self):
        result = self.run_command(road())
        self.assertIsNone(result.error, result.traceback)
        self.assertEqual(read_bytes(self.path), self.service.file_body(ROAD))
        self.assertEqual([r["target"] for r in self.service.proxy_requests()],
                         [self.service.host] * 2)

    def test_a_proxy_that_does_not_open_the_way_is_named(self):
        for fault, params, kind, words in (
                ("status", {"code": 407}, "ProxySignInRequiredError",
                 [u"407", u"asks for a sign-in (naming no scheme)",
                  u"http://user:password@" + self.proxy]),
                ("status", {"code": 502}, "ProxyRefusedError",
                 [u"502", u"did not open"]),
                ("endless_headers", {}, "UnusableAnswerError",
                 [u"more than 100 status and header lines"]),
                ("stall", {"seconds": 60}, "RequestTimeoutError",
                 [u"did not answer within 2 seconds"])):
            self.serve()
            self.service.proxy_fault(fault, **params)
            result = self.run_command(road(),
                                      constants={"REQUEST_TIMEOUT": 2})
            named = [self.proxy] if kind != "RequestTimeoutError" else []
            self.assert_error(result, kind, named + words, fault)
            self.assertIsNone(result.dialog, fault)
            self.assertEqual(self.service.requests(), [], fault)
