"""Long requests the host's way: the meter on the host's status bar, the
host's messages handled while data flows or the service stalls, and
Cancel, Escape or closing the window stopping the download."""

import json
import os
import re
import time

from testing import CommandTestCase

import facts
from command_support import (CITIES, ROAD, ROAD_FILE, road, read_bytes,
                             write_bytes, default_folder, patched, serve_files)

SIZE = 2 * 1024 * 1024
EARLIER = b"earlier file"
STOPPED = u"The download of %s was stopped; nothing was saved." % ROAD_FILE
CITY_LIST_STOPPED = (u"The city list was not fetched: Escape was pressed. "
                     u"The command ended.")
# The service sends the file slowly (about 160 KiB a second), or stalls
# after its first 64 KiB, long enough for a person to stop it.
PACED = ("slow_body", {"chunk": 16 * 1024, "delay": 0.1})
STALLED = ("stall_body", {"after": 64 * 1024, "seconds": 60})


# A chunked file of unknown length sent at 1 KB/s (256 bytes every quarter
# of a second), and the same file stalled for 2.5 s after its first KB.
SLOW_SIZE = 4000
SLOW = ("slow_body", {"chunk": 256, "delay": 0.25, "chunked": True})
STALLED_SLOWLY = ("stall_body", {"after": 1024, "seconds": 2.5,
                                 "chunked": True})


def meters(course, call_of=lambda item: item):
    """The course of the status bar split into meters: each a list of the
    calls from a show that follows a hide (or the start) to its hide.
    `call_of(item)` is the call of an item of the course."""
    found = []
    for item in course:
        call = call_of(item)
        if call[0] == "show" and (not found
                                  or call_of(found[-1][-1])[0] == "hide"):
            found.append([])
        if found:
            found[-1].append(item)
    return found


def counted(label):
    """The bytes a meter's label says have come ("... (1,024 bytes so
    far)")."""
    match = re.search(u"\\(([0-9,]+) bytes? so far\\)$", label)
    return int(match.group(1).replace(u",", u"")) if match else None


class LongDownloadTestCase(CommandTestCase):

    def setUp(self):
        super(LongDownloadTestCase, self).setUp()
        self.service.set_cities(CITIES)
        self.service.set_file_size(SIZE)
        self.body = self.service.file_body(ROAD)
        self.folder = default_folder(self.home)
        self.path = os.path.join(self.folder, ROAD_FILE)

    def serve(self, fault=None, target="file"):
        serve_files(self.service, SIZE, fault, target)

    def answer_end(self, path):
        """How the service's last answer for `path` ended, once it has."""
        for _ in range(100):
            ends = [answer["end"] for answer in self.service.answers()
                    if answer["path"] == path]
            if ends and ends[-1] is not None:
                return ends[-1]
            time.sleep(0.05)
        return None

    def assert_meters_hidden(self, result, case):
        self.assertEqual(result.status_bar_problems, [], case)
        for meter in meters(result.status_bar_course):
            self.assertEqual(meter[-1], ("hide",), case)


class MeterTest(LongDownloadTestCase):

    def test_meter_follows_a_file_with_a_length(self):
        # paced, so that the meter has turns to move in on an engine that
        # copies the whole file within a few of them
        self.serve(("slow_body", {"chunk": 64 * 1024, "delay": 0.05}))
        result = self.run_command(road())
        self.assertIsNone(result.error)
        self.assert_meters_hidden(result, u"length")
        city_list, weather_file = meters(result.status_bar_course)
        self.assertEqual(city_list[0][:4], ("show", 0, len(
            self.service_city_list()), u"Fetching the city list"))
        self.assertEqual(weather_file[0],
                         ("show", 0, SIZE, u"Downloading " + ROAD_FILE,
                          True, True))
        positions = [call[1] for call in weather_file if call[0] == "update"]
        self.assertTrue(len(positions) > 2, positions)
        self.assertEqual(positions, sorted(positions))
        self.assertEqual(positions[-1], SIZE)

    def service_city_list(self):
        return json.dumps({"ids": CITIES},
                          ensure_ascii=False).encode("utf-8")

    def test_meter_moves_and_counts_without_a_length(self):
        self.serve(("chunked", {}))
        result = self.run_command(road())
        self.assertIsNone(result.error)
        self.assert_meters_hidden(result, u"chunked")
        weather_file = meters(result.status_bar_course)[-1]
        labels = [call[3] for call in weather_file if call[0] == "show"]
        self.assertEqual(labels[0], u"Downloading " + ROAD_FILE)
        counts = [counted(label) for label in labels[1:]]
        self.assertTrue(counts, labels)
        self.assertEqual(counts, sorted(set(counts)), labels)
        self.assertTrue(0 < counts[-1] <= SIZE, labels)
        self.assertTrue(any(call[0] == "update" for call in weather_file))

    def meter_changes(self, result):
        """The weather file's meter: the times of its show, of each change
        of its label and of its position, and of its hide."""
        timed = meters(list(zip(result.status_bar_course,
                                result.status_bar_times)),
                       call_of=lambda item: item[0])[-1]
        shown, hidden = timed[0][1], timed[-1][1]
        labels, positions = [], []
        label, position = None, None
        for call, at in timed:
            if call[0] == "show":
                if label is not None and call[3] != label:
                    labels.append(at)
                label, now = call[3], call[1]
            elif call[0] == "update":
                now = call[1]
            else:
                continue
            if position is not None and now != position:
                positions.append(at)
            position = now
        return shown, labels, positions, hidden

    def test_meter_moves_every_second_on_a_slow_line(self):
        # A file of unknown length at 1 KB/s, some 4 s long: the label and
        # the position change at least once a second while bytes come.
        serve_files(self.service, SLOW_SIZE, SLOW)
        result = self.run_command(road())
        self.assertIsNone(result.error, result.traceback)
        self.assertEqual(read_bytes(self.path),
                         self.service.file_body(ROAD))
        self.assert_meters_hidden(result, u"slow")
        shown, labels, positions, hidden = self.meter_changes(result)
        for what, changes in ((u"label", labels), (u"position", positions)):
            moments = [shown] + changes + [hidden]
            gaps = [later - earlier for earlier, later
                    in zip(moments, moments[1:])]
            self.assertTrue(max(gaps) <= 1.0, (what, gaps))
            self.assertTrue(len(changes) >= 3, (what, gaps))
        # the twin: while nothing comes, neither moves
        serve_files(self.service, SLOW_SIZE, STALLED_SLOWLY)
        result = self.run_command(road())
        self.assertIsNone(result.error, result.traceback)
        shown, labels, positions, hidden = self.meter_changes(result)
        for what, changes in ((u"label", labels), (u"position", positions)):
            moments = [shown] + changes + [hidden]
            gaps = [later - earlier for earlier, later
                    in zip(moments, moments[1:])]
            self.assertTrue(max(gaps) >= 2.0, (what, gaps))

    def test_meter_is_hidden_on_every_ending(self):
        def rename_fails(source, target):
            raise OSError(13, "Permission denied", target)

        endings = [
            (u"404", ("status", {"code": 404}), None),
            (u"refused answer", ("raw", {
                "head": u"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                        u"Content-Length: %d\r\n\r\n" % SIZE}), None),
            (u"dropped", ("drop_body", {"after": 100000}), None),
            (u"check fails", None, rename_fails),
        ]
        for case, fault, rename in endings:
            self.serve(fault)
            if rename is None:
                result = self.run_command(road())
            else:
                with patched(os, "rename", rename):
                    result = self.run_command(road())
            self.assert_meters_hidden(result, case)
        # stopped by a person
        self.serve(PACED)

        def stopping(screen):
            screen.during(lambda s: s.press(facts.CANCEL), after_seconds=1.0)
            road()(screen)
        result = self.run_command(stopping)
        self.assertEqual(result.printed, [STOPPED])
        self.assert_meters_hidden(result, u"stopped")


# How a person stops a download, and whether the dialog closes then.
STOPS = [
    (u"Cancel", lambda screen: screen.press(facts.CANCEL), False),
    (u"Escape", lambda screen: screen.key("Escape"), False),
    (u"closing the window", lambda screen: screen.close_window(), True),
]


class StopTest(LongDownloadTestCase):

    def run_stopped(self, stop, fault, earlier):
        self.serve(fault)
        if os.path.exists(self.path):
            os.remove(self.path)
        if earlier is not None:
            write_bytes(self.path, earlier)

        def act(screen):
            act.scheduled = screen.during(stop, after_seconds=1.0)
            road()(screen)
            act.screen = screen
            act.usable = [screen.usable(control) for _, control
                          in screen.rows() if control is not None]
        result = self.run_command(act, constants={"REQUEST_TIMEOUT": 20})
        return result, act

    def test_a_person_stops_the_download(self):
        for how, stop, closes in STOPS:
            for fault in (PACED, STALLED):
                for earlier in (None, EARLIER):
                    case = (how, fault[0], earlier)
                    result, act = self.run_stopped(stop, fault, earlier)
                    self.assertIsNone(result.error, (case, result.traceback))
                    self.assertTrue(act.scheduled.ran, case)
                    self.assertEqual(result.printed, [STOPPED], case)
                    self.assertEqual(act.screen.closed, closes, case)
                    if not closes:
                        # ready for OK or Cancel, the choices as they were
                        self.assertTrue(all(act.usable), case)
                        self.assertEqual(act.screen.chosen(facts.CITY),
                                         u"Abcville", case)
                    expected = [] if earlier is None else [ROAD_FILE]
                    self.assertEqual(os.listdir(self.folder), expected, case)
                    if earlier is not None:
                        self.assertEqual(read_bytes(self.path), earlier, case)
                    self.assertEqual(self.answer_end(ROAD), u"client closed",
                                     case)
                    self.assertEqual(result.loop_errors, [], case)
                    self.assertEqual(result.status_bar_problems, [], case)

    def test_the_twin_not_stopped_saves_the_whole_file(self):
        for fault in (PACED, (STALLED[0], dict(STALLED[1], seconds=2))):
            self.serve(fault)
            write_bytes(self.path, EARLIER)
            result = self.run_command(road(),
                                      constants={"REQUEST_TIMEOUT": 20})
            self.assertIsNone(result.error, fault)
            self.assertEqual(result.printed, [u"Full Path: " + self.path])
            self.assertEqual(read_bytes(self.path), self.body)
            self.assertEqual(self.answer_end(ROAD), u"complete", fault)

    def test_ok_and_the_choices_do_nothing_during_a_download(self):
        self.serve(PACED)
        tries = []

        def try_again(screen):
            tries.append((screen.press(facts.OK), screen.key("Enter"),
                          screen.pick(facts.CITY, u"Boston"),
                          screen.type(facts.PATH, u"/tmp")))

        def act(screen):
            screen.during(try_again, after_seconds=1.0)
            road()(screen)
        result = self.run_command(act, constants={"REQUEST_TIMEOUT": 20})
        self.assertIsNone(result.error)
        self.assertEqual(tries, [(False, False, False, False)])
        self.assertEqual(self.service.requests(), ["/server/cities", ROAD])
        self.assertEqual(read_bytes(self.path), self.body)
        # the twin: once the download has ended, the choices work again
        self.serve()
        after = []

        def act_after(screen):
            road()(screen)
            after.append(screen.usable(screen.dialog.ok_button))
        self.run_command(act_after)
        self.assertEqual(after, [True])


class HostAliveTest(LongDownloadTestCase):

    def test_messages_are_handled_during_a_stall(self):
        self.serve((STALLED[0], dict(STALLED[1], seconds=3)))
        result = self.run_command(road(), constants={"REQUEST_TIMEOUT": 20})
        self.assertIsNone(result.error)
        self.assertEqual(read_bytes(self.path), self.body)
        # about 60 turns in the three seconds of the stall; every turn on
        # the interface thread
        self.assertTrue(len(result.wait_times) >= 20, len(result.wait_times))
        self.assertEqual(result.loop_errors, [])

    def test_escape_in_the_host_stops_the_city_list(self):
        self.serve(("stall_headers", {"seconds": 60}), target="cities")
        # once the request has reached the service: a stop before that
        # (a slow first handshake) sends nothing at all
        result = self.run_command(
            road(), before=lambda loop: loop.schedule(
                loop.press_escape, after_seconds=0.5,
                when=lambda: self.service.requests() == ["/server/cities"]),
            constants={"REQUEST_TIMEOUT": 20})
        self.assertIsNone(result.error, result.traceback)
        self.assertEqual(result.printed, [CITY_LIST_STOPPED])
        self.assertIsNone(result.dialog)
        self.assertEqual(result.escape_handlers, 0)
        self.assertEqual(self.answer_end("/server/cities"), u"client closed")
        self.assert_meters_hidden(result, u"city list")
        # the twin: not stopped, the dialog is built, nothing left attached
        self.serve(("stall_headers", {"seconds": 1}), target="cities")
        result = self.run_command(road(), constants={"REQUEST_TIMEOUT": 20})
        self.assertIsNone(result.error)
        self.assertIsNotNone(result.dialog)
        self.assertEqual(result.escape_handlers, 0)
        self.assertEqual(read_bytes(self.path), self.body)
