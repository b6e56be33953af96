"""Two releases of one commit made in two folders (tools/test.sh: the
checkout's own, and a copy of the checkout under another path, released in
another time zone): the archives and SHA256SUMS must be the same bytes. The
twins show that the comparison finds one changed byte, a file only one of
them has, and an archive entry that differs only in its time.

Needs the two releases in NIMBREL_DIST and NIMBREL_DIST_AGAIN."""

import os
import shutil
import sys
import tempfile
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_release import DIST, MACOS, WINDOWS  # noqa: E402

DIST_AGAIN = os.environ.get("NIMBREL_DIST_AGAIN")
RELEASE_FILES = [MACOS + ".zip", WINDOWS + ".zip", "SHA256SUMS"]


def first_difference(a, b):
    """The offset of the first byte where `a` and `b` differ, or None."""
    for offset, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return offset
    return None if len(a) == len(b) else min(len(a), len(b))


def entry_differences(first, second):
    """What differs between the entries of two zip archives: their names
    and order, each entry's time, mode and bytes."""
    found = []
    with zipfile.ZipFile(first) as one, zipfile.ZipFile(second) as other:
        names = [i.filename for i in one.infolist()]
        other_names = [i.filename for i in other.infolist()]
        if names != other_names:
            found.append("entries %s, the other %s" % (names, other_names))
        for name in sorted(set(names) & set(other_names)):
            a, b = one.getinfo(name), other.getinfo(name)
            for field in ("date_time", "external_attr", "create_system"):
                if getattr(a, field) != getattr(b, field):
                    found.append("%s: %s %r, the other %r" % (
                        name, field, getattr(a, field), getattr(b, field)))
            at = first_difference(one.read(name), other.read(name))
            if at is not None:
                found.append("%s: its bytes differ from offset %d (0x%x)"
                             % (name, at, at))
    return found


def release_differences(first, second, names=RELEASE_FILES):
    """One line per file of `names` that is not byte for byte the same in
    the folders `first` and `second`, saying where it differs."""
    found = []
    for name in names:
        paths = [os.path.join(first, name), os.path.join(second, name)]
        missing = [p for p in paths if not os.path.isfile(p)]
        if missing:
            found.append("%s: no such file" % " and ".join(missing))
            continue
        data = []
        for path in paths:
            with open(path, "rb") as f:
                data.append(f.read())
        at = first_difference(*data)
        if at is None:
            continue
        line = "%s differs from %s at byte %d (0x%x)" % (paths[0], paths[1],
                                                        at, at)
        if name.endswith(".zip"):
            try:
                line += ": " + "; ".join(entry_differences(*paths))
            except (zipfile.BadZipFile, zlib.error, EOFError) as e:
                line += " (a damaged archive: %s)" % e
        found.append(line)
    return found


class ReproducibleReleaseTest(unittest.TestCase):
    def setUp(self):
        if not DIST_AGAIN:
            self.skipTest("NIMBREL_DIST_AGAIN is not set: tools/test.sh "
                          "makes the second release")

    def test_the_two_releases_are_the_same_bytes(self):
        self.assertNotEqual(os.path.realpath(DIST),
                            os.path.realpath(DIST_AGAIN))
        self.assertEqual(release_differences(DIST, DIST_AGAIN), [])

    def test_a_changed_byte_or_a_missing_file_is_found(self):
        """The failure twins, on a copy of the second release."""
        scratch = tempfile.mkdtemp(prefix="nimbrel-reproducible-test.")
        self.addCleanup(shutil.rmtree, scratch, True)
        for name in RELEASE_FILES:
            with self.subTest("one byte of " + name):
                spoiled = os.path.join(scratch, "one-byte-of-" + name)
                shutil.copytree(DIST_AGAIN, spoiled)
                path = os.path.join(spoiled, name)
                with open(path, "rb") as f:
                    data = bytearray(f.read())
                at = len(data) // 2
                data[at] ^= 0x01
                with open(path, "wb") as f:
                    f.write(data)
                found = release_differences(DIST, spoiled)
                self.assertEqual(len(found), 1, found)
                self.assertIn("%s differs from %s at byte %d " % (
                    os.path.join(DIST, name), path, at), found[0])
        with self.subTest("a file missing"):
            spoiled = os.path.join(scratch, "missing")
            shutil.copytree(DIST_AGAIN, spoiled)
            os.remove(os.path.join(spoiled, "SHA256SUMS"))
            self.assertEqual(release_differences(DIST, spoiled), [
                "%s: no such file" % os.path.join(spoiled, "SHA256SUMS")])

    def test_an_entry_that_differs_only_in_its_time_is_named(self):
        scratch = tempfile.mkdtemp(prefix="nimbrel-reproducible-test.")
        self.addCleanup(shutil.rmtree, scratch, True)
        archive = os.path.join(DIST_AGAIN, WINDOWS + ".zip")
        repacked = os.path.join(scratch, WINDOWS + ".zip")
        with zipfile.ZipFile(archive) as source, \
                zipfile.ZipFile(repacked, "w") as target:
            for info in source.infolist():
                data = source.read(info)
                if info.filename.endswith("/LICENSE"):
                    info.date_time = (1999,) + info.date_time[1:]
                target.writestr(info, data)
        found = release_differences(DIST, scratch, [WINDOWS + ".zip"])
        self.assertEqual(len(found), 1, found)
        self.assertRegex(found[0], r"%s/LICENSE: date_time \(\d+, .*\), the "
                                   r"other \(1999, " % WINDOWS)


if __name__ == "__main__":
    unittest.main()
