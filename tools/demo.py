#!/usr/bin/python3
"""The main job on this machine: from the installer to a saved weather file.

Run through `bash tools/demo.sh [options]` (as root on Debian). It installs
what it needs and is missing (tools/deps.sh demo), builds the native and the
Windows `setup`, and then, in a temporary sandbox that it removes afterwards:

  1. Windows road: a throwaway wine prefix whose host data folder holds the
     version folders 7.0 and 8.0; setup.exe runs under wine for login alice
     and must create its plug-in folder under 8.0\\Plug-ins\\PythonPlugIns
     (script in CR LF).
  2. macOS road: the native setup runs as "Darwin" for alice with a private
     /Users holding 7.0 and 8.0 (standin/run_as_darwin.sh, needs root) and
     must create its plug-in folder under 8.0/Plug-ins/PythonPlugIns (LF).
  3. The command: the installed script runs in the stand-in host (jython,
     standin/host.py --demo) against the stand-in weather service, with HOME
     in the sandbox; a scripted user picks the first city, "TMY", 1979, 2023,
     "EPW", leaves the path empty and presses OK. The saved file must be
     HOME/Downloads/nimbrel/EPW/<code>-tmy-1979-2023.epw and hold exactly what
     the service served.

It ends with one summary line per step and its time, and exits 0 only when
every step did what it should (a macOS road that cannot run here is skipped
and said so). Every process it starts is stopped on every way out.

This file holds the options and the order of the steps; each job has a room
of its own: demo_session (processes, sandbox, output), demo_build (packages
and builds), demo_installer (the two installer roads), demo_command (the
command road), demo_report (steps and summary).
"""

import argparse
import os
import signal
import sys
import time

from demo_session import ROOT, Interrupted, Session, StepFailed
from demo_build import Builds
from demo_command import command_road
from demo_installer import Wine, macos_road, windows_road
from demo_report import Report

ROAD_TITLES = {"macos": "macOS", "windows": "Windows"}


class Demo(object):
    def __init__(self, args):
        self.args = args
        self.session = Session(args.quiet, args.sandbox, args.keep)
        self.report = Report(self.session)
        self.builds = Builds(self.session, args.native_build,
                             args.windows_build)
        self.installed = {}  # road name -> its Installation

    def windows_step(self):
        wine = Wine(self.session)
        try:
            installed = windows_road(self.session, wine,
                                     self.builds.windows_setup())
            self.installed["windows"] = installed
            return installed.summary
        finally:
            wine.stop()

    def macos_step(self):
        installed = macos_road(self.session, self.builds.native_setup(),
                               self.builds.darwin_shim())
        self.installed["macos"] = installed
        if "windows" in self.installed and \
                self.installed["windows"].tables != installed.tables:
            raise StepFailed("the tables differ between the Windows and the "
                             "macOS installation")
        return installed.summary

    def command_step(self):
        road = next((r for r in ("macos", "windows") if r in self.installed),
                    None)
        if road is None:
            raise StepFailed("no plug-in folder to run the command from "
                             "(both roads failed or were skipped)")
        return command_road(self.session, self.installed[road].folder,
                            ROAD_TITLES[road])

    def main(self):
        args, session, builds = self.args, self.session, self.builds
        step = self.report.step
        start = time.monotonic()
        build = not args.no_build
        session.make_sandbox()
        session.say("demo: sandbox %s%s" % (session.sandbox,
                                            " (kept)" if session.keep else ""))
        if build and not (builds.native and (builds.windows or
                                             args.skip_windows)):
            step("install", "Installing what is missing (tools/deps.sh demo)",
                 builds.install)
        if builds.native is None:
            if build:
                step("native build", "Native build (build/native)",
                     builds.build_native)
            else:
                builds.native = os.path.join(ROOT, "build", "native")
        if not args.skip_windows and builds.windows is None:
            if build:
                step("windows build", "Windows cross build (build/windows)",
                     builds.build_windows)
            else:
                builds.windows = os.path.join(ROOT, "build", "windows")
        if self.report.all_ok():
            if not args.skip_windows:
                step("windows road", "1. Windows road: setup.exe under wine",
                     self.windows_step)
            step("macos road", "2. macOS road: setup as Darwin with a "
                 "private /Users", self.macos_step)
            step("command", "3. The command in the stand-in host",
                 self.command_step)
        return time.monotonic() - start


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="tools/demo.sh",
        description="The whole road from the installer to a saved weather "
        "file, on this machine's stand-ins: setup.exe under wine, the native "
        "setup as on macOS, then the command in the stand-in host against "
        "the stand-in weather service. Installs and builds first.")
    parser.add_argument("--quiet", action="store_true",
                        help="print only the summary lines and failures")
    parser.add_argument("--keep", action="store_true",
                        help="keep the sandbox and print its path")
    parser.add_argument("--sandbox", metavar="DIR",
                        help="use DIR (new or empty) as the sandbox and keep "
                        "it")
    parser.add_argument("--no-build", action="store_true",
                        help="install and build nothing: use build/native and "
                        "build/windows as they are")
    build_dir = dict(metavar="DIR", type=os.path.abspath)
    parser.add_argument("--native-build", help="use the native setup already "
                        "built in DIR", **build_dir)
    parser.add_argument("--windows-build", help="use the setup.exe already "
                        "built in DIR", **build_dir)
    parser.add_argument("--skip-windows", action="store_true",
                        help="leave out the Windows road (no wine)")
    return parser.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    demo = Demo(args)
    session = demo.session

    def on_signal(signum, frame):
        raise Interrupted(signum)

    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, on_signal)

    start = time.monotonic()
    interrupted = None
    try:
        total = demo.main()
    except Interrupted as e:
        interrupted = e
        total = time.monotonic() - start
        demo.report.interrupted()
    finally:
        # No signal may cut the clean-up short.
        for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(signum, signal.SIG_IGN)
        sandbox = session.sandbox
        session.cleanup()
    try:
        ok = demo.report.summary(total, interrupted and str(interrupted))
        # The paths above lie in the sandbox: the last line says whether
        # they are still there.
        if sandbox and session.keep:
            session.write(sys.stdout, "demo: sandbox kept: %s" % sandbox)
        elif sandbox and not os.path.exists(sandbox):
            session.write(sys.stdout, "demo: sandbox removed: %s, with the "
                          "files above (--keep keeps it)" % sandbox)
    except (BrokenPipeError, Interrupted):
        ok = False
    if interrupted is not None:
        return 128 + interrupted.signum
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
