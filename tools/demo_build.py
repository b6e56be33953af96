"""The demo's room for what it needs before the road: the packages
(tools/deps.sh demo), the native and the Windows build, and where the built
programs are."""

import os
import re

from demo_session import ROOT, StepFailed, show_path, tail

JOBS = str(max(1, min(2, os.cpu_count() or 1)))  # the machine is shared


class Builds(object):
    """The two builds: made here, or given (None until known)."""

    def __init__(self, session, native=None, windows=None):
        self.session = session
        self.native = native
        self.windows = windows

    def native_setup(self):
        return os.path.join(self.native, "bin", "setup", "setup")

    def darwin_shim(self):
        return os.path.join(self.native, "standin", "libdarwin_uname.so")

    def windows_setup(self):
        return os.path.join(self.windows, "bin", "setup", "setup.exe")

    def install(self):
        session = self.session
        log = session.in_sandbox("logs", "deps.log")
        # Only the demo's own packages: not the Zig nor the other compilers
        # that the rest of the project needs.
        status = session.run(["bash", os.path.join(ROOT, "tools", "deps.sh"),
                              "demo"], log, timeout=1800,
                             echo=not session.quiet)
        if status != 0:
            raise StepFailed("tools/deps.sh demo exited with status %d"
                             % status,
                             tail(log))
        with open(log, "rb") as f:
            said = f.read().decode("utf-8", "replace")
        match = re.search(r"deps: installing (.*)", said)
        if match:
            return "installed " + match.group(1)
        session.say("nothing was missing")
        return "nothing was missing"

    def build(self, build_dir, targets, extra, log_name):
        session = self.session
        log = session.in_sandbox("logs", log_name)
        session.say(" ".join(["cmake -S . -B", show_path(build_dir)] + extra))
        configure = ["cmake", "-S", ROOT, "-B", build_dir,
                     "-DCMAKE_BUILD_TYPE=Release"] + extra
        status = session.run(configure, log, timeout=600)
        if status != 0:
            raise StepFailed("configuring %s failed (cmake status %d)"
                             % (show_path(build_dir), status), tail(log))
        session.say("cmake --build %s -j %s --target %s   (a minute or two "
                    "the first time)" % (show_path(build_dir), JOBS,
                                         " ".join(targets)))
        status = session.run(["cmake", "--build", build_dir, "-j", JOBS,
                              "--target"] + targets, log, timeout=1800)
        if status != 0:
            raise StepFailed("building %s in %s failed (status %d)"
                             % (" ".join(targets), show_path(build_dir),
                                status), tail(log))

    def build_native(self):
        self.native = os.path.join(ROOT, "build", "native")
        self.build(self.native, ["setup", "darwin_uname"], [],
                   "native-build.log")
        return show_path(self.native_setup())

    def build_windows(self):
        self.windows = os.path.join(ROOT, "build", "windows")
        self.build(self.windows, ["setup"],
                   ["-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake"],
                   "windows-build.log")
        return show_path(self.windows_setup())
