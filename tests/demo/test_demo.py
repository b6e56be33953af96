"""The demo as a user runs it (quiet form), checked from outside: its exit
status, summary, saved weather file and plug-in folders, that it fails and
cleans up when a step goes wrong, and that a signal leaves nothing behind.

Environment (set by CTest): NIMBREL_SOURCE_DIR, NIMBREL_NATIVE_BUILD (a native
build with setup and the Darwin uname shim built), NIMBREL_WINDOWS_BUILD (its
setup.exe is used when built), NIMBREL_SCRATCH_DIR (temporary folders).
"""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("NIMBREL_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NATIVE = os.environ.get("NIMBREL_NATIVE_BUILD", "")
WINDOWS = os.environ.get("NIMBREL_WINDOWS_BUILD", "")
DEMO = os.path.join(SOURCE, "tools", "demo.sh")
RUN_SECONDS = 600
ROOT = os.geteuid() == 0  # the macOS road's stand-in needs root

sys.path.insert(0, os.path.join(SOURCE, "standin"))
import facts  # noqa: E402
import weather_files  # noqa: E402  (the files the service serves)
import weather_service  # noqa: E402  (its city list)

HOST_MACOS = ["Users", "alice"] + facts.HOST_FOLDER["macos"]
HOST_WINDOWS = ["wine", "drive_c", "users", "alice"] + \
    facts.HOST_FOLDER["windows"]
SCRIPT = os.path.join(facts.DEV, facts.SCRIPT_NAME)


def windows_setup():
    path = os.path.join(WINDOWS, "bin", "setup", "setup.exe")
    return path if WINDOWS and os.path.isfile(path) else None


def processes_mentioning(marker):
    """Processes (other than this one) whose command line or environment
    holds `marker`: what a demo run must not leave behind."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open(os.path.join("/proc", pid, part), "rb") as f:
                    if marker.encode() in f.read():
                        found.append(int(pid))
                        break
            except OSError:
                pass
    return found


def summary(stdout):
    """{step name: (status, detail)} from the demo's summary lines."""
    steps = {}
    for line in stdout.splitlines():
        match = re.match(r"demo: (\S+(?: \S+)?) +(ok|FAILED|skipped|stopped|"
                         r"not run) +\d+\.\d s  (.*)$", line)
        if match:
            steps[match.group(1)] = (match.group(2), match.group(3))
    return steps


class DemoTest(unittest.TestCase):

    def setUp(self):
        if not os.path.isfile(os.path.join(NATIVE, "bin", "setup", "setup")):
            self.fail("NIMBREL_NATIVE_BUILD=%r holds no built setup" % NATIVE)
        scratch = os.environ.get("NIMBREL_SCRATCH_DIR")
        if scratch:
            os.makedirs(scratch, exist_ok=True)
        self.tmp = tempfile.mkdtemp(prefix="demo-test-", dir=scratch)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # The demo's own temporary folders go here, so a sandbox left
        # behind shows.
        self.demo_tmp = os.path.join(self.tmp, "tmp")
        os.mkdir(self.demo_tmp)

    def demo(self, *args, native=None):
        env = dict(os.environ, TMPDIR=self.demo_tmp)
        return subprocess.run(
            ["bash", DEMO, "--quiet", "--no-build",
             "--native-build", native or NATIVE] + list(args),
            stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env,
            timeout=RUN_SECONDS)

    def assertNothingLeft(self, marker):
        self.assertEqual(processes_mentioning(marker), [],
                         "processes left behind by the demo")

    def test_the_road_ends_in_the_served_weather_file(self):
        sandbox = os.path.join(self.tmp, "sandbox")
        exe = windows_setup()
        if not ROOT and not exe:
            self.skipTest("needs root (macOS road) or a built setup.exe")
        windows = ["--windows-build", WINDOWS] if exe else ["--skip-windows"]
        if not exe:
            sys.stderr.write("demo test: no setup.exe in %r: Windows road left "
                             "out\n" % WINDOWS)
        run = self.demo("--sandbox", sandbox, *windows)
        self.assertNothingLeft(sandbox)
        report = "stdout:\n%s\nstderr:\n%s" % (run.stdout, run.stderr)
        self.assertEqual(run.returncode, 0, report)
        self.assertEqual(run.stderr, "", report)
        # Quiet: the summary and nothing else.
        for line in run.stdout.splitlines():
            self.assertTrue(line.startswith("demo: "), report)
        # The files named above are still there, and the last line says so.
        self.assertEqual(run.stdout.splitlines()[-1],
                         "demo: sandbox kept: %s" % sandbox, report)
        steps = summary(run.stdout)
        expected = {"macos road": "ok" if ROOT else "skipped",
                    "command": "ok"}
        if exe:
            expected["windows road"] = "ok"
        self.assertEqual({name: status for name, (status, _) in steps.items()},
                         expected, report)
        if ROOT:
            self.assertRegex(run.stdout,
                             r"demo: done in \d+\.\d s, every step ok")

        # The first city of the list, by name as the dialog sorts it.
        cities = weather_service.load_default_cities()
        code = min(cities, key=lambda pair: (pair[1].lower(), pair[1]))[0]
        folder = facts.default_folder(os.path.join(sandbox, "home"))
        self.assertEqual(os.listdir(folder), [facts.saved_name(code)])
        with open(os.path.join(folder, os.listdir(folder)[0]), "rb") as f:
            saved = f.read()
        name = next(pair[1] for pair in cities if pair[0] == code)
        served = weather_files.weather_file("epw", code, name, "tmy", "1979",
                                            "2023")
        self.assertEqual(len(saved), len(served))
        self.assertTrue(saved == served, "the saved file is not what the "
                        "service serves")

        roads = []
        if ROOT:
            roads.append((HOST_MACOS, facts.PLUGINS_FOLDER["macos"], b"\n"))
        if exe:
            roads.append((HOST_WINDOWS, facts.PLUGINS_FOLDER["windows"],
                          b"\r\n"))
        with open(os.path.join(SOURCE, "plugin", facts.SCRIPT_NAME),
                  "rb") as f:
            source = f.read()
        for host, plugins_parts, line_end in roads:
            with self.subTest(road=host[0]):
                host = os.path.join(sandbox, *host)
                self.assertEqual(sorted(os.listdir(host)), ["7.0", "8.0"])
                self.assertEqual(os.listdir(os.path.join(host, "7.0")), [])
                plugins = os.path.join(host, "8.0", *plugins_parts)
                names = os.listdir(plugins)
                self.assertEqual(len(names), 1, names)
                self.assertTrue(facts.PLUGIN_FOLDER.match(names[0]), names)
                with open(os.path.join(plugins, names[0], SCRIPT), "rb") as f:
                    script = f.read()
                self.assertEqual(script, source.replace(b"\n", line_end))

    @unittest.skipUnless(ROOT, "the macOS road's stand-in needs root")
    def test_a_failing_setup_fails_the_demo_and_leaves_nothing(self):
        # A native "build" whose setup fails as on an unsupported system.
        fake = os.path.join(self.tmp, "fake-build")
        os.makedirs(os.path.join(fake, "bin", "setup"))
        os.makedirs(os.path.join(fake, "standin"))
        shutil.copy(os.path.join(NATIVE, "standin", "libdarwin_uname.so"),
                    os.path.join(fake, "standin"))
        setup = os.path.join(fake, "bin", "setup", "setup")
        with open(setup, "w") as f:
            f.write("#!/bin/sh\necho 'Unsupported OS' >&2\nexit 1\n")
        os.chmod(setup, 0o755)

        run = self.demo("--skip-windows", native=fake)
        self.assertNothingLeft(self.demo_tmp)
        report = "stdout:\n%s\nstderr:\n%s" % (run.stdout, run.stderr)
        self.assertEqual(run.returncode, 1, report)
        steps = summary(run.stdout)
        self.assertEqual(steps["macos road"],
                         ("FAILED", "setup (as Darwin) exited with status 1: "
                          "Unsupported OS"), report)
        self.assertEqual(steps["command"][0], "FAILED", report)
        self.assertIn("demo: FAILED after", run.stdout)
        self.assertIn("at macos road", run.stdout)
        self.assertIn("macos road FAILED", run.stderr)
        self.assertEqual(os.listdir(self.demo_tmp), [], "sandbox left behind")
        # The last line says that the sandbox is gone, and how to keep it.
        last = run.stdout.splitlines()[-1]
        self.assertRegex(last, r"^demo: sandbox removed: %s/nimbrel-demo\.\S+, "
                         r"with the files above \(--keep keeps it\)$"
                         % re.escape(self.demo_tmp))

    @unittest.skipUnless(ROOT, "the macOS road's stand-in needs root")
    def test_a_signal_mid_command_stops_everything_and_removes_the_sandbox(self):
        env = dict(os.environ, TMPDIR=self.demo_tmp)
        demo = subprocess.Popen(
            ["bash", DEMO, "--quiet", "--no-build", "--native-build", NATIVE,
             "--skip-windows"], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            # Once the service is up, the engine is starting the command.
            deadline = time.monotonic() + 120
            while not glob.glob(os.path.join(self.demo_tmp, "*", "service-*",
                                             "ready.json")):
                self.assertIsNone(demo.poll(), "the demo ended early")
                self.assertLess(time.monotonic(), deadline,
                                "the service never started")
                time.sleep(0.1)
            self.assertNotEqual(processes_mentioning(self.demo_tmp), [])
            demo.send_signal(signal.SIGTERM)
            stdout, stderr = demo.communicate(timeout=60)
        finally:
            if demo.poll() is None:
                demo.kill()
                demo.communicate()
        self.assertNothingLeft(self.demo_tmp)
        self.assertEqual(demo.returncode, 128 + signal.SIGTERM, stdout + stderr)
        self.assertEqual(summary(stdout)["command"], ("stopped", "interrupted"))
        self.assertIn("demo: interrupted (SIGTERM)", stdout)
        self.assertEqual(os.listdir(self.demo_tmp), [], "sandbox left behind")


if __name__ == "__main__":
    unittest.main()
