"""The copy that the installer writes runs from its plug-in folder and reads
its tables from "inputs" beside it."""

import os
import subprocess
import unittest

from testing import CommandTestCase

from command_support import (CITIES, KIND, TYPE, road, read_bytes,
                             default_folder)

INSTALL_TOOL = os.environ.get("NIMBREL_INSTALL_TOOL")
SOURCE_DIR = os.environ.get("NIMBREL_SOURCE_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")


@unittest.skipUnless(INSTALL_TOOL, "NIMBREL_INSTALL_TOOL is not set: the "
                     "installer's install_plugin_into tool was not built")
class InstalledCopyTest(CommandTestCase):

    def install(self):
        host_data = os.path.join(self.tmp, "Rhinoceros")
        os.makedirs(os.path.join(host_data, "8.0"))
        tool = subprocess.Popen([INSTALL_TOOL, "Darwin", host_data, "8.0"],
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        out, err = tool.communicate()
        self.assertEqual(tool.returncode, 0, err)
        plugin_folder = out.strip()
        self.assertTrue(plugin_folder.startswith(host_data), out)
        return plugin_folder

    def test_installed_script_runs_and_downloads(self):
        plugin_folder = self.install()
        script = os.path.join(plugin_folder, "dev", "Nimbrel4Rhino_cmd.py")
        with open(os.path.join(SOURCE_DIR, "plugin",
                               "Nimbrel4Rhino_cmd.py"), "rb") as source:
            self.assertEqual(read_bytes(script), source.read())
        # Edit the installed tables: the command must read these, not the
        # test's own copies.
        inputs = os.path.join(plugin_folder, "dev", "inputs")
        with open(os.path.join(inputs, "filetype_map.json"), "r+b") as table:
            text = table.read()
            table.seek(0)
            table.write(text.replace(b"}", b', "GZ": "gz"}'))
        self.service.set_cities(CITIES)
        act = road()
        result = self.run_command(act, script_path=script)
        self.assertIsNone(result.error)
        self.assertEqual(act.screen.choices(KIND), [u"TMY", u"AMY", u"FTMY"])
        self.assertEqual(act.screen.choices(TYPE),
                         [u"EPW", u"CSV", u"JSON", u"GZ"])
        request = "/server/abc/tmy/1979/2023/epw"
        self.assertEqual(self.service.requests(), ["/server/cities", request])
        path = os.path.join(default_folder(self.home),
                            u"abc-tmy-1979-2023.epw")
        self.assertEqual(read_bytes(path), self.service.file_body(request))
        self.assertEqual(result.printed, [u"Full Path: " + path])
