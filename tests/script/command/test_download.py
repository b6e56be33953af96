"""OK: the request, the folder and name of the saved file, its bytes, the
printed line, and how an earlier file of the same name is replaced."""

import errno
import httplib
import os
import shutil
import stat
import subprocess
import threading
import unittest

import facts
import host
import launcher
from testing import (CommandTestCase, copy_standins, room_for_another_user,
                     ON_HOST_ENGINE, SERVICE_HOST_NAME)

from command_support import (CITIES, ROAD, ROAD_FILE, road, user, read_bytes,
                             write_bytes, files_under, default_folder, patched)
# Not a whole number of read chunks, and several of them.
SIZE = 3 * 64 * 1024 + 1234
SETPRIV = "/usr/bin/setpriv"
NOBODY = 65534


class DownloadTest(CommandTestCase):

    def setUp(self):
        super(DownloadTest, self).setUp()
        self.service.set_cities(CITIES)
        self.service.set_file_size(SIZE)

    def test_road_into_the_default_folder(self):
        act = road()
        result = self.run_command(act)
        self.assertIsNone(result.error)
        self.assertEqual(self.service.requests(), ["/server/cities", ROAD])
        path = os.path.join(default_folder(self.home), ROAD_FILE)
        body = self.service.file_body(ROAD)
        self.assertEqual(len(body), SIZE)
        self.assertEqual(read_bytes(path), body)
        self.assertEqual(result.printed, [u"Full Path: " + path])
        self.assertTrue(act.screen.closed)
        # nothing else left beside it
        self.assertEqual(files_under(self.home),
                         [os.path.relpath(path, self.home)])

    def test_default_folder_is_named_by_the_type_shown(self):
        for type_name, token in ((u"CSV", u"csv"), (u"JSON", u"json")):
            request = "/server/par/ftmy/2050/2070/" + token
            result = self.run_command(user(u"paris", u"FTMY", 2050, 2070,
                                           type_name))
            self.assertIsNone(result.error)
            path = os.path.join(default_folder(self.home, type_name),
                                u"par-ftmy-2050-2070." + token)
            self.assertEqual(read_bytes(path), self.service.file_body(request))
            self.assertEqual(result.printed, [u"Full Path: " + path])

    def test_path_box_is_used_as_typed(self):
        folder = os.path.join(self.home, u"my weather")
        os.makedirs(folder)
        result = self.run_command(road(path=folder))
        self.assertIsNone(result.error)
        path = os.path.join(folder, ROAD_FILE)
        self.assertEqual(read_bytes(path), self.service.file_body(ROAD))
        self.assertEqual(result.printed, [u"Full Path: " + path])
        self.assertFalse(os.path.exists(os.path.join(self.home, u"Downloads")))

    def test_path_box_folder_is_not_created(self):
        for folder in (os.path.join(self.home, u"missing", u"folder"),
                       os.path.join(self.home, u"   ")):
            act = road(path=folder)
            result = self.run_command(act)
            self.assertIsNone(result.error, repr(folder))
            self.assertFalse(os.path.exists(folder), repr(folder))
            self.assertEqual(files_under(self.home), [])
            self.assertFalse(os.path.exists(os.path.join(self.home,
                                                         u"Downloads")))
            self.assertEqual(len(result.printed), 1, result.printed)
            self.assertFalse(act.screen.closed)
            self.assertEqual(self.service.requests()[-1], "/server/cities")

    def test_same_choices_twice_replace_the_file(self):
        path = os.path.join(default_folder(self.home), ROAD_FILE)
        for size in (SIZE, 1000):
            self.service.set_file_size(size)
            result = self.run_command(road())
            self.assertIsNone(result.error)
            self.assertEqual(result.printed, [u"Full Path: " + path])
        self.assertEqual(read_bytes(path), self.service.file_body(ROAD))
        self.assertEqual(len(read_bytes(path)), 1000)
        self.assertEqual(os.listdir(default_folder(self.home)), [ROAD_FILE])

    def test_replacing_where_rename_does_not_overwrite(self):
        # Renaming onto an existing file fails on Windows; the command must
        # still replace the earlier file, and keep it if the move fails.
        real_rename = os.rename
        locked = []

        def windows_rename(source, target):
            if os.path.exists(target):
                raise OSError(errno.EEXIST, "File exists", target)
            if locked and os.path.basename(target) == ROAD_FILE and \
                    source.endswith(".part"):
                raise OSError(errno.EACCES, "Permission denied", target)
            real_rename(source, target)

        path = os.path.join(default_folder(self.home), ROAD_FILE)
        write_bytes(path, b"earlier file")
        with patched(os, "rename", windows_rename):
            result = self.run_command(road())
        self.assertIsNone(result.error)
        self.assertEqual(read_bytes(path), self.service.file_body(ROAD))
        self.assertEqual(os.listdir(default_folder(self.home)), [ROAD_FILE])

        # the failure twin: the new file cannot be moved into place
        write_bytes(path, b"earlier file")
        locked.append(True)
        with patched(os, "rename", windows_rename):
            result = self.run_command(road())
        self.assertIsNotNone(result.error)
        self.assertEqual(read_bytes(path), b"earlier file")
        self.assertEqual(os.listdir(default_folder(self.home)), [ROAD_FILE])
        self.assertEqual(result.printed, [])

    def test_requests_carry_the_timeout_and_the_body_is_read_in_chunks(self):
        opened = []
        reads = []

        class Socket(object):
            """The connection's socket, its reads recorded."""

            def __init__(self, sock):
                self.sock = sock

            def recv(self, size, *args):
                reads.append(size)
                return self.sock.recv(size, *args)

            def __getattr__(self, name):
                if name == "sock":
                    raise AttributeError(name)
                return getattr(self.sock, name)

        real = httplib.HTTPSConnection

        class Connection(real):
            def __init__(self, *args, **kwargs):
                real.__init__(self, *args, **kwargs)
                opened.append((self.host, self.port, self.timeout))

            def connect(self):
                real.connect(self)
                self.sock = Socket(self.sock)

        with patched(httplib, "HTTPSConnection", Connection):
            result = self.run_command(road(),
                                      constants={"REQUEST_TIMEOUT": 7})
        self.assertIsNone(result.error)
        # the engine's own timeout only backs the command's clock up
        service = (SERVICE_HOST_NAME, self.service.port, 14)
        self.assertEqual(opened, [service, service])
        self.assertTrue(reads and all(0 < n <= 64 * 1024 for n in reads),
                        reads)
        if not ON_HOST_ENGINE:
            # (the host's engine copies the body past the socket's reads,
            # through its platform's stream)
            self.assertTrue(len(reads) > SIZE // (64 * 1024), reads)
        path = os.path.join(default_folder(self.home), ROAD_FILE)
        self.assertEqual(read_bytes(path), self.service.file_body(ROAD))

    def test_body_arrives_beside_the_target_and_moves_in_at_the_end(self):
        folder = default_folder(self.home)
        path = os.path.join(folder, ROAD_FILE)
        write_bytes(path, b"earlier file")
        self.service.fault("slow_body", chunk=16 * 1024, delay=0.2)
        seen = []
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                names = sorted(os.listdir(folder))
                if len(names) > 1:
                    content = read_bytes(path)
                    # still there after the read: the file read was the
                    # one that stood before the move
                    if len(os.listdir(folder)) > 1:
                        seen.append((names, content))
                stop.wait(0.05)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            result = self.run_command(road())
        finally:
            stop.set()
            watcher.join()
        self.assertIsNone(result.error)
        self.assertTrue(seen, "no temporary file seen during the download")
        for names, content in seen:
            # the earlier file stays whole until the new one is complete
            self.assertEqual(content, b"earlier file")
            self.assertEqual(len(names), 2, names)
            # short and of a fixed length, so it fits where the name fits
            temporary = [name for name in names if name != ROAD_FILE]
            self.assertEqual(len(temporary[0]), len(u".nimbrel-01234567.part"),
                             names)
        self.assertEqual(read_bytes(path), self.service.file_body(ROAD))
        self.assertEqual(os.listdir(folder), [ROAD_FILE])


class DefaultFolderTest(CommandTestCase):
    """The default folder is made when missing, also when another program
    makes it at the same moment; what stands in its way is named."""

    def setUp(self):
        super(DefaultFolderTest, self).setUp()
        self.service.set_cities(CITIES)
        self.folder = default_folder(self.home)

    def test_folder_made_meanwhile_by_another_program_is_used(self):
        real_makedirs = os.makedirs

        def made_by_another_first(path, *args):
            real_makedirs(path, *args)
            raise OSError(errno.EEXIST, "File exists", path)

        with patched(os, "makedirs", made_by_another_first):
            result = self.run_command(road())
        self.assertIsNone(result.error)
        path = os.path.join(self.folder, ROAD_FILE)
        self.assertEqual(read_bytes(path), self.service.file_body(ROAD))

    def test_entry_in_the_way_is_named(self):
        downloads = os.path.join(self.home, u"Downloads")
        nimbrel = os.path.join(downloads, u"nimbrel")
        nowhere = os.path.join(self.home, u"nowhere")
        # the host's engine tells no link from what it leads to (its
        # os.path.islink is always False): a link there is "not a folder"
        link = u"link" if not ON_HOST_ENGINE else u"not a folder"
        # (what stands where, the entry named, the words that say why)
        for make, named, why in [
                (lambda: os.symlink(nowhere, self.folder), self.folder,
                 link),
                (lambda: os.symlink(nowhere, downloads), downloads, link),
                (lambda: write_bytes(nimbrel, b"a file"), nimbrel,
                 u"not a folder")]:
            if os.path.lexists(downloads):
                try:
                    os.remove(downloads)  # a link
                except OSError:
                    shutil.rmtree(downloads)
            if named == self.folder:
                os.makedirs(nimbrel)
            make()
            result = self.run_command(road())
            self.assertIsInstance(result.error, IOError, named)
            message = u"%s" % (result.error,)
            for word in (named, self.folder, why):
                self.assertIn(word, message, (named, message))
            self.assertNotIn(u"File exists", message)
            self.assertEqual(self.service.requests()[-1], "/server/cities")
            self.assertFalse(os.path.exists(nowhere))


class FileNameLengthTest(CommandTestCase):

    def test_longest_name_that_fits_is_saved_and_a_longer_one_is_refused(
            self):
        ending = u"-tmy-1979-2023.epw"
        # (code, saved): 255 bytes fit, 256 do not, also when the bytes
        # come from two-byte characters
        for code, fits in ((u"c" * (254 - len(ending)), True),
                           (u"c" * (255 - len(ending)), True),
                           (u"c" * (256 - len(ending)), False),
                           (u"\xfc" * 118 + u"c", True),
                           (u"\xfc" * 119, False)):
            self.service.reset()
            self.service.set_cities([[code, u"Long"]])
            self.service.set_file_size(SIZE)
            result = self.run_command(road(u"Long"))
            folder = default_folder(self.home)
            path = os.path.join(folder, code + ending)
            if fits:
                self.assertIsNone(result.error, len(code))
                self.assertEqual(read_bytes(path), self.service.file_body(
                    self.service.requests()[-1]))
                os.remove(path)
                self.assertEqual(os.listdir(folder), [], len(code))
            else:
                self.assertIsNone(result.error, len(code))
                self.assertEqual(len(result.printed), 1, result.printed)
                self.assertIn(u"255", result.printed[0])
                self.assertEqual(self.service.requests(), ["/server/cities"])


def is_read_only(path):
    """Windows' read-only attribute, as the simulation keeps it: no write
    permission bit."""
    return not os.stat(path).st_mode & stat.S_IWUSR


class WindowsRules(object):
    """os.rename, os.remove and os.access as Windows has them, for a with
    block: a rename never overwrites, a read-only file cannot be removed
    and is not writable, whoever runs the test."""

    def __init__(self, locked_names=()):
        self.locked_names = locked_names

    def rename(self, source, target):
        if os.path.exists(target):
            raise OSError(errno.EEXIST, "File exists", target)
        self.real_rename(source, target)

    def remove(self, path):
        if is_read_only(path) or any(
                os.path.basename(path).endswith(ending)
                for ending in self.locked_names):
            raise OSError(errno.EACCES, "Access is denied", path)
        self.real_remove(path)

    def access(self, path, mode):
        if mode & os.W_OK and os.path.isfile(path) and is_read_only(path):
            return False
        return self.real_access(path, mode)

    def __enter__(self):
        self.real_rename, self.real_remove, self.real_access = (
            os.rename, os.remove, os.access)
        os.rename, os.remove, os.access = self.rename, self.remove, self.access

    def __exit__(self, *exc):
        os.rename, os.remove, os.access = (
            self.real_rename, self.real_remove, self.real_access)
        return False


class ShownPathTest(CommandTestCase):
    """Paths reach the printed line and the messages as shown_text shows
    them: a home folder holding a line break forges no line of its own."""

    def setUp(self):
        super(ShownPathTest, self).setUp()
        self.service.set_cities(CITIES)
        self.service.set_file_size(SIZE)
        home = os.path.join(self.tmp, u"ho\nme\u2028")
        os.mkdir(home)
        os.environ["HOME"] = home
        self.folder = default_folder(home)
        self.path = os.path.join(self.folder, ROAD_FILE)
        self.shown_path = self.path.replace(u"\n", u"\\x0a").replace(
            u"\u2028", u"\\u2028")

    def assert_shown(self, text, shown, case):
        self.assertIn(shown, text, case)
        self.assertNotIn(u"\n", text, case)
        self.assertNotIn(u"\u2028", text, case)

    def test_full_path_line_is_shown_escaped(self):
        result = self.run_command(road())
        self.assertIsNone(result.error)
        self.assertEqual(read_bytes(self.path), self.service.file_body(ROAD))
        self.assertEqual(result.printed, [u"Full Path: " + self.shown_path])

    def test_messages_naming_a_folder_or_file_show_it_escaped(self):
        downloads = os.path.dirname(os.path.dirname(self.folder))
        write_bytes(os.path.join(downloads, u"nimbrel"), b"a file")
        result = self.run_command(road())
        self.assert_shown(u"%s" % (result.error,),
                          self.shown_path[:-len(ROAD_FILE) - 1], "in the way")
        shutil.rmtree(downloads)

        write_bytes(self.path, b"earlier file")
        os.chmod(self.path, 0o444)
        with WindowsRules():
            result = self.run_command(road())
        self.assert_shown(u"%s" % (result.error,), self.shown_path,
                          "read-only")
        os.chmod(self.path, 0o644)

        self.service.fault("drop_body", after=100)
        result = self.run_command(road())
        self.assert_shown(u"%s" % (result.error,), self.shown_path, "cut")
        self.assertEqual(read_bytes(self.path), b"earlier file")


class ReadOnlyEarlierFileTest(CommandTestCase):
    """An earlier file the user may not write is never replaced, and no
    file moved aside stays behind."""

    def setUp(self):
        super(ReadOnlyEarlierFileTest, self).setUp()
        self.service.set_cities(CITIES)
        self.service.set_file_size(SIZE)
        self.folder = default_folder(self.home)
        self.path = os.path.join(self.folder, ROAD_FILE)

    def test_read_only_file_is_kept_under_windows_rules(self):
        write_bytes(self.path, b"earlier file")
        os.chmod(self.path, 0o444)
        with WindowsRules():
            result = self.run_command(road())
        self.assertIsInstance(result.error, IOError)
        message = u"%s" % (result.error,)
        self.assertIn(self.path, message)
        self.assertIn(u"read-only", message)
        self.assertEqual(read_bytes(self.path), b"earlier file")
        self.assertEqual(os.listdir(self.folder), [ROAD_FILE])
        self.assertEqual(self.service.requests(), ["/server/cities"])
        self.assertEqual(result.printed, [])
        # the twin: the same file, writable, is replaced
        os.chmod(self.path, 0o644)
        with WindowsRules():
            result = self.run_command(road())
        self.assertIsNone(result.error)
        self.assertEqual(read_bytes(self.path), self.service.file_body(ROAD))
        self.assertEqual(os.listdir(self.folder), [ROAD_FILE])

    def test_nothing_moved_aside_stays_behind(self):
        command = host.load_command(self.script_path)
        source = os.path.join(self.folder, u".nimbrel-00000000.part")
        # (earlier file read-only, names whose removal fails, error kind)
        for read_only, locked, error in (
                (True, (), command.ReadOnlyFileError),
                (False, (".old",), OSError)):
            write_bytes(self.path, b"earlier file")
            os.chmod(self.path, 0o444 if read_only else 0o644)
            write_bytes(source, b"new file")
            with WindowsRules(locked):
                self.assertRaises(error, command.replace_file, source,
                                  self.path)
            self.assertEqual(read_bytes(self.path), b"earlier file", locked)
            self.assertEqual(read_bytes(source), b"new file", locked)
            self.assertEqual(sorted(os.listdir(self.folder)),
                             sorted([ROAD_FILE, os.path.basename(source)]),
                             locked)
            os.chmod(self.path, 0o644)
            os.remove(source)

    @unittest.skipUnless(hasattr(os, "getuid") and os.getuid() == 0
                         and os.path.exists(SETPRIV),
                         "needs root and setpriv to run as another user")
    def test_file_another_user_cannot_write_is_kept_on_posix(self):
        # Permission bits do not stop root, so the command runs as nobody,
        # in a folder of nobody's, beside a file of root's; POSIX would let
        # a rename replace it. Nobody gets a copy of all it reads (plug-in,
        # stand-ins, CA) in a room it may enter: the checkout may lie in a
        # folder only root may enter.
        room = room_for_another_user("nimbrel-nobody-")
        self.addCleanup(shutil.rmtree, room, True)
        home = os.path.join(room, u"home")
        plugin = os.path.join(room, u"plugin")
        shutil.copytree(self.plugin_dir, plugin)
        standin = copy_standins(os.path.join(room, u"standin"))
        ca = os.path.join(room, u"ca.pem")
        shutil.copyfile(self.service.ca, ca)
        folder = default_folder(home)
        path = os.path.join(folder, ROAD_FILE)
        write_bytes(path, b"earlier file")
        for top, _, names in os.walk(room):
            os.chmod(top, 0o755)
            os.chown(top, NOBODY, NOBODY)
            for name in names:
                os.chmod(os.path.join(top, name), 0o644)
        script = os.path.join(plugin, facts.DEV, facts.SCRIPT_NAME)

        def run_as_nobody():
            env = launcher.engine_env(ca, home=home, tmpdir=room,
                                      standin_dir=standin)
            process = subprocess.Popen(
                [SETPRIV, "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                 "--clear-groups", "--", launcher.find_engine(), "-B",
                 os.path.join(standin, "host.py"), script,
                 "--service-host", self.service.host, "--demo"],
                env=env, cwd=room, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE)
            out, err = process.communicate()
            return process.returncode, out, err

        code, out, err = run_as_nobody()
        self.assertEqual(code, 1, (out, err))
        self.assertIn(b"read-only", err)
        self.assertIn(path.encode("utf-8"), err)
        self.assertEqual(read_bytes(path), b"earlier file")
        self.assertEqual(os.listdir(folder), [ROAD_FILE])
        # the twin: the same file, nobody's own, is replaced
        os.chown(path, NOBODY, NOBODY)
        code, out, err = run_as_nobody()
        self.assertEqual(code, 0, (out, err))
        self.assertIn(b"Full Path: " + path.encode("utf-8"), out)
        self.assertEqual(read_bytes(path), self.service.file_body(
            self.service.requests()[-1]))
        self.assertEqual(os.listdir(folder), [ROAD_FILE])
