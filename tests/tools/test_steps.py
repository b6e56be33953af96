"""tools/test.sh's ending: a failed step is named at the end, a step whose
input it should have made is skipped and says so, every step has its time.
Checked on fake steps run for real (tools/steps.sh), and on tools/test.sh's
own steps run dry (NIMBREL_STEPS_DRY_RUN), one of them made to fail
(NIMBREL_FAIL_STEPS).

Environment: NIMBREL_SOURCE_DIR (default: the checkout holding this file).
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("NIMBREL_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STEPS = os.path.join(SOURCE, "tools", "steps.sh")
TEST_SH = os.path.join(SOURCE, "tools", "test.sh")

TEST_SH_STEPS = [
    "deps", "native-build", "windows-build", "native-tests", "windows-tests",
    "libcxx-build", "libcxx-tests", "sanitizer-build", "sanitizer-tests",
    "macos-build", "macos-checks", "release", "release-tests",
    "release-again", "reproducible-test"]

SUMMARY_LINE = re.compile(
    r"^   (ok|FAILED|skipped) +(\S+) +(\d+) s(?:  (.*))?$")


def summary(said):
    """[(name, outcome, note)] from the summary's step lines, in order."""
    steps = []
    for line in said.splitlines():
        match = SUMMARY_LINE.match(line)
        if match:
            steps.append((match.group(2), match.group(1), match.group(4)))
    return steps


def run(command, **env):
    clean = {k: v for k, v in os.environ.items()
             if k not in ("NIMBREL_FAIL_STEPS", "NIMBREL_STEPS_DRY_RUN")}
    clean.update(env)
    return subprocess.run(command, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, env=clean,
                          timeout=120)


class FakeStepsTest(unittest.TestCase):
    """The runner with steps of a test's own, really run."""

    SCRIPT = r"""
set -euo pipefail
source "$1"
here=$2
make() { touch "$here/made"; }
broken() { false; touch "$here/after-false"; }
use_broken() { touch "$here/used-broken"; }
use_made() { test -e "$here/made"; touch "$here/used-made"; }
add_step make "a step that makes a file" make
add_step broken "a step whose second command is never reached" broken make
add_step use-broken "a step needing the broken one" use_broken broken
add_step use-made "a step needing the first one" use_made make
run_steps
"""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="steps-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_a_failing_command_fails_its_step_and_what_needs_it_is_skipped(self):
        ran = run(["bash", "-c", self.SCRIPT, "fake", STEPS, self.tmp])
        said = ran.stderr
        self.assertEqual(ran.returncode, 1, said)
        self.assertEqual(summary(said), [
            ("make", "ok", None),
            ("broken", "FAILED", None),
            ("use-broken", "skipped", "needs broken, which failed"),
            ("use-made", "ok", None)], said)
        # The step ended at its failing command; the skipped one never ran.
        self.assertEqual(sorted(os.listdir(self.tmp)), ["made", "used-made"])
        self.assertRegex(said.splitlines()[-1],
                         r"^== FAILED: broken \(total \d+ s\)$")
        self.assertIn("== skipped: use-broken\n", said)
        self.assertIn("== a step that makes a file [make] (at ", said)

    def test_with_every_step_passing_the_run_passes(self):
        script = self.SCRIPT.replace("false; ", "")
        ran = run(["bash", "-c", script, "fake", STEPS, self.tmp])
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual([outcome for _, outcome, _ in summary(ran.stderr)],
                         ["ok"] * 4, ran.stderr)
        self.assertRegex(ran.stderr.splitlines()[-1],
                         r"^== every step passed \(total \d+ s\)$")
        self.assertEqual(sorted(os.listdir(self.tmp)),
                         ["after-false", "made", "used-broken", "used-made"])


class TestShDryRunTest(unittest.TestCase):
    """tools/test.sh's own steps and what each needs, none doing its work."""

    def dry_run(self, failing):
        return run(["bash", TEST_SH], NIMBREL_STEPS_DRY_RUN="1",
                   NIMBREL_FAIL_STEPS=failing)

    def test_a_failed_step_is_named_last_and_its_users_are_skipped(self):
        for failing, skipped in [
                ("macos-build", ["macos-checks"]),
                ("native-build", ["native-tests"]),
                ("windows-build", ["windows-tests"]),
                ("release", ["release-tests", "reproducible-test"]),
                ("deps", TEST_SH_STEPS[1:])]:
            with self.subTest(failing=failing):
                ran = self.dry_run(failing)
                said = ran.stderr
                self.assertEqual(ran.returncode, 1, said)
                steps = summary(said)
                self.assertEqual([name for name, _, _ in steps], TEST_SH_STEPS,
                                 said)
                outcomes = {name: outcome for name, outcome, _ in steps}
                expected = {name: "ok" for name in TEST_SH_STEPS}
                expected[failing] = "FAILED"
                expected.update((name, "skipped") for name in skipped)
                self.assertEqual(outcomes, expected, said)
                self.assertRegex(said.splitlines()[-1],
                                 r"^== FAILED: %s \(total \d+ s\)$" % failing)
                self.assertIn("== skipped %s: needs %s, which failed"
                              % (skipped[0], failing), said)

    def test_with_no_step_failing_every_step_passes(self):
        ran = self.dry_run("")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual([(name, outcome) for name, outcome, _
                          in summary(ran.stderr)],
                         [(name, "ok") for name in TEST_SH_STEPS])
        self.assertRegex(ran.stderr.splitlines()[-1],
                         r"^== every step passed \(total \d+ s\)$")

    def test_a_step_name_that_is_no_step_ends_the_run_before_any_step(self):
        ran = self.dry_run("macos-biuld")
        self.assertEqual(ran.returncode, 2, ran.stderr)
        self.assertIn("NIMBREL_FAIL_STEPS names no step: macos-biuld",
                      ran.stderr)
        self.assertNotIn("[deps]", ran.stderr)


if __name__ == "__main__":
    unittest.main()
