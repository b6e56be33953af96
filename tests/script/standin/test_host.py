"""The runner reports what a command did (printed lines, the error that ended
it, the dialog it showed) and loads it as the host does; the test base lays
out the plug-in folder as the installer does."""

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
        self.assertEqual(printed, "Abcville|TMY|1979|2023|EPW u''\n"
                                  "127.0.0.1:9 3\n")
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
