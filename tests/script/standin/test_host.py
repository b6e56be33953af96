"""The runner reports what a command did (printed lines, the error that ended
it, the dialog it showed, the progress meter's course and the message loop's
record) and loads it as the host does; the test base lays out the plug-in
folder as the installer does."""

import os
import shutil
import subprocess
import sys
import unittest

import Eto.Forms as forms
import facts
import host
from testing import CommandTestCase, INSTALLED_TABLES, scratch_dir

PROBE = r'''
import os, sys
import Eto.Forms as forms
import Rhino

__commandname__ = "Probe"
SERVICE_HOST = "weather.example"
REQUEST_TIMEOUT = 30
LOADED_AS = __name__
MODE = "dialog"


def RunCommand(is_interactive):
    print "host", SERVICE_HOST, REQUEST_TIMEOUT
    print u"unicode S\xe3o"
    print u"Z\xfcrich".encode("utf-8")
    if MODE == "dialog":
        dialog = forms.Dialog()
        ok = forms.Button(Text=u"OK")
        ok.Click += lambda sender, args: dialog.Close()
        layout = forms.DynamicLayout()
        layout.AddRow(None, ok)
        dialog.Content = layout
        dialog.ShowModal(Rhino.UI.RhinoEtoApp.MainWindow)
        print "closed"
    elif MODE == "python error":
        raise ValueError("bad value")
    elif MODE == "java error":
        import java.util.ArrayList
        java.util.ArrayList().get(3)
    sys.stdout.write("no line end")

if __name__ == "__main__":
    print "main block ran"
'''


class RunnerTest(unittest.TestCase):

    def setUp(self):
        self.tmp = scratch_dir("host-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def script(self, text=PROBE, name="Probe_cmd.py", line_end="\n"):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(text.replace("\n", line_end))
        return path

    def test_loads_as_the_host_and_reports_what_was_printed(self):
        for line_end in ("\n", "\r\n"):
            path = self.script(line_end=line_end)
            pressed = []

            def user(screen):
                screen.press(u"OK")
                pressed.append(screen.closed)

            result = host.run_command(path, user, {"SERVICE_HOST": "h:1",
                                                   "REQUEST_TIMEOUT": 2})
            self.assertIsNone(result.error, result)
            self.assertEqual(result.printed, [
                u"host h:1 2", u"unicode S\xe3o", u"Z\xc3\xbcrich", u"closed",
                u"no line end"])
            self.assertEqual(pressed, [True])
            self.assertIsInstance(result.dialog, forms.Dialog)
            self.assertNotEqual(result.module.LOADED_AS, "__main__")
            self.assertEqual(result.module.__file__, path)
        self.assertIs(sys.stdout, sys.__stdout__)

    def test_errors_end_the_command_and_are_reported(self):
        cases = [
            ("python error", {}, ValueError, "bad value"),
            ("dialog", {"SERVICE_HOSTS": "h"}, host.CommandLoadError,
             "SERVICE_HOSTS"),
        ]
        if sys.platform.startswith("java"):  # Jython: Java exceptions too
            cases.insert(1, ("java error", {}, None, "IndexOutOfBounds"))
        path = self.script()
        for mode, constants, kind, text in cases:
            constants = dict(constants, MODE=mode)
            result = host.run_command(path, None, constants)
            self.assertIsNotNone(result.error, mode)
            if kind is not None:
                self.assertIsInstance(result.error, kind, mode)
            self.assertIn(text, result.traceback, mode)
            self.assertNotIn(u"no line end", result.printed, mode)
        self.assertEqual(result.printed, [])  # failed before RunCommand
        self.assertIs(sys.stdout, sys.__stdout__)

    def test_scripts_the_host_would_not_load(self):
        cases = [
            ("Probe_cmd.py", PROBE.replace('"Probe"', '"Other"')),
            ("Probe_cmd.py", PROBE.replace('__commandname__ = "Probe"', "")),
            ("Probe_cmd.py", PROBE.replace("def RunCommand", "def Run")),
        ]
        for name, text in cases:
            result = host.run_command(self.script(text, name), None)
            self.assertIsInstance(result.error, host.CommandLoadError,
                                  result)
        syntax = host.run_command(self.script("print(", "Bad_cmd.py"), None)
        self.assertIsInstance(syntax.error, SyntaxError)

    def test_command_line_demo(self):
        labels = facts.LABELS[:5]
        items = [[u"Abcville", u"Boston"], [u"TMY", u"AMY"],
                 [1979, 2023], [1979, 2023], [u"EPW", u"CSV"]]
        demo = PROBE.replace('MODE = "dialog"', 'MODE = "demo"') + r'''
def RunCommand(is_interactive):
    dialog = forms.Dialog()
    layout = forms.DynamicLayout()
    drops = []
    for label, values in %r:
        drop = forms.DropDown()
        drop.DataStore = values
        drops.append(drop)
        layout.AddRow(forms.Label(Text=label), drop)
    box = forms.TextBox()
    box.Text = u"typed before"
    layout.AddRow(forms.Label(Text=%r), box)
    ok = forms.Button(Text=u"OK")
    def done(sender, args):
        chosen = [u"%%s" %% (d.SelectedValue,) for d in drops]
        print "|".join(chosen), repr(box.Text)
        print SERVICE_HOST, REQUEST_TIMEOUT
        dialog.Close()
    ok.Click += done
    dialog.DefaultButton = ok
    layout.AddRow(None, ok)
    dialog.Content = layout
    dialog.ShowModal(Rhino.UI.RhinoEtoApp.MainWindow)
''' % (list(zip(labels, items)), facts.PATH)
        path = self.script(demo)
        out = os.path.join(self.tmp, "out.txt")
        saved = sys.stdout
        with open(out, "w") as sys.stdout:
            try:
                status = host.main([path, "--demo", "--service-host",
                                    "127.0.0.1:9", "--timeout", "3"])
            finally:
                sys.stdout = saved
        with open(out) as f:
            printed = f.read()
        self.assertEqual(status, 0)
        # (repr of text as this engine writes it: u'' here, '' on the
        # host's engine, whose str is unicode)
        self.assertEqual(printed, "Abcville|TMY|1979|2023|EPW %r\n"
                                  "127.0.0.1:9 3\n" % u"")
        saved_err = sys.stderr
        with open(out, "w") as sys.stderr:
            try:
                status = host.main([path, "--pick", facts.CITY + u"=Paris"])
            finally:
                sys.stderr = saved_err
        with open(out) as f:
            complaint = f.read()
        self.assertEqual(status, 1)
        self.assertIn("'Paris' is not offered", complaint)

        # A key: Enter presses the default button, OK here.
        with open(out, "w") as sys.stdout:
            try:
                status = host.main([path, "--pick", facts.KIND + u"=AMY",
                                    "--key", "Enter"])
            finally:
                sys.stdout = saved
        with open(out) as f:
            printed = f.read()
        self.assertEqual(status, 0)
        self.assertTrue(printed.startswith("None|AMY|None|None|None "),
                        printed)


BUSY = r"""
import Eto.Forms as forms
import Rhino
import Rhino.UI
from Rhino import RhinoApp

__commandname__ = "Busy"
STEPS = 8
LEAVE_SHOWN = False
KEEP_HANDLER = False


def busy(label, stopped):
    # a download of STEPS pieces, Wait() after each, until stopped
    Rhino.UI.StatusBar.ShowProgressMeter(0, STEPS, label, False, True)
    done = 0
    while done < STEPS and not stopped:
        done += 1
        Rhino.UI.StatusBar.UpdateProgressMeter(done, True)
        RhinoApp.Wait()
    if not LEAVE_SHOWN:
        Rhino.UI.StatusBar.HideProgressMeter()
    return done


def RunCommand(is_interactive):
    stopped = []
    escape = lambda sender, args: stopped.append("escape")
    RhinoApp.EscapeKeyPressed += escape
    print "cities", busy(u"Cities", stopped), stopped
    if not KEEP_HANDLER:
        RhinoApp.EscapeKeyPressed -= escape
    if stopped:
        return 1
    dialog = forms.Dialog()
    ok, cancel = forms.Button(Text=u"OK"), forms.Button(Text=u"Cancel")
    ok.Click += lambda s, a: (
        print_line("file %d %r" % (busy(u"File", stopped), stopped)),
        dialog.Close())
    cancel.Click += lambda s, a: stopped.append("cancel")
    layout = forms.DynamicLayout()
    layout.AddRow(None, ok, cancel)
    dialog.Content = layout
    dialog.AbortButton = cancel
    dialog.ShowModal(Rhino.UI.RhinoEtoApp.MainWindow)
    return 0


def print_line(text):
    print text
"""


class BusyCommandTest(unittest.TestCase):
    """A command that shows the progress meter and calls Wait() while it is
    busy, first before its dialog exists, then after OK."""

    def setUp(self):
        self.tmp = scratch_dir("busy-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.path = os.path.join(self.tmp, "Busy_cmd.py")
        with open(self.path, "wb") as f:
            f.write(BUSY)

    def test_result_reports_the_meter_and_the_loop(self):
        def user(screen):
            screen.during(lambda s: s.press(u"Cancel"), after_waits=3)
            screen.press(u"OK")

        result = host.run_command(self.path, user, {"STEPS": 8})
        self.assertIsNone(result.error, result)
        self.assertEqual(result.printed, [u"cities 8 []",
                                          u"file 3 ['cancel']"])
        self.assertEqual(len(result.wait_times), 11)
        self.assertEqual(result.status_bar_course[:3], [
            ("show", 0, 8, u"Cities", False, True), ("update", 1, True),
            ("update", 2, True)])
        self.assertEqual(result.status_bar_course[-2:],
                         [("update", 3, True), ("hide",)])
        self.assertEqual((result.status_bar_problems, result.loop_errors,
                          result.loop_pending, result.escape_handlers),
                         ([], [], 0, 0))

        # the twin: what went wrong is reported
        def clumsy(screen):
            screen.during(lambda s: s.press(u"Stop"), after_waits=1)
            screen.during(lambda s: s.press(u"Cancel"), after_waits=50)
            screen.press(u"OK")

        result = host.run_command(self.path, clumsy,
                                  {"LEAVE_SHOWN": True, "KEEP_HANDLER": True})
        self.assertIsNone(result.error, result)
        self.assertEqual(len(result.loop_errors), 1)
        self.assertIn("buttons read", str(result.loop_errors[0]))
        self.assertEqual(result.loop_pending, 1)
        self.assertEqual(result.escape_handlers, 1)
        self.assertEqual(len(result.status_bar_problems), 1)
        self.assertIn("still shown", result.status_bar_problems[0])
        # each run starts afresh: the loop, its handlers and the meter
        result = host.run_command(self.path, None, {"STEPS": 2})
        self.assertEqual((len(result.wait_times), result.loop_errors,
                          result.escape_handlers, result.loop_pending),
                         (2, [], 0, 0))
        self.assertEqual(len(result.status_bar_course), 4)

    def test_escape_in_the_host_before_the_dialog(self):
        for waits, printed in ((3, [u"cities 3 ['escape']"]),
                               (9, [u"cities 8 []"])):
            result = host.run_command(
                self.path, None, None,
                before=lambda loop: loop.schedule(loop.press_escape,
                                                  after_waits=waits))
            self.assertEqual(result.printed, printed, waits)
            self.assertEqual(result.returned, 1 if waits == 3 else 0)
            self.assertEqual(result.loop_pending, 0 if waits == 3 else 1)

    def main(self, *args):
        """(status, stdout, stderr) of host.main(args)."""
        out = os.path.join(self.tmp, "out.txt")
        err = os.path.join(self.tmp, "err.txt")
        saved = sys.stdout, sys.stderr
        with open(out, "w") as sys.stdout:
            with open(err, "w") as sys.stderr:
                try:
                    status = host.main([self.path] + list(args))
                finally:
                    sys.stdout, sys.stderr = saved
        with open(out) as f, open(err) as g:
            return status, f.read().splitlines(), g.read()

    def test_command_line_progress_and_actions_while_busy(self):
        status, printed, _ = self.main(
            "--show-progress", "--press", "OK",
            "--during", "after-waits=3", "--press", "Cancel")
        self.assertEqual(status, 0)
        self.assertEqual(printed, [
            "cities 8 []", "file 3 ['cancel']",
            'progress: shown 0..8 "Cities"'] +
            ["progress: %d/8" % n for n in range(1, 9)] +
            ["progress: hidden", 'progress: shown 0..8 "File"',
             "progress: 1/8", "progress: 2/8", "progress: 3/8",
             "progress: hidden"])
        status, printed, _ = self.main("--show-progress", "--host-escape",
                                       "after-waits=2")
        self.assertEqual(printed, [
            "cities 2 ['escape']", 'progress: shown 0..8 "Cities"',
            "progress: 1/8", "progress: 2/8", "progress: hidden"])
        # the twins: an action that fails, one that never runs
        status, _, complaint = self.main(
            "--press", "OK", "--during", "after-waits=1", "--press", "Stop",
            "--during", "after-seconds=3600,after-waits=1", "--press",
            "Cancel")
        self.assertEqual(status, 1)
        self.assertIn("0 buttons read %r" % u"Stop", complaint)
        self.assertIn("1 action(s) meant for while the command was busy "
                      "never ran", complaint)
        self.assertRaises(SystemExit, self.main, "--during", "soon")


class ProgressLinesTest(unittest.TestCase):

    def test_course_condensed(self):
        show = lambda lo, hi, label: ("show", lo, hi, label, False, True)
        updates = [("update", n, True) for n in range(1, 101)]
        cases = [
            ([], [u"progress: none shown"]),
            ([show(0, 100, u"A")] + updates + [("hide",)],
             [u'progress: shown 0..100 "A"']
             + [u"progress: %d/100" % n
                for n in (1, 12, 23, 34, 45, 56, 67, 78, 89, 100)]
             + [u"progress: hidden"]),
            ([show(0, 10, u"A"), ("update", 4, False), ("update", 4, False),
              show(0, 5, u"B"), ("update", 5, True)],
             [u'progress: shown 0..10 "A"', u"progress: 4/10",
              u"progress: 8/10", u'progress: shown 0..5 "B"',
              u"progress: 5/5"]),
            ([show(3, 3, u"A"), ("update", 1, True), ("hide",)],
             [u'progress: refused 3..3 "A"',
              u"progress: update 1 while none is shown",
              u"progress: hidden"]),
        ]
        for course, lines in cases:
            self.assertEqual(host.progress_lines(course), lines, course)
        self.assertEqual(len(host.progress_lines(
            [show(0, 100, u"A")] + updates, most=3)), 4)


class CommandTestCaseTest(CommandTestCase):

    def test_home_and_plugin_folder(self):
        self.assertEqual(os.environ["HOME"], self.home)
        self.assertEqual(os.path.expanduser("~"), self.home)
        self.assertTrue(facts.PLUGIN_FOLDER.match(
            os.path.basename(self.plugin_dir)), self.plugin_dir)
        self.assertEqual(self.script_path, os.path.join(
            self.plugin_dir, "dev", "Nimbrel4Rhino_cmd.py"))
        with open(self.script_path, "rb") as f:
            copied = f.read()
        with open(self.SCRIPT_SOURCE, "rb") as f:
            self.assertEqual(copied, f.read())
        self.assertEqual(sorted(os.listdir(self.inputs_dir)),
                         sorted(name for name, _ in INSTALLED_TABLES))

    @unittest.skipUnless(os.environ.get("NIMBREL_INSTALL_TOOL"),
                         "the installer's test tool is not built")
    def test_tables_are_the_installers(self):
        data = os.path.join(self.tmp, "Rhinoceros")
        os.makedirs(os.path.join(data, "8.0"))
        plugin = subprocess.check_output(
            [os.environ["NIMBREL_INSTALL_TOOL"], "Darwin", data, "8.0"]
        ).strip()
        for name, _ in INSTALLED_TABLES:
            with open(os.path.join(plugin, "dev", "inputs", name), "rb") as f:
                installed = f.read()
            with open(os.path.join(self.inputs_dir, name), "rb") as f:
                self.assertEqual(f.read(), installed, name)


if __name__ == "__main__":
    unittest.main()
