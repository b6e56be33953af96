"""A download that cannot be written, told as the person knows it: a full
disk names the file being saved, its folder and the full disk; a temporary
file that another program removed or renamed meanwhile says so and names
the file. Nothing is saved, an earlier file stays, and nothing of the
command's is left beside it."""

import hashlib
import os
import subprocess
import unittest

import launcher
from testing import CommandTestCase, scratch_dir

from command_support import (ROAD, ROAD_FILE, road, read_bytes, write_bytes,
                             default_folder, serve_files)

SIZE = 2 * 1024 * 1024
EARLIER = b"earlier file"
# The service stalls in the body, long enough for another program to act.
STALLED = ("stall_body", {"after": 256 * 1024, "seconds": 1.5})


def part_files(folder):
    return [name for name in os.listdir(folder) if name.endswith(u".part")]


class TemporaryFileGoneTest(CommandTestCase):

    def setUp(self):
        super(TemporaryFileGoneTest, self).setUp()
        self.folder = default_folder(self.home)
        self.path = os.path.join(self.folder, ROAD_FILE)

    def test_a_temporary_file_removed_or_renamed_is_named(self):
        def remove(path):
            os.remove(path)

        def rename(path):
            os.rename(path, path + u".taken")
        for how, act, earlier in ((u"removed", remove, None),
                                  (u"renamed", rename, EARLIER),
                                  (u"left alone", None, EARLIER)):
            case = (how, earlier)
            serve_files(self.service, SIZE, STALLED)
            for name in (os.listdir(self.folder)
                         if os.path.isdir(self.folder) else []):
                os.remove(os.path.join(self.folder, name))
            if earlier is not None:
                write_bytes(self.path, earlier)
            acted = []

            def during(screen):
                names = part_files(self.folder)
                if act is not None and names:
                    act(os.path.join(self.folder, names[0]))
                    acted.append(names[0])

            def person(screen):
                screen.during(during, after_seconds=0.5)
                road()(screen)
            result = self.run_command(person,
                                      constants={"REQUEST_TIMEOUT": 20})
            self.assertEqual(result.loop_errors, [], case)
            if act is None:
                self.assertIsNone(result.error, (case, result.traceback))
                self.assertEqual(read_bytes(self.path),
                                 self.service.file_body(ROAD), case)
                self.assertEqual(os.listdir(self.folder), [ROAD_FILE],
                                 case)
                continue
            self.assertEqual(len(acted), 1, case)
            self.assertEqual(type(result.error).__name__,
                             "TemporaryFileGoneError",
                             (case, result.traceback))
            message = u"%s" % (result.error,)
            for word in (ROAD_FILE, self.folder, u"removed or renamed",
                         acted[0]):
                self.assertIn(word, message, (case, message))
            self.assertNotIn(u"Errno", message, case)
            self.assertEqual(result.printed, [], case)
            # the earlier file as it was; of the command's nothing, and
            # what the other program moved aside is its own
            left = [] if earlier is None else [ROAD_FILE]
            if how == u"renamed":
                left.append(acted[0] + u".taken")
            self.assertEqual(sorted(os.listdir(self.folder)),
                             sorted(left), case)
            if earlier is not None:
                self.assertEqual(read_bytes(self.path), earlier, case)


UNSHARE = "/usr/bin/unshare"
# Mounts a small file system of its own on the download folder, in a mount
# namespace of its own, puts the earlier file there, runs the engine and
# tells what was left in the folder.
IN_SMALL_FOLDER = r'''
folder=$1 size=$2 name=$3; shift 3
mount -t tmpfs -o "size=$size,mode=0755" nimbrel-test "$folder" || exit 97
printf 'earlier file' > "$folder/$name"
"$@"
status=$?
echo "left: $(ls -A "$folder" | tr '\n' '/')"
echo "sha256: $(sha256sum < "$folder/$name" | cut -d' ' -f1)"
exit $status
'''


def can_mount_in_a_namespace():
    """Whether this process may mount a tmpfs in a mount namespace of its
    own (root, with unshare), and if not why not."""
    if not hasattr(os, "getuid"):
        return False, u"this engine cannot tell the user"
    if os.getuid() != 0:
        return False, u"not root"
    if not os.path.exists(UNSHARE):
        return False, u"no %s" % UNSHARE
    room = scratch_dir("mount-check-")
    try:
        check = subprocess.Popen(
            [UNSHARE, "--mount", "--propagation", "private", "--", "sh",
             "-c", 'mount -t tmpfs -o size=1m nimbrel-test "$1"', "sh",
             room], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = check.communicate()
    except OSError as error:
        return False, u"%s" % (error,)
    finally:
        os.rmdir(room)
    if check.wait() != 0:
        return False, u"unshare and mount: %s" % (out + err).strip()
    return True, None


MOUNTABLE, NOT_MOUNTABLE = can_mount_in_a_namespace()


@unittest.skipUnless(MOUNTABLE, "needs a small file system of its own "
                     "(root, unshare, mount): %s" % NOT_MOUNTABLE)
class FullDiskTest(CommandTestCase):
    """The download folder on a small file system of its own (a tmpfs of
    1 MiB), the command run in an engine of its own inside that mount
    namespace: on this engine the engine's own file, on the host's engine
    the platform's FileStream."""

    def run_in_small_folder(self, size):
        folder = default_folder(self.home)
        if not os.path.isdir(folder):
            os.makedirs(folder)
        env = launcher.engine_env(self.service.ca, home=self.home)
        process = subprocess.Popen(
            [UNSHARE, "--mount", "--propagation", "private", "--", "sh",
             "-c", IN_SMALL_FOLDER, "sh", folder.encode("utf-8"), size,
             ROAD_FILE.encode("utf-8"), launcher.find_engine(), "-B",
             os.path.join(launcher.STANDIN_DIR, "host.py"), self.script_path,
             "--service-host", self.service.host, "--demo"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = process.communicate()
        code = process.wait()
        self.assertNotEqual(code, 97, err)
        lines = out.decode("utf-8").splitlines()
        told = dict(line.split(u": ", 1) for line in lines[-2:])
        return code, lines[:-2], err.decode("utf-8"), told, folder

    def test_a_full_disk_is_named(self):
        serve_files(self.service, SIZE)
        code, printed, err, told, folder = self.run_in_small_folder("1m")
        self.assertEqual(code, 1, (printed, err))
        self.assertEqual(printed, [], err)
        last = err.strip().splitlines()[-1]
        self.assertEqual(
            last, u"DiskFullError: The disk holding the download folder %s "
            u"is full, so %s was not saved" % (folder, ROAD_FILE))
        self.assertEqual(told[u"left"], ROAD_FILE + u"/")
        self.assertEqual(told[u"sha256"],
                         hashlib.sha256(EARLIER).hexdigest())
        # the twin: room enough, the file is saved in place of the earlier
        code, printed, err, told, folder = self.run_in_small_folder("8m")
        self.assertEqual(code, 0, err)
        self.assertEqual(printed, [u"Full Path: %s"
                                   % os.path.join(folder, ROAD_FILE)])
        self.assertEqual(told[u"left"], ROAD_FILE + u"/")
        self.assertEqual(told[u"sha256"], hashlib.sha256(
            self.service.file_body(ROAD)).hexdigest())
