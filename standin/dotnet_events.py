"""What both stand-in namespaces (Eto.Forms and Rhino) share: the event
pattern as the host's engine presents .NET events (a member holding an
`Event`; handlers are attached with `+=`, detached with `-=`, and called
with `(sender, event_args)`), and .NET string arguments (`text`).

Kept apart from both namespaces because Eto.Forms already imports Rhino.UI
(for the main window), so Rhino cannot import Eto.Forms back.
"""

__all__ = ["Event", "EventArgs", "CancelEventArgs", "text"]


def text(value, member):
    """A .NET string argument or property: takes text (None as empty),
    hands back unicode; `member` names it in the TypeError for anything
    else."""
    if value is None:
        return u""
    if isinstance(value, unicode):
        return value
    if isinstance(value, str):
        return value.decode("latin-1")
    raise TypeError("%s must be text, not %s" % (member, type(value).__name__))


class EventArgs(object):
    """Arguments of an event that carries nothing more (System.EventArgs)."""
    __slots__ = ()


EventArgs.Empty = EventArgs()


class CancelEventArgs(EventArgs):
    """Arguments of an event a handler may cancel by setting `Cancel` to
    True (System.ComponentModel.CancelEventArgs); False at first."""
    __slots__ = ("_cancel",)

    def __init__(self, cancel=False):
        self.Cancel = cancel

    @property
    def Cancel(self):
        return self._cancel

    @Cancel.setter
    def Cancel(self, value):
        if not isinstance(value, bool):
            raise TypeError("Cancel must be True or False, not %r"
                            % (value,))
        self._cancel = value


class Event(object):
    """An event member: `control.Click += handler`, `control.Click -= handler`.

    `+=` and `-=` change the event in place and return it, so the attribute
    keeps holding the same object. Detaching a handler that is not attached
    does nothing; of equal handlers the last attached is detached first.
    """
    __slots__ = ("_name", "_handlers")

    def __init__(self, name):
        self._name = name
        self._handlers = []

    def __iadd__(self, handler):
        if not callable(handler):
            raise TypeError("cannot attach %r to event %s: not callable"
                            % (handler, self._name))
        self._handlers.append(handler)
        return self

    def __isub__(self, handler):
        for i in range(len(self._handlers) - 1, -1, -1):
            if self._handlers[i] == handler:
                del self._handlers[i]
                break
        return self

    def __add__(self, other):
        raise TypeError("event %s: use += to attach a handler" % self._name)

    __sub__ = __radd__ = __rsub__ = __add__

    def __call__(self, *args, **kwargs):
        raise TypeError("event %s cannot be called; the toolkit raises it"
                        % self._name)

    def __repr__(self):
        return "<Event %s, %d handler(s)>" % (self._name, len(self._handlers))

    def _raise(self, sender, args=None):
        """Calls every handler attached at this moment, in order (used by
        the toolkit or the host); returns how many were called."""
        if args is None:
            args = EventArgs.Empty
        handlers = list(self._handlers)
        for handler in handlers:
            handler(sender, args)
        return len(handlers)

    def _count(self):
        """How many handlers are attached."""
        return len(self._handlers)

    def _clear(self):
        """Detaches every handler (the host starting afresh)."""
        del self._handlers[:]
