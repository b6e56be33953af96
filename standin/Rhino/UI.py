"""Stand-in for the host's UI namespace: the main window that owns modal
dialogs (`Rhino.UI.RhinoEtoApp.MainWindow`) and the progress meter on the
host's status bar (`Rhino.UI.StatusBar`).

Stand-in only: `STATUS_BAR`, the record of what was done to the meter (see
`StatusBarRecord`).
"""

import threading
import time

import dotnet_events

__all__ = ["RhinoEtoApp", "StatusBar", "STATUS_BAR", "StatusBarRecord"]

INT32_MIN = -2 ** 31
INT32_MAX = 2 ** 31 - 1


class _MainWindow(object):
    """The host's main window. Only its identity matters here: modal dialogs
    must be shown with it as their owner."""
    __slots__ = ()

    @property
    def Title(self):
        return u"Rhinoceros"

    def __repr__(self):
        return "<Rhino.UI.RhinoEtoApp.MainWindow>"


class RhinoEtoApp(object):
    """The host's toolkit application; `MainWindow` is its main window."""
    MainWindow = _MainWindow()


def _int32(value, name):
    """An Int32 parameter as the host's engine converts it: a whole number
    (int or long) in range; a bool, float or text is no Int32 (TypeError),
    a number beyond the range overflows (OverflowError)."""
    if isinstance(value, bool) or not isinstance(value, (int, long)):
        raise TypeError("%s: expected int, got %s"
                        % (name, type(value).__name__))
    if not INT32_MIN <= value <= INT32_MAX:
        raise OverflowError("%s: %d is beyond the range of Int32"
                            % (name, value))
    return int(value)


def _boolean(value, name):
    if not isinstance(value, bool):
        raise TypeError("%s: expected bool, got %s"
                        % (name, type(value).__name__))
    return value


class StatusBarRecord(object):
    """What was done to the status bar's progress meter (stand-in only).

    `course`: every call, in order: ("show", lower, upper, label, embed,
    percent), ("update", position, absolute), ("hide",); `times`: the
    time.time() of each (the clock of the message loop's wait_times).
    `shown`: whether a
    meter is shown; `lower`, `upper`, `position`, `label` of the meter last
    shown (position as updated since). `problems()`: the misuses, as text.
    `reset()` forgets everything (the host stand-in resets before each
    command).
    """

    def __init__(self):
        self._lock = threading.RLock()
        self.reset()

    def reset(self):
        with self._lock:
            self.course = []
            self.times = []
            self.shown = False
            self.lower = self.upper = self.position = 0
            self.label = u""
            self._problems = []

    def _check_thread(self, call):
        import Rhino
        if not Rhino.MESSAGE_LOOP.on_interface_thread():
            self._problems.append(
                "%s called by thread %r, not the interface thread"
                % (call, threading.current_thread().getName()))

    def problems(self):
        """Misuses so far: a show refused (lower >= upper), an update while
        no meter is shown, a position outside the meter's limits, a call by
        a thread other than the interface thread, and "still shown" while a
        meter is shown (checked after a command: it stays on the host's
        status bar). Hiding when nothing is shown is harmless and allowed."""
        with self._lock:
            found = list(self._problems)
            if self.shown:
                found.append("still shown: %d..%d %r at %d"
                             % (self.lower, self.upper, self.label,
                                self.position))
            return found

    def show(self, lower, upper, label, embed, percent):
        with self._lock:
            self.course.append(("show", lower, upper, label, embed, percent))
            self.times.append(time.time())
            self._check_thread("ShowProgressMeter")
            if lower >= upper:
                self._problems.append("ShowProgressMeter refused: lower "
                                      "limit %d >= upper limit %d"
                                      % (lower, upper))
                return 0
            self.shown = True
            self.lower, self.upper, self.position = lower, upper, lower
            self.label = label
            return 1

    def update(self, position, absolute):
        with self._lock:
            self.course.append(("update", position, absolute))
            self.times.append(time.time())
            self._check_thread("UpdateProgressMeter")
            previous = self.position
            if not self.shown:
                self._problems.append("UpdateProgressMeter(%d, %r) while no "
                                      "meter is shown" % (position, absolute))
                return previous
            new = position if absolute else previous + position
            if not self.lower <= new <= self.upper:
                self._problems.append(
                    "UpdateProgressMeter(%d, %r): position %d outside the "
                    "limits %d..%d" % (position, absolute, new, self.lower,
                                       self.upper))
            self.position = new
            return previous

    def hide(self):
        with self._lock:
            self.course.append(("hide",))
            self.times.append(time.time())
            self._check_thread("HideProgressMeter")
            self.shown = False


STATUS_BAR = StatusBarRecord()


class StatusBar(object):
    """The host's status bar (static members only): its progress meter."""

    def __new__(cls, *args, **kwargs):
        raise TypeError("StatusBar is static; it has no instances")

    @staticmethod
    def ShowProgressMeter(lowerLimit, upperLimit, label, embedLabel,
                          showPercentComplete):
        """Shows the progress meter from `lowerLimit` to `upperLimit`
        (positions start at the lower limit), replacing one shown already;
        `label` beside it or, with `embedLabel`, within it; the percentage
        done with `showPercentComplete`. Returns 1 when shown, 0 when not
        (lower limit not below the upper)."""
        lower = _int32(lowerLimit, "lowerLimit")
        upper = _int32(upperLimit, "upperLimit")
        text = dotnet_events.text(label, "label")
        embed = _boolean(embedLabel, "embedLabel")
        percent = _boolean(showPercentComplete, "showPercentComplete")
        return STATUS_BAR.show(lower, upper, text, embed, percent)

    @staticmethod
    def UpdateProgressMeter(position, absolute):
        """Sets the meter's position to `position` (`absolute` True) or
        moves it by `position` (False); returns the position before."""
        position = _int32(position, "position")
        absolute = _boolean(absolute, "absolute")
        return STATUS_BAR.update(position, absolute)

    @staticmethod
    def HideProgressMeter():
        """Ends the progress meter (nothing happens when none is shown)."""
        STATUS_BAR.hide()
