"""The demo's room for the report: each step's heading, outcome and time,
and the summary at the end (one line per step, then the verdict)."""

import subprocess
import sys
import time
import traceback

from demo_session import StepFailed, StepSkipped
from launcher import StandinError


def seconds(value):
    return "%.1f s" % value


class Step(object):
    def __init__(self, name, title):
        self.name = name
        self.title = title
        self.status = "not run"
        self.detail = ""
        self.seconds = 0.0


class Report(object):
    def __init__(self, session):
        self.session = session
        self.steps = []

    def step(self, name, title, action):
        """Runs `action()` as a step; its result is the step's detail. True
        when it went well."""
        session = self.session
        step = Step(name, title)
        self.steps.append(step)
        session.say()
        session.say("== %s" % title)
        start = time.monotonic()
        try:
            step.detail = action() or ""
            step.status = "ok"
        except StepSkipped as e:
            step.status = "skipped"
            step.detail = str(e)
            session.say("skipped: %s" % e)
        except StepFailed as e:
            step.status = "FAILED"
            step.detail = e.why
            session.shout("demo: %s FAILED: %s" % (name, e.why))
            if e.details:
                session.shout(e.details)
        except (OSError, ValueError, KeyError, IndexError, StandinError,
                subprocess.SubprocessError) as e:
            step.status = "FAILED"
            step.detail = "%s: %s" % (type(e).__name__, e)
            session.shout("demo: %s FAILED: %s" % (name, step.detail))
            session.shout(traceback.format_exc())
        finally:
            step.seconds = time.monotonic() - start
        return step.status == "ok"

    def all_ok(self):
        return all(step.status == "ok" for step in self.steps)

    def interrupted(self):
        """Marks the step that was running when a signal came."""
        if self.steps and self.steps[-1].status == "not run":
            self.steps[-1].status = "stopped"
            self.steps[-1].detail = "interrupted"

    def summary(self, total, interrupted=None):
        """Prints one line per step and the outcome; True when all is well."""
        write = self.session.write
        self.session.say()
        out = sys.stdout
        for step in self.steps:
            write(out, "demo: %-14s %-8s %8s  %s" % (
                step.name, step.status, seconds(step.seconds), step.detail))
        if interrupted is not None:
            write(out, "demo: interrupted (%s) after %s"
                  % (interrupted, seconds(total)))
            return False
        failed = [s for s in self.steps if s.status not in ("ok", "skipped")]
        if failed:
            write(out, "demo: FAILED after %s at %s: %s"
                  % (seconds(total), failed[0].name, failed[0].detail))
            return False
        skipped = [s.name for s in self.steps if s.status == "skipped"]
        write(out, "demo: done in %s%s" % (
            seconds(total), ", every step ok" if not skipped
            else " (skipped: %s)" % ", ".join(skipped)))
        return True
