"""Two runs of the command saving the same file at once (two host windows,
the same city and years): every order of their file operations, with a
rename that never overwrites (the host's engine, on every system) and with
one that does (POSIX). Whatever the order, the file is one of the two whole
downloads and nothing moved aside or half-saved stays beside it."""

import errno
import os
import shutil
import threading
import time
import unittest

import host
from testing import CommandTestCase, scratch_dir

TARGET = u"abc-tmy-1979-2023.epw"
EARLIER = b"earlier file"
DOWNLOADS = {"A": b"download of run A", "B": b"download of run B"}
# A run that takes more steps than this never ends.
STEP_LIMIT = 200
# Seconds a step may take before the test counts the savers as stuck.
STUCK = 60


class Turns(object):
    """Lets the savers' file operations happen one at a time, in the order
    of `choices` (a saver's name per step; the first ready saver once they
    run out), and records each step as (ready savers, chosen saver, its
    operation)."""

    def __init__(self, choices):
        self.choices = list(choices)
        self.steps = []
        self.condition = threading.Condition()
        self.ready = set()
        self.ended = set()
        self.running = None
        self.pending = {}

    def wait(self, who, operation):
        """Called by a saver before each file operation."""
        with self.condition:
            if self.running == who:
                self.running = None
            self.ready.add(who)
            self.pending[who] = operation
            self.condition.notify_all()
            while self.running != who:
                self.condition.wait()

    def end(self, who):
        with self.condition:
            self.ended.add(who)
            self.running = None
            self.condition.notify_all()

    def run(self, savers):
        """Runs each saver (name -> function) in a thread of its own, one
        step at a time, until all have ended."""
        for name, saver in sorted(savers.items()):
            thread = threading.Thread(target=self.until_end,
                                      args=(name, saver))
            thread.daemon = True
            thread.start()
        with self.condition:
            while True:
                started = time.time()
                while (self.running is not None
                       or len(self.ready) + len(self.ended) < len(savers)):
                    if time.time() - started > STUCK:
                        raise AssertionError("the savers are stuck after "
                                             "steps %r" % self.steps)
                    self.condition.wait(1)
                if not self.ready:
                    return
                if len(self.steps) >= STEP_LIMIT:
                    raise AssertionError("the savers never end: %r"
                                         % self.steps)
                ready = sorted(self.ready)
                step = len(self.steps)
                chosen = (self.choices[step] if step < len(self.choices)
                          else ready[0])
                self.steps.append((ready, chosen, self.pending[chosen]))
                self.ready.discard(chosen)
                self.running = chosen
                self.condition.notify_all()

    def until_end(self, name, saver):
        try:
            saver()
        finally:
            self.end(name)


def every_order(run_once):
    """Calls run_once(choices) for every order of the savers' steps, depth
    first: each run replays the choices before the one it changes."""
    choices = []
    while True:
        steps = run_once(choices)
        for i in range(len(steps) - 1, -1, -1):
            ready, chosen = steps[i][:2]
            later = [name for name in ready if name > chosen]
            if later:
                choices = [step[1] for step in steps[:i]] + [later[0]]
                break
        else:
            return


class SteppedFiles(object):
    """One saver's file operations, each waiting for its turn. The rename
    overwrites or not, as the engine's does; `locked_out`, when given, is a
    file this saver cannot move to the target (access denied), for a saver
    that fails for a reason of its own."""

    def __init__(self, local, turns, who, rename_overwrites,
                 locked_out=None):
        self.local, self.turns, self.who = local, turns, who
        self.rename_overwrites = rename_overwrites
        self.locked_out = locked_out

    def rename(self, source, target):
        self.turns.wait(self.who, ("rename", os.path.basename(source),
                                   os.path.basename(target)))
        if not self.rename_overwrites and os.path.lexists(target):
            raise OSError(errno.EEXIST, "File exists", target)
        if source == self.locked_out and os.path.basename(target) == TARGET:
            raise OSError(errno.EACCES, "Access is denied", target)
        os.rename(source, target)

    def remove(self, path):
        self.turns.wait(self.who, ("remove", os.path.basename(path)))
        os.remove(path)

    def kind(self, path):
        self.turns.wait(self.who, ("kind", os.path.basename(path)))
        return self.local.kind(path)

    def read_only(self, path):
        self.turns.wait(self.who, ("read_only", os.path.basename(path)))
        return self.local.read_only(path)


class TwoSaversTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.command = host.load_command(CommandTestCase.SCRIPT_SOURCE)

    def setUp(self):
        self.folder = scratch_dir("two-savers-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.target = os.path.join(self.folder, TARGET)

    def run_savers(self, choices, rename_overwrites, failing=None):
        """Both savers from an earlier file, in the order of `choices`;
        returns the steps taken and each saver's error (None: saved)."""
        for name in os.listdir(self.folder):
            os.remove(os.path.join(self.folder, name))
        with open(self.target, "wb") as f:
            f.write(EARLIER)
        turns = Turns(choices)
        errors = {}
        savers = {}
        for who, data in DOWNLOADS.items():
            part = os.path.join(self.folder, u".nimbrel-%s.part" % who)
            with open(part, "wb") as f:
                f.write(data)
            files = SteppedFiles(self.command.LOCAL_FILES, turns, who,
                                 rename_overwrites,
                                 part if who == failing else None)
            savers[who] = self.saver(who, part, files, errors)
        turns.run(savers)
        return turns.steps, errors

    def saver(self, who, part, files, errors):
        command = self.command

        def save():
            try:
                command.replace_file(part, self.target, files)
                errors[who] = None
            except Exception as error:
                errors[who] = error
                # as the download does when the file cannot go in
                command.remove_quietly(part)
        return save

    def final(self, steps, errors, case):
        self.assertEqual(os.listdir(self.folder), [TARGET],
                         (case, steps, errors))
        with open(self.target, "rb") as f:
            return f.read()

    def test_every_order_leaves_one_whole_download(self):
        for rename_overwrites in (False, True):
            finals = set()

            def run_once(choices):
                steps, errors = self.run_savers(choices, rename_overwrites)
                case = (rename_overwrites, steps, errors)
                self.assertEqual(errors, {"A": None, "B": None}, case)
                data = self.final(steps, errors, case)
                self.assertIn(data, DOWNLOADS.values(), case)
                finals.add(data)
                return steps
            every_order(run_once)
            # either run may go in last
            self.assertEqual(finals, set(DOWNLOADS.values()),
                             rename_overwrites)

    def test_a_run_that_fails_on_its_own_loses_no_file(self):
        # Run B's file cannot go in (access denied): whatever the order, B
        # fails, A saves, and what B moved aside is back or gone. With the
        # host's rename, A's file stays. A rename that overwrites (not the
        # host's) lets B put the earlier file back over A's when A's went
        # in just before: a file, but not A's.
        for rename_overwrites, finals in (
                (False, [DOWNLOADS["A"]]),
                (True, [DOWNLOADS["A"], EARLIER])):
            def run_once(choices):
                steps, errors = self.run_savers(choices, rename_overwrites,
                                                failing="B")
                case = (rename_overwrites, steps, errors)
                self.assertIsNone(errors["A"], case)
                self.assertIsInstance(errors["B"], OSError, case)
                self.assertIn(self.final(steps, errors, case), finals, case)
                return steps
            every_order(run_once)


if __name__ == "__main__":
    unittest.main()
