"""The weather file's body copied by the platform's own stream and file
(the engine's TLS stream read into a byte array, written with a
FileStream) where the engine's stream can be reached, by the engine's own
reads and file elsewhere: the same bytes saved, the same counters moved
and the same failures either way.

On the host's engine (IronPython) these run against its real TLS stream
and .NET's FileStream; elsewhere against the stand-ins of
standin/dotnet_system.py, which behave as .NET documents them."""

import os
import shutil
import sys
import threading
import unittest

import dotnet_system
import host
from testing import CommandTestCase

from command_support import ROAD, ROAD_FILE, default_folder, read_bytes

ON_HOST_ENGINE = sys.platform == "cli"
# Several reads of every size the copiers use, and not a whole number of
# them.
SIZE = 5 * 128 * 1024 + 4321
OK = "HTTP/1.1 200 OK\r\n"
# Bytes of the body that come in the same write as the head, so that the
# command's reader holds them when the copier is made.
PREFIX_SIZE = 3000
PLATFORM, PYTHON = "PlatformFileCopier", "PythonFileCopier"
# What the refusal of a file without a length or chunks says.
UNFRAMED = u"sent the file without saying how long it is"


class Meter(object):
    """The interface thread's meter: every value it was moved to; it stops
    the request once `stop_after` bytes of the body have come."""

    def __init__(self, stop_after=None):
        self.values = []
        self.stop_after = stop_after
        self.request = None

    def begin(self, length):
        pass

    def advance(self, received):
        self.values.append(received)
        if self.stop_after is not None and received >= self.stop_after:
            self.request.stop()

    def hide(self):
        pass


# A full disk as each engine reports a write to it: .NET's IOException on
# Windows and on Mono (the host's engine shows both as IOError, errno the
# Windows error code), and the system's message without a number (jython).
DOTNET_DISK_FULL = [
    (u"Windows", u"There is not enough space on the disk.",
     dotnet_system.ERROR_DISK_FULL),
    (u"Mono", u"Disk full. Path /x/.nimbrel-00000000.part",
     dotnet_system.ERROR_HANDLE_DISK_FULL),
]
ENGINE_DISK_FULL = u"No space left on device"


class GoneMeter(Meter):
    """A meter that, once `after` bytes of the body have come, does
    `act(path)` to the temporary file (`find()` gives its path) as another
    program would."""

    def __init__(self, find, act, after):
        Meter.__init__(self)
        self.find, self.act, self.after = find, act, after
        self.acted = False

    def advance(self, received):
        Meter.advance(self, received)
        if self.act is not None and not self.acted and \
                received >= self.after:
            path = self.find()
            if path is not None:
                self.act(path)
                self.acted = True


class FailingSystem(object):
    """The .NET namespace with a FileStream that fails as a full disk does
    (`message`, `hresult`) once `room` bytes have been written to it;
    `before_failing()` runs first."""

    def __init__(self, system, room, before_failing=lambda: None,
                 message=DOTNET_DISK_FULL[0][1],
                 hresult=DOTNET_DISK_FULL[0][2]):
        self.system = system
        self.room = room
        self.before_failing = before_failing
        self.message, self.hresult = message, hresult

    def __getattr__(self, name):
        if name == "IO":
            return FailingIO(self)
        return getattr(self.system, name)


class FailingIO(object):
    def __init__(self, failing):
        self.failing = failing

    def __getattr__(self, name):
        return getattr(self.failing.system.IO, name)

    def FileStream(self, *args):
        failing = self.failing
        real = failing.system.IO.FileStream(*args)

        class Stream(object):
            def Write(self, buffer, offset, count):
                if count > failing.room:
                    failing.before_failing()
                    raise failing.system.IO.IOException(failing.message,
                                                        failing.hresult)
                failing.room -= count
                real.Write(buffer, offset, count)

            def Flush(self):
                real.Flush()

            def Dispose(self):
                real.Dispose()
        return Stream()


def engine_disk_full():
    """The error the engine's own file raises for a write to a full disk:
    on the host's engine .NET's IOException (as Mono raises it), elsewhere
    the system's message without a number (as jython raises it)."""
    if ON_HOST_ENGINE:
        import System.IO
        _, message, hresult = DOTNET_DISK_FULL[1]
        return System.IO.IOException(message, hresult)
    return IOError(ENGINE_DISK_FULL)


class FailingFile(object):
    """The engine's file opened "wb", whose writes fail as a full disk's
    do on this engine once `room` bytes have been written."""

    def __init__(self, path, room):
        self.file = open(path, "wb")
        self.room = room

    def write(self, data):
        if len(data) > self.room:
            raise engine_disk_full()
        self.room -= len(data)
        self.file.write(data)

    def close(self):
        self.file.close()


class BodyCopierTest(CommandTestCase):

    def setUp(self):
        super(BodyCopierTest, self).setUp()
        self.module = module = host.load_command(self.script_path)
        host_name = self.service.host
        if ON_HOST_ENGINE:
            # the engine checks the host name, and the certificate names
            # the loopback address as a DNS name only under this name
            host_name = host_name.replace("127.0.0.1", "localhost")
        module.SERVICE_HOST = host_name
        module.REQUEST_TIMEOUT = 5
        module.handle_host_messages = lambda: None
        if not ON_HOST_ENGINE:
            module.platform_system = lambda: dotnet_system.System
            module.engine_tls_stream = dotnet_system.TlsStream
        # as the command builds it: a byte string where the engine has them
        self.url = str("https://%s%s" % (host_name, ROAD))
        self.folder = default_folder(self.home)
        os.makedirs(self.folder)
        self.path = os.path.join(self.folder, ROAD_FILE)
        self.service.set_file_size(SIZE)
        self.body = self.service.file_body(ROAD)

    def serve(self, kind=None, **params):
        self.service.reset()
        self.service.set_file_size(SIZE)
        if kind is not None:
            self.service.fault(kind, **params)

    def fetch(self, meter=None):
        """Runs the weather file's request as the command does, its body
        written by the copier file_copier makes. Returns (the error or
        None, what the run left: "copiers", the name of each copier made,
        "copies", what each copy() returned or raised, "pending", the
        bytes the reader held when the body began, "request", "answer",
        "meter")."""
        module = self.module
        meter = meter or Meter()
        seen = {"copiers": [], "copies": [], "pending": None, "meter": meter,
                "answer": None}
        real_copier = module.file_copier

        def file_copier(*args):
            copier = real_copier(*args)
            seen["copiers"].append(type(copier).__name__)
            copy = copier.copy

            def recorded(reader, count):
                try:
                    moved = copy(reader, count)
                except BaseException as error:
                    seen["copies"].append((count, error))
                    raise
                seen["copies"].append((count, moved))
                return moved
            copier.copy = recorded
            return copier
        module.file_copier = file_copier
        partial = module.temporary_name(self.path, "part")

        def consume(answer, request):
            seen["answer"] = answer
            seen["pending"] = answer.reader.pending()
            return module.write_partial(answer, request, partial, self.path)
        request = module.BackgroundRequest(self.url, consume, meter)
        meter.request = seen["request"] = request
        try:
            saved = request.outcome()
        except Exception as error:
            request.stop(by_person=False)
            # jython's TLS read may wake only at the socket's own timeout
            # after a stop (the host's engine wakes at once)
            request.wait_ended(3 * module.REQUEST_TIMEOUT *
                               module.SOCKET_TIMEOUT_FACTOR)
            self.assertTrue(request.ended, u"the reading thread goes on")
            self.assertFalse(os.path.exists(partial))
            return error, seen
        finally:
            module.file_copier = real_copier
        os.rename(saved, self.path)
        return None, seen

    def assert_saved(self, result, expected, copier, case):
        error, seen = result
        self.assertIsNone(error, (case, error))
        self.assertEqual(seen["copiers"], [copier], case)
        self.assertEqual(read_bytes(self.path), expected, case)
        request, answer = seen["request"], seen["answer"]
        self.assertEqual(request.body_received, len(expected), case)
        # every byte read from the stream counted, by both counters
        self.assertEqual(request.arrived, answer.reader.received, case)
        self.assertGreater(answer.reader.received, len(expected), case)
        self.assertEqual(os.listdir(self.folder), [ROAD_FILE], case)

    def assert_failed(self, result, kind, words, case):
        error, seen = result
        self.assertIsInstance(error, kind, (case, error))
        message = u"%s" % (error,)
        for word in words:
            self.assertIn(word, message, (case, message))
        self.assertFalse(os.path.exists(self.path), case)
        if os.path.isdir(self.folder):
            self.assertEqual(os.listdir(self.folder), [], case)
        return seen

    def test_bodies_of_every_framing_are_saved_whole(self):
        # ASCII, which the service's control takes as text on every engine
        prefix = "0123456789" * (PREFIX_SIZE // 10)
        cases = [
            (u"a length", None, {}, self.body),
            (u"chunked", "chunked", {}, self.body),
            (u"bytes buffered after the head", "raw",
             {"head": OK + "Content-Length: %d\r\n\r\n%s"
              % (PREFIX_SIZE + SIZE, prefix), "body": "file"},
             prefix + self.body),
            (u"all of it buffered after the head", "raw",
             {"head": OK + "Content-Length: %d\r\n\r\n%s"
              % (PREFIX_SIZE, prefix), "body": "empty"},
             prefix),
        ]
        for case, kind, params, expected in cases:
            self.serve(kind, **params)
            result = self.fetch()
            self.assert_saved(result, expected, PLATFORM, case)
            seen = result[1]
            if case.startswith(u"bytes buffered"):
                self.assertGreater(seen["pending"], 0, case)
                self.assertTrue(seen["copies"], case)
            if case.startswith(u"all of it"):
                self.assertEqual(seen["pending"], PREFIX_SIZE, case)
                self.assertEqual(seen["copies"], [], case)
            os.remove(self.path)
        # the twin: the body up to the end of the connection, which no
        # copier is made for
        self.serve("raw", head=OK + "\r\n", body="file")
        seen = self.assert_failed(self.fetch(),
                                  self.module.UnusableAnswerError,
                                  [UNFRAMED], u"to the end")
        self.assertEqual(seen["copiers"], [])

    def test_fallback_saves_the_same_bytes(self):
        def missing(sock):
            return sock.no_such_field

        def no_platform():
            raise ImportError("No module named System")
        cases = [(u"no stream found", "engine_tls_stream", lambda sock: None),
                 (u"its field gone", "engine_tls_stream", missing),
                 (u"no .NET", "platform_system", no_platform)]
        if ON_HOST_ENGINE:
            cases.append((u"another engine version",
                          "PLATFORM_ENGINE_VERSIONS", ()))
        for case, name, value in cases:
            for framing in (None, "chunked"):
                self.serve(framing)
                kept = getattr(self.module, name)
                setattr(self.module, name, value)
                try:
                    result = self.fetch()
                finally:
                    setattr(self.module, name, kept)
                self.assert_saved(result, self.body, PYTHON, (case, framing))
                os.remove(self.path)
        # the twin: with the stream found, the platform's copier
        self.serve("chunked")
        self.assert_saved(self.fetch(), self.body, PLATFORM, u"found")

    def test_a_body_cut_short_is_not_saved(self):
        cases = [
            (u"a length", "drop_body", {"after": 100000},
             [u"ended after 100000 of %d bytes" % SIZE]),
            (u"chunked", "chunked", {"after": 100000},
             [u"before its last chunk"]),
        ]
        for case, kind, params, words in cases:
            self.serve(kind, **params)
            seen = self.assert_failed(self.fetch(), IOError, words, case)
            self.assertEqual(seen["copiers"], [PLATFORM], case)
            # the copy came back short rather than failing
            count, moved = seen["copies"][-1]
            self.assertIsInstance(moved, int, case)
            self.assertLess(moved, count, case)

    def test_an_empty_body_is_not_saved(self):
        for case, head, words, copiers in (
                (u"a length of 0", OK + "Content-Length: 0\r\n\r\n",
                 u"the answer's body is empty", [PLATFORM]),
                (u"chunked", OK + "Transfer-Encoding: chunked\r\n\r\n"
                 "0\r\n\r\n", u"the answer's body is empty", [PLATFORM]),
                # refused at its head: it might have been cut at once
                (u"the connection closed at once", OK + "\r\n", UNFRAMED,
                 [])):
            self.serve("raw", head=head, body="empty")
            seen = self.assert_failed(
                self.fetch(), self.module.UnusableAnswerError, [words], case)
            self.assertEqual(seen["copiers"], copiers, case)
            self.assertEqual(seen["request"].body_received, 0, case)

    def test_a_stopped_copy_saves_nothing(self):
        # the service stalls inside the body; the meter stops the request
        # once part of it has come, while the copier waits for the rest
        self.serve("stall_body", after=64 * 1024, seconds=60)
        error, seen = self.fetch(Meter(stop_after=1))
        self.assertIsInstance(error, self.module.RequestStoppedError)
        self.assertEqual(seen["copiers"], [PLATFORM])
        count, outcome = seen["copies"][-1]
        # the copy did not end as a success: it raised, or came back short
        self.assertTrue(isinstance(outcome, BaseException) or
                        outcome < count, (count, outcome))
        self.assertFalse(os.path.exists(self.path))
        self.assertEqual(os.listdir(self.folder), [])
        # the twin: not stopped, the same stall ends and the file is saved
        self.serve("stall_body", after=64 * 1024, seconds=0.5)
        self.assert_saved(self.fetch(Meter()), self.body, PLATFORM,
                          u"not stopped")

    def test_the_meter_moves_while_the_body_comes(self):
        self.serve("slow_body", chunk=32 * 1024, delay=0.05)
        error, seen = self.fetch()
        self.assert_saved((error, seen), self.body, PLATFORM, u"slow")
        between = set(seen["meter"].values) - set([0, SIZE])
        self.assertGreaterEqual(len(between), 3, seen["meter"].values)

    def test_a_failing_write_saves_nothing_and_says_why(self):
        module = self.module
        system = module.platform_system()
        gone = []

        def remove_folder():
            shutil.rmtree(self.folder)
            gone.append(True)
        full = [self.folder, ROAD_FILE, u"is full"]
        cases = [
            (u"the folder gone", remove_folder, DOTNET_DISK_FULL[0],
             module.DownloadFolderGoneError, [self.folder, ROAD_FILE,
                                              u"no longer there"])]
        cases += [(u"the disk full (%s)" % name, lambda: None,
                   (name, message, hresult), module.DiskFullError, full)
                  for name, message, hresult in DOTNET_DISK_FULL]
        for case, before_failing, (_, message, hresult), kind, words \
                in cases:
            for framing in (None, "chunked"):
                if not os.path.isdir(self.folder):
                    os.makedirs(self.folder)
                self.serve(framing)
                module.platform_system = lambda: FailingSystem(
                    system, 200000, before_failing, message, hresult)
                result = self.fetch()
                seen = self.assert_failed(result, kind, words,
                                          (case, framing))
                self.assert_named_as_known(result[0], (case, framing))
                self.assertEqual(seen["copiers"], [PLATFORM], case)
                self.assertNotIsInstance(result[0],
                                         module.RequestStoppedError, case)
        self.assertTrue(gone)
        # the twin: room enough, the file is saved
        if not os.path.isdir(self.folder):
            os.makedirs(self.folder)
        self.serve()
        module.platform_system = lambda: FailingSystem(system, SIZE)
        self.assert_saved(self.fetch(), self.body, PLATFORM, u"room")

    def assert_named_as_known(self, error, case):
        """The error's line names no hidden file of the command's and no
        engine's error number."""
        message = u"%s" % (error,)
        self.assertNotIn(u".part", message, case)
        self.assertNotIn(u"Errno", message, case)
        self.assertNotIn(u"\n", message, case)

    def test_a_full_disk_is_named_by_the_engines_own_copy_too(self):
        module = self.module
        module.engine_tls_stream = lambda sock: None
        for room, saved in ((200000, False), (2 * SIZE, True)):
            module.open = lambda path, mode: FailingFile(path, room)
            try:
                self.serve("chunked")
                result = self.fetch()
            finally:
                del module.open
            if saved:
                self.assert_saved(result, self.body, PYTHON, room)
                continue
            seen = self.assert_failed(result, module.DiskFullError,
                                      [self.folder, ROAD_FILE, u"is full"],
                                      room)
            self.assert_named_as_known(result[0], room)
            self.assertEqual(seen["copiers"], [PYTHON])

    def test_a_temporary_file_gone_meanwhile_is_named(self):
        # Another program removes or renames the file being written once
        # part of the body has come; writes into it go on unharmed, as
        # this system allows.
        module = self.module
        found = {}

        def part_file():
            names = [name for name in os.listdir(self.folder)
                     if name.endswith(u".part")]
            return os.path.join(self.folder, names[0]) if names else None

        def moved_aside(path):
            found["aside"] = path + u".moved"
            os.rename(path, found["aside"])
        copiers = ((PLATFORM, module.engine_tls_stream),
                   (PYTHON, lambda sock: None))
        for copier, stream in copiers:
            for how, act in ((u"removed", os.remove),
                             (u"renamed", moved_aside), (u"left", None)):
                case = (copier, how)
                module.engine_tls_stream = stream
                self.serve("slow_body", chunk=64 * 1024, delay=0.05)
                meter = GoneMeter(part_file, act, after=100000)
                result = self.fetch(meter)
                if act is None:
                    self.assert_saved(result, self.body, copier, case)
                    os.remove(self.path)
                    continue
                self.assertTrue(meter.acted, case)
                left = [found.pop("aside")] if how == u"renamed" else []
                error = result[0]
                self.assertIsInstance(error, module.TemporaryFileGoneError,
                                      (case, error))
                message = u"%s" % (error,)
                for word in (ROAD_FILE, self.folder, u"removed or renamed"):
                    self.assertIn(word, message, case)
                self.assertNotIn(u"Errno", message, case)
                self.assertEqual(result[1]["copiers"], [copier], case)
                self.assertFalse(os.path.exists(self.path), case)
                # nothing of the command's left; what was moved aside is
                # the other program's
                self.assertEqual([os.path.join(self.folder, name) for name
                                  in os.listdir(self.folder)], left, case)
                for path in left:
                    os.remove(path)

    def test_a_folder_gone_before_the_body_is_named(self):
        for copier, stream in ((PLATFORM, self.module.engine_tls_stream),
                               (PYTHON, lambda sock: None)):
            self.module.engine_tls_stream = stream
            shutil.rmtree(self.folder)
            self.serve()
            seen = self.assert_failed(
                self.fetch(), self.module.DownloadFolderGoneError,
                [self.folder, ROAD_FILE], copier)
            self.assertEqual(seen["copiers"], [], copier)
            os.makedirs(self.folder)


class VersionGateTest(unittest.TestCase):
    """The engines whose TLS stream the platform copier reads: the host's
    engine, in the versions whose TLS object keeps no bytes beside its
    stream. Every other engine or version takes the engine's own reads."""

    @classmethod
    def setUpClass(cls):
        cls.command = host.load_command(CommandTestCase.SCRIPT_SOURCE)

    def test_only_the_versions_read_take_the_stream(self):
        cases = [
            # the versions read, their first and last and a pre-release
            ("cli", (2, 7, 7, "final", 0), True),
            ("cli", (2, 7, 9, "final", 0), True),
            ("cli", (2, 7, 10, "candidate", 1), True),
            ("cli", (2, 7, 12, "final", 0), True),
            # versions not read: before, after, and the next major ones
            ("cli", (2, 7, 6, "final", 0), False),
            ("cli", (2, 7, 0, "final", 0), False),
            ("cli", (2, 7, 13, "final", 0), False),
            ("cli", (2, 8, 7, "final", 0), False),
            ("cli", (3, 4, 0, "final", 0), False),
            ("cli", (3, 4, 1, "final", 0), False),
            # another engine with a version read
            ("java1.8.0_402", (2, 7, 12, "final", 0), False),
            ("linux2", (2, 7, 12, "final", 0), False),
            # this engine, its own version object: the host's takes it
            (sys.platform, sys.version_info, ON_HOST_ENGINE),
        ]
        for platform, version, expected in cases:
            self.assertEqual(
                self.command.stream_readable_on(platform, version),
                expected, (platform, version))
