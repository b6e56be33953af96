"""Stand-in for the host's namespace (`import Rhino` or `import Rhino.UI`).

`Rhino.RhinoApp`, static as RhinoCommon documents it:
- `RhinoApp.Wait()`: the host handles the messages waiting for it (repaint,
  keys, clicks) and returns; a command that keeps the interface thread busy
  calls it now and then so that the host stays responsive.
- `RhinoApp.EscapeKeyPressed`: raised when a person presses Escape in the
  host; attach with `+=`, detach with `-=`; handlers get `(sender,
  EventArgs)`.

Stand-in only (tests and the host stand-in): `MESSAGE_LOOP`, the host's
message loop as a test drives it (see `MessageLoop`).
"""

import threading
import time
import traceback

from dotnet_events import Event, EventArgs

try:
    from java.lang import Throwable as _JavaThrowable
except ImportError:  # not on Jython
    class _JavaThrowable(Exception):
        pass

__all__ = ["RhinoApp", "UI", "MESSAGE_LOOP", "MessageLoop", "LoopMisuse",
           "Scheduled"]


class LoopMisuse(Exception):
    """The host's message loop was used in a way the host does not allow
    (recorded in MESSAGE_LOOP.errors, not raised)."""


class _StaticClass(object):
    """A static class of the host, as the engine shows a .NET type: its
    members are fixed; an event member takes only its own event back (what
    `+=` and `-=` assign); it has no instances. The one object of a
    subclass stands for the class: a metaclass's __setattr__ would say the
    same on jython, but the host's engine never calls it."""
    __slots__ = ()

    def __setattr__(self, name, value):
        current = getattr(type(self), name, None)
        if isinstance(current, Event) and value is current:
            return
        if isinstance(current, Event):
            raise AttributeError("cannot assign to event '%s' of %s; attach "
                                 "a handler with +=" % (name, self))
        raise AttributeError("cannot set '%s' of %s" % (name, self))

    def __delattr__(self, name):
        raise AttributeError("cannot delete '%s' of %s" % (name, self))

    def __call__(self, *args, **kwargs):
        raise TypeError("%s is static; it has no instances" % self)

    def __repr__(self):
        return type(self).__name__.lstrip("_")


class _RhinoApp(_StaticClass):
    """The host application (static members only)."""
    __slots__ = ()

    EscapeKeyPressed = Event("EscapeKeyPressed")

    @staticmethod
    def Wait():
        """Handles the host's pending messages, then returns."""
        MESSAGE_LOOP._wait()


RhinoApp = _RhinoApp()


class Scheduled(object):
    """One action scheduled on the message loop: `ran` (True once it ran,
    even if it raised), `result` (what it returned), `error` (what it or
    its `when` raised, or None; an error of `when` drops the action)."""

    def __init__(self, action, after_seconds, after_waits, when, at, waits):
        self.action = action
        self.after_seconds = after_seconds
        self.after_waits = after_waits
        self.when = when
        self.scheduled_at = at
        self.scheduled_waits = waits
        self.ran = False
        self.result = None
        self.error = None

    def __repr__(self):
        return "<Scheduled %r%s>" % (self.action,
                                     " (ran)" if self.ran else "")


class MessageLoop(object):
    """The host's message loop, as a test drives it (stand-in only).

    - `wait_times`: time.time() of each RhinoApp.Wait() by the interface
      thread, in order.
    - `schedule(action, after_seconds=None, after_waits=None, when=None)`:
      `action()` will run inside a later Wait(), once every condition given
      holds: at least `after_seconds` seconds since scheduling; the
      `after_waits`-th Wait() since scheduling (0 or 1: the next one);
      `when()` true when called at a Wait(). With none given: the next
      Wait(). Each runs once; actions run in the order scheduled (one not
      yet due holds back those scheduled after it), as many as are due in
      one Wait(). Returns a `Scheduled`.
    - `press_escape()`: a person pressing Escape in the host: raises
      RhinoApp.EscapeKeyPressed to every handler attached at that moment;
      returns how many there were.
    - `escape_handlers()`: how many handlers are attached.
    - `pending()`: how many scheduled actions have not run.
    - `errors`: what went wrong in the loop, in order: exceptions raised by
      scheduled actions (or their `when`; the action is then dropped),
      caught there so that they do not unwind through the command, as the
      host reports such errors itself; and a `LoopMisuse` for each Wait()
      called by a thread other than the interface thread (where the host
      does not allow it; that Wait() does nothing).
    - The interface thread: the thread that made the loop or last called
      `reset()` or `mark_interface_thread()` (the host stand-in marks the
      thread that runs the command).
    - `reset()`: forgets the above, detaches every EscapeKeyPressed handler
      and marks the calling thread as the interface thread.
    """

    def __init__(self):
        self._lock = threading.RLock()
        self.reset()

    def reset(self):
        with self._lock:
            self.wait_times = []
            self.errors = []
            self.error_traces = []
            self._queue = []
            self._waits = 0
            RhinoApp.EscapeKeyPressed._clear()
            self.mark_interface_thread()

    def mark_interface_thread(self, thread=None):
        self.interface_thread = thread or threading.current_thread()

    def on_interface_thread(self):
        return threading.current_thread() is self.interface_thread

    def schedule(self, action, after_seconds=None, after_waits=None,
                 when=None):
        if not callable(action):
            raise TypeError("an action is callable, not %r" % (action,))
        if when is not None and not callable(when):
            raise TypeError("when is a callable, not %r" % (when,))
        for name, value in (("after_seconds", after_seconds),
                            ("after_waits", after_waits)):
            if value is not None and (isinstance(value, bool) or not
                                      isinstance(value, (int, long, float))
                                      or value < 0):
                raise ValueError("%s must be a number >= 0, not %r"
                                 % (name, value))
        with self._lock:
            item = Scheduled(action, after_seconds, after_waits, when,
                             time.time(), self._waits)
            self._queue.append(item)
        return item

    def pending(self):
        with self._lock:
            return len(self._queue)

    def press_escape(self):
        return RhinoApp.EscapeKeyPressed._raise(None, EventArgs.Empty)

    def escape_handlers(self):
        return RhinoApp.EscapeKeyPressed._count()

    def _record(self, error):
        self.errors.append(error)
        self.error_traces.append(traceback.format_exc())

    def _due(self, item):
        """Whether `item` may run now; an error from its `when` drops it."""
        if self._waits - item.scheduled_waits < max(1, item.after_waits or 0):
            return False
        if item.after_seconds is not None and \
                time.time() - item.scheduled_at < item.after_seconds:
            return False
        if item.when is not None:
            return bool(item.when())
        return True

    def _wait(self):
        if not self.on_interface_thread():
            self.errors.append(LoopMisuse(
                "RhinoApp.Wait() called by thread %r, not the interface "
                "thread %r" % (threading.current_thread().getName(),
                               self.interface_thread.getName())))
            self.error_traces.append(None)
            return
        with self._lock:
            self.wait_times.append(time.time())
            self._waits += 1
        while True:
            # Taken off the queue before it runs: an action may itself lead
            # to Wait() (pressing OK starts a download), which runs the
            # actions after it.
            with self._lock:
                if not self._queue:
                    return
                item = self._queue[0]
                try:
                    due = self._due(item)
                except KeyboardInterrupt:
                    raise
                except (Exception, _JavaThrowable) as e:
                    self._queue.pop(0)
                    item.error = e
                    self._record(e)
                    continue
                if not due:
                    return
                self._queue.pop(0)
            item.ran = True
            try:
                item.result = item.action()
            except KeyboardInterrupt:
                raise
            except (Exception, _JavaThrowable) as e:
                item.error = e
                self._record(e)


MESSAGE_LOOP = MessageLoop()

from Rhino import UI  # noqa: E402,F401  (so that `import Rhino` reaches UI)
