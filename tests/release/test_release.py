"""The downloads that tools/release.sh makes: each archive holds exactly its
files (setup's executable bit kept), in path order, each with the commit's
time; the sums match; setup.exe carries the commit's time and a right
checksum; and the Windows archive's setup.exe, unpacked and run under wine in
a fresh prefix, installs the plug-in where the host looks for it (the demo's
Windows road, so the place follows standin/facts.py).

Needs the archives in NIMBREL_DIST (default dist/)."""

import hashlib
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import check_macos_binary as macho  # noqa: E402
import demo_session  # noqa: E402  (first: it puts standin/ on the path)
import demo_installer  # noqa: E402

DIST = os.path.abspath(os.environ.get("NIMBREL_DIST",
                                      os.path.join(ROOT, "dist")))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"^project\(Nimbrel4Rhino VERSION ([0-9.]+)[ )]",
                         f.read(), re.M).group(1)


VERSION = project_version()
WINDOWS = "Nimbrel4Rhino-%s-windows-x64" % VERSION
MACOS = "Nimbrel4Rhino-%s-macos-universal" % VERSION
PROGRAM = {WINDOWS: "setup.exe", MACOS: "setup"}
SHIPPED = {"README.txt": os.path.join(ROOT, "packaging", "README.txt"),
           "LICENSE": os.path.join(ROOT, "LICENSE")}


def release_time():
    """The time the release takes, as tools/release.sh takes it:
    SOURCE_DATE_EPOCH, else the last commit's."""
    given = os.environ.get("SOURCE_DATE_EPOCH")
    if given:
        return int(given)
    return int(subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"],
                              stdout=subprocess.PIPE, check=True).stdout)


def pe_header(data):
    """(time stamp, checksum field, the checksum's offset) of a PE file."""
    pe = struct.unpack_from("<I", data, 0x3c)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    # The COFF header's time stamp; the optional header's CheckSum, at the
    # same place in PE32 and PE32+.
    checksum_at = pe + 24 + 64
    return (struct.unpack_from("<I", data, pe + 8)[0],
            struct.unpack_from("<I", data, checksum_at)[0], checksum_at)


def pe_checksum(data):
    """The PE checksum as Windows computes it (CheckSumMappedFile): 16-bit
    words added with end-around carry, the checksum field taken as zero,
    plus the file's length."""
    checksum_at = pe_header(data)[2]
    words = bytearray(data)
    words[checksum_at:checksum_at + 4] = bytes(4)
    if len(words) % 2:
        words.append(0)
    total = 0
    for (word,) in struct.iter_unpack("<H", bytes(words)):
        total += word
        total = (total & 0xffff) + (total >> 16)
    return ((total & 0xffff) + (total >> 16)) + len(data)


def archive_problems(path, name, program):
    """What is wrong with the archive at `path`: it must hold the folder
    `name` with `program` (executable), README.txt and LICENSE, nothing
    else, and the last two as the repository has them."""
    problems = []
    with zipfile.ZipFile(path) as archive:
        if archive.testzip() is not None:
            return ["%s: a damaged member %s" % (path, archive.testzip())]
        members = {i.filename: i for i in archive.infolist()}
        wanted = {name + "/", name + "/" + program} | \
            {name + "/" + f for f in SHIPPED}
        if set(members) != wanted:
            problems.append("%s holds %s, expected %s"
                            % (path, sorted(members), sorted(wanted)))
        info = members.get(name + "/" + program)
        if info is not None:
            mode = info.external_attr >> 16
            if info.create_system != 3 or mode & 0o111 != 0o111:
                problems.append("%s: %s is not executable for everyone "
                                "(mode %o)" % (path, program, mode))
        for shipped, source in sorted(SHIPPED.items()):
            member = name + "/" + shipped
            if member in members:
                with open(source, "rb") as f:
                    if archive.read(member) != f.read():
                        problems.append("%s: %s differs from %s"
                                        % (path, member, source))
    return problems


def unpack(archive, into):
    """Unpacks with Debian's unzip, as a user's tool would (it restores
    the Unix modes)."""
    subprocess.run(["unzip", "-q", archive, "-d", into], check=True)


class ArchiveContentsTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="nimbrel-release-test.")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def test_each_archive_holds_its_files(self):
        for name in (WINDOWS, MACOS):
            with self.subTest(name):
                path = os.path.join(DIST, name + ".zip")
                self.assertEqual(archive_problems(path, name, PROGRAM[name]),
                                 [])
                unpack(path, self.scratch)
                program = os.path.join(self.scratch, name, PROGRAM[name])
                self.assertTrue(os.stat(program).st_mode & stat.S_IXUSR)

    def test_archive_problems_are_found(self):
        """The failure twins of the check above, on small archives made
        here: a file missing, one too many, the executable bit lost, a
        README that is not the one shipped."""
        folder = os.path.join(self.scratch, "stage", MACOS)
        os.makedirs(folder)

        def make(files, program_mode=0o755):
            for f in os.listdir(folder):
                os.remove(os.path.join(folder, f))
            for f, data in files.items():
                with open(os.path.join(folder, f), "wb") as out:
                    out.write(data)
            if "setup" in files:
                os.chmod(os.path.join(folder, "setup"), program_mode)
            path = os.path.join(self.scratch, "case.zip")
            if os.path.exists(path):
                os.remove(path)
            subprocess.run(["zip", "-q", "-X", "-r", path, MACOS],
                           cwd=os.path.dirname(folder), check=True)
            return archive_problems(path, MACOS, "setup")

        shipped = {}
        for f, source in SHIPPED.items():
            with open(source, "rb") as src:
                shipped[f] = src.read()
        good = dict(shipped, setup=b"\xcf\xfa\xed\xfe")
        self.assertEqual(make(good), [])
        cases = [
            ("no LICENSE", {k: v for k, v in good.items() if k != "LICENSE"},
             0o755, "holds .*expected"),
            ("a stray file", dict(good, **{"notes.txt": b"x"}), 0o755,
             "holds .*expected"),
            ("setup not executable", good, 0o644, "not executable"),
            ("setup executable for its owner only", good, 0o744,
             "not executable"),
            ("another README", dict(good, **{"README.txt": b"other\n"}),
             0o755, "README.txt differs"),
        ]
        for what, files, mode, pattern in cases:
            with self.subTest(what):
                problems = make(files, mode)
                self.assertEqual(len(problems), 1, problems)
                self.assertRegex(problems[0], pattern)

    def test_the_sums_match_both_archives(self):
        with open(os.path.join(DIST, "SHA256SUMS")) as f:
            lines = f.read().splitlines()
        listed = dict(reversed(line.split("  ", 1)) for line in lines)
        self.assertEqual(sorted(listed), [MACOS + ".zip", WINDOWS + ".zip"])
        for name, digest in listed.items():
            with open(os.path.join(DIST, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest,
                                 name)
        # sha256sum -c is how a user checks them.
        checked = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=DIST,
                                 stdout=subprocess.PIPE, check=False)
        self.assertEqual(checked.returncode, 0, checked.stdout)

    def test_the_macos_archive_holds_the_checked_universal_binary(self):
        unpack(os.path.join(DIST, MACOS + ".zip"), self.scratch)
        held = macho.check_universal(os.path.join(self.scratch, MACOS,
                                                  "setup"))
        self.assertEqual(len(held), 2)


class ReleaseTimeTest(unittest.TestCase):
    """Where a file of the release needs a time, it is the commit's, so
    that the same commit gives the same bytes."""

    def test_archive_entries_have_the_commits_time_in_path_order(self):
        # A zip entry's time is a local time without zone, to two seconds,
        # rounded up: the release writes the commit's time in UTC.
        stamp = release_time()
        expected = time.gmtime(stamp + (stamp & 1))[:6]
        for name in (WINDOWS, MACOS):
            with self.subTest(name):
                with zipfile.ZipFile(os.path.join(DIST, name + ".zip")) as z:
                    entries = z.infolist()
                names = [i.filename for i in entries]
                self.assertEqual(names, sorted(names))
                self.assertEqual({i.date_time for i in entries}, {expected})
                self.assertEqual(entries[0].external_attr >> 16, 0o40755)

    def test_setup_exe_has_the_commits_time_and_its_own_checksum(self):
        with zipfile.ZipFile(os.path.join(DIST, WINDOWS + ".zip")) as z:
            data = z.read(WINDOWS + "/setup.exe")
        stamp, checksum, _ = pe_header(data)
        self.assertEqual(stamp, release_time())
        self.assertEqual(checksum, pe_checksum(data))
        # The twin: one changed byte no longer matches the stored checksum.
        changed = bytearray(data)
        changed[len(data) // 2] ^= 0x01
        self.assertNotEqual(pe_checksum(bytes(changed)), checksum)


class WindowsDownloadTest(unittest.TestCase):
    """The unpacked setup.exe under wine, in a prefix made for this test,
    as the demo's Windows road runs it."""

    def test_the_unpacked_setup_exe_installs_the_plugin(self):
        session = demo_session.Session(quiet=True)
        session.make_sandbox()
        self.addCleanup(session.cleanup)
        unpack(os.path.join(DIST, WINDOWS + ".zip"),
               session.in_sandbox("download"))
        setup = session.in_sandbox("download", WINDOWS, "setup.exe")
        wine = demo_installer.Wine(session)
        try:
            installed = demo_installer.windows_road(session, wine, setup)
        except demo_session.StepFailed as e:
            self.fail("%s\n%s" % (e.why, e.details))
        plugins = os.path.dirname(installed.folder)
        self.assertTrue(plugins.endswith(os.path.join(
            demo_installer.VERSIONS[1],
            *demo_installer.facts.PLUGINS_FOLDER["windows"])), plugins)


if __name__ == "__main__":
    unittest.main()
