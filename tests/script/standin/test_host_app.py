"""The host's own members the command uses while it downloads: the status
bar's progress meter (Rhino.UI.StatusBar) with its record, and the
application's Wait() and EscapeKeyPressed (Rhino.RhinoApp) with the message
loop a test drives."""

import threading
import unittest

import Rhino
import Rhino.UI
from Rhino import RhinoApp
from Rhino.UI import StatusBar
from dotnet_events import EventArgs

LOOP = Rhino.MESSAGE_LOOP
BAR = Rhino.UI.STATUS_BAR


def on_another_thread(function):
    """Runs `function` on a thread of its own and waits for it; returns what
    it returned."""
    out = []
    worker = threading.Thread(target=lambda: out.append(function()))
    worker.start()
    worker.join()
    return out[0]


class StatusBarTest(unittest.TestCase):

    def setUp(self):
        BAR.reset()
        LOOP.reset()
        self.addCleanup(BAR.reset)
        self.addCleanup(LOOP.reset)

    def test_show_update_hide(self):
        self.assertEqual(StatusBar.ShowProgressMeter(0, 1000, u"Down", True,
                                                     False), 1)
        self.assertEqual((BAR.shown, BAR.position, BAR.label),
                         (True, 0, u"Down"))
        # absolute sets, relative adds; each returns the position before
        self.assertEqual(StatusBar.UpdateProgressMeter(400, True), 0)
        self.assertEqual(StatusBar.UpdateProgressMeter(100, False), 400)
        self.assertEqual(StatusBar.UpdateProgressMeter(1000, True), 500)
        self.assertEqual(BAR.problems(), ["still shown: 0..1000 %r at 1000"
                                          % u"Down"])
        StatusBar.HideProgressMeter()
        self.assertFalse(BAR.shown)
        self.assertEqual(BAR.problems(), [])
        self.assertEqual(BAR.course, [
            ("show", 0, 1000, u"Down", True, False), ("update", 400, True),
            ("update", 100, False), ("update", 1000, True), ("hide",)])
        # a byte-string label reads as the host reads it; shown anew
        self.assertEqual(StatusBar.ShowProgressMeter(5, 6, "x", False, True),
                         1)
        self.assertEqual((BAR.position, BAR.label), (5, u"x"))
        StatusBar.HideProgressMeter()
        StatusBar.HideProgressMeter()  # harmless
        self.assertEqual(BAR.problems(), [])
        BAR.reset()
        self.assertEqual((BAR.course, BAR.shown), ([], False))

    def test_misuses_are_listed(self):
        # (what, calls, a text each problem must hold)
        show = lambda lo, hi: StatusBar.ShowProgressMeter(lo, hi, u"L",
                                                          False, False)
        update = StatusBar.UpdateProgressMeter
        cases = [
            ("limits reversed", [lambda: show(10, 10)], ["refused"]),
            ("update while hidden", [lambda: update(3, True)],
             ["while no meter is shown"]),
            ("past the upper limit", [lambda: show(0, 10),
                                      lambda: update(11, True),
                                      StatusBar.HideProgressMeter],
             ["outside the limits"]),
            ("relative below the lower", [lambda: show(5, 10),
                                          lambda: update(-1, False),
                                          StatusBar.HideProgressMeter],
             ["outside the limits"]),
            ("left shown", [lambda: show(0, 10)], ["still shown"]),
            ("updated by a worker thread",
             [lambda: show(0, 10),
              lambda: on_another_thread(lambda: update(1, True)),
              StatusBar.HideProgressMeter],
             ["not the interface thread"]),
        ]
        for what, calls, wanted in cases:
            BAR.reset()
            for call in calls:
                call()
            problems = BAR.problems()
            self.assertEqual(len(problems), len(wanted), (what, problems))
            for problem, text in zip(problems, wanted):
                self.assertIn(text, problem, what)
        # the twin of each: within limits, hidden at the end, on this thread
        BAR.reset()
        show(5, 10)
        update(10, True)
        update(-5, False)
        StatusBar.HideProgressMeter()
        self.assertEqual(BAR.problems(), [])
        self.assertEqual(show(10, 10), 0)
        self.assertFalse(BAR.shown)

    def test_parameters_convert_as_the_engine_does(self):
        # (position given, error): Int32 only; bool, float, text refused
        for value, error in ((1.0, TypeError), (True, TypeError),
                             ("3", TypeError), (None, TypeError),
                             (2 ** 31, OverflowError),
                             (-2 ** 31 - 1, OverflowError)):
            self.assertRaises(error, StatusBar.ShowProgressMeter, value, 10,
                              u"L", False, False)
            self.assertRaises(error, StatusBar.ShowProgressMeter, -5, value,
                              u"L", False, False)
            self.assertRaises(error, StatusBar.UpdateProgressMeter, value,
                              True)
        for flag in (1, None, "yes"):
            self.assertRaises(TypeError, StatusBar.ShowProgressMeter, 0, 1,
                              u"L", flag, False)
            self.assertRaises(TypeError, StatusBar.UpdateProgressMeter, 0,
                              flag)
        self.assertRaises(TypeError, StatusBar.ShowProgressMeter, 0, 1, 5,
                          False, False)
        self.assertEqual(BAR.course, [])  # nothing refused was done
        # the whole range, longs among them, is taken
        self.assertEqual(StatusBar.ShowProgressMeter(
            -2 ** 31, 2 ** 31 - 1, u"L", False, False), 1)
        self.assertEqual(StatusBar.UpdateProgressMeter(2 ** 31 - 1, True),
                         -2 ** 31)
        self.assertEqual(StatusBar.UpdateProgressMeter(long(7), True),
                         2 ** 31 - 1)
        StatusBar.HideProgressMeter()
        self.assertEqual(BAR.problems(), [])


class MessageLoopTest(unittest.TestCase):

    def setUp(self):
        LOOP.reset()
        self.addCleanup(LOOP.reset)

    def test_wait_runs_what_is_due_in_order_once(self):
        ran = []
        first = LOOP.schedule(lambda: ran.append("first") or 1,
                              after_waits=2)
        LOOP.schedule(lambda: ran.append("second"))  # held back by first
        LOOP.schedule(lambda: ran.append("third"), when=lambda: len(ran) > 5)
        RhinoApp.Wait()
        self.assertEqual(ran, [])
        Rhino.RhinoApp.Wait()
        self.assertEqual(ran, ["first", "second"])
        self.assertEqual((first.ran, first.result), (True, 1))
        for _ in range(3):
            RhinoApp.Wait()
        self.assertEqual(ran, ["first", "second"])
        self.assertEqual(LOOP.pending(), 1)
        ran.extend("xyzw")
        RhinoApp.Wait()
        self.assertEqual(ran[-1], "third")
        self.assertEqual(LOOP.pending(), 0)
        self.assertEqual(len(LOOP.wait_times), 6)
        self.assertEqual(LOOP.wait_times, sorted(LOOP.wait_times))
        self.assertEqual(LOOP.errors, [])

    def test_after_seconds_counts_from_scheduling(self):
        ran = []
        LOOP.schedule(lambda: ran.append("late"), after_seconds=3600)
        RhinoApp.Wait()
        self.assertEqual((ran, LOOP.pending()), ([], 1))
        LOOP.reset()
        LOOP.schedule(lambda: ran.append("now"), after_seconds=0)
        RhinoApp.Wait()
        self.assertEqual((ran, LOOP.pending()), (["now"], 0))

    def test_an_action_that_waits_runs_the_next_ones(self):
        # pressing OK starts a download that calls Wait() itself
        ran = []
        LOOP.schedule(lambda: (ran.append("ok"), RhinoApp.Wait(),
                               ran.append("ok done")))
        LOOP.schedule(lambda: ran.append("cancel"))
        RhinoApp.Wait()
        self.assertEqual(ran, ["ok", "cancel", "ok done"])

    def test_errors_are_kept_not_raised(self):
        def boom():
            raise IOError("scripted action failed")

        LOOP.schedule(boom)
        later = LOOP.schedule(lambda: "after")
        dropped = LOOP.schedule(lambda: "never", when=lambda: 1 / 0)
        RhinoApp.Wait()
        self.assertEqual([type(e) for e in LOOP.errors],
                         [IOError, ZeroDivisionError])
        self.assertIn("scripted action failed", LOOP.error_traces[0])
        self.assertEqual((later.ran, later.result), (True, "after"))
        self.assertEqual((dropped.ran, LOOP.pending()), (False, 0))
        self.assertIsInstance(dropped.error, ZeroDivisionError)

    def test_wait_by_another_thread_is_a_misuse(self):
        ran = []
        LOOP.schedule(lambda: ran.append("ran"))
        on_another_thread(RhinoApp.Wait)
        self.assertEqual((ran, LOOP.wait_times), ([], []))
        self.assertEqual(len(LOOP.errors), 1)
        self.assertIsInstance(LOOP.errors[0], Rhino.LoopMisuse)
        # the twin: the interface thread's Wait() does the work
        RhinoApp.Wait()
        self.assertEqual((ran, len(LOOP.errors)), (["ran"], 1))
        # a thread marked as the interface thread may wait
        on_another_thread(lambda: (LOOP.mark_interface_thread(),
                                   RhinoApp.Wait()))
        self.assertEqual((len(LOOP.wait_times), len(LOOP.errors)), (2, 1))

    def test_bad_schedules_are_refused(self):
        for args, kwargs in [(("not callable",), {}),
                             ((len,), {"after_waits": -1}),
                             ((len,), {"after_seconds": "1"}),
                             ((len,), {"after_waits": True}),
                             ((len,), {"when": 3})]:
            self.assertRaises((TypeError, ValueError), LOOP.schedule, *args,
                              **kwargs)
        self.assertEqual(LOOP.pending(), 0)


class EscapeKeyTest(unittest.TestCase):

    def setUp(self):
        LOOP.reset()
        self.addCleanup(LOOP.reset)

    def test_escape_reaches_the_handlers_attached_then(self):
        seen = []
        handler = lambda sender, args: seen.append((sender, args))
        self.assertEqual(LOOP.press_escape(), 0)
        RhinoApp.EscapeKeyPressed += handler
        self.assertEqual(LOOP.escape_handlers(), 1)
        self.assertEqual(LOOP.press_escape(), 1)
        self.assertEqual(len(seen), 1)
        self.assertIsInstance(seen[0][1], EventArgs)
        RhinoApp.EscapeKeyPressed -= handler
        self.assertEqual((LOOP.escape_handlers(), LOOP.press_escape()),
                         (0, 0))
        self.assertEqual(len(seen), 1)

    def test_escape_scheduled_in_a_wait(self):
        seen = []
        Rhino.RhinoApp.EscapeKeyPressed += lambda s, a: seen.append(
            len(LOOP.wait_times))
        LOOP.schedule(LOOP.press_escape, after_waits=3)
        for _ in range(4):
            RhinoApp.Wait()
        self.assertEqual(seen, [3])
        LOOP.reset()  # the host starting afresh detaches them
        self.assertEqual(LOOP.escape_handlers(), 0)

    def test_static_members_are_fixed(self):
        for name, value in (("EscapeKeyPressed", None), ("Wait", None),
                            ("Waitt", len)):
            self.assertRaises(AttributeError, setattr, RhinoApp, name, value)
        self.assertRaises(AttributeError, getattr, RhinoApp, "EscKeyPressed")
        self.assertRaises(TypeError, RhinoApp)
        self.assertRaises(TypeError, StatusBar)
        self.assertRaises(TypeError, RhinoApp.EscapeKeyPressed, None, None)


if __name__ == "__main__":
    unittest.main()
