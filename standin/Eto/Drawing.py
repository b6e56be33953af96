"""Stand-in for the parts of the Eto.Drawing namespace that the command uses
(`import Eto.Drawing as drawing`): Padding and Size, as the toolkit
documents them.

Both are values: two are equal when their parts are, and a part cannot be
changed in place. (The toolkit's are .NET structures, so changing a part of
the copy that a property hands back would change nothing; here it raises
AttributeError instead of passing unnoticed.) Every part is a whole number
in the range of a 32-bit integer; anything else raises TypeError or
ValueError, since the host's engine would not convert it either.
"""

__all__ = ["Padding", "Size"]

_INT32_MIN = -2 ** 31
_INT32_MAX = 2 ** 31 - 1


def whole_number(value, what):
    """`value` when it is a whole number that a .NET int holds (not a bool,
    which the engine would not pass for one); otherwise TypeError or
    ValueError naming `what`."""
    if isinstance(value, bool) or not isinstance(value, (int, long)):
        raise TypeError("%s must be a whole number, not %r" % (what, value))
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise ValueError("%s %d is out of the range of a 32-bit integer"
                         % (what, value))
    return int(value)


class _Value(object):
    """A value made of named whole-number parts, read-only once made."""
    __slots__ = ()
    _parts = ()

    def _set(self, values):
        for name, value in zip(self._parts, values):
            object.__setattr__(self, "_" + name,
                               whole_number(value, "%s.%s"
                                            % (type(self).__name__, name)))

    def __setattr__(self, name, value):
        raise AttributeError("%s is a value; make a new one rather than "
                             "change its %s" % (type(self).__name__, name))

    def _values(self):
        return tuple(getattr(self, "_" + name) for name in self._parts)

    def __eq__(self, other):
        return type(other) is type(self) and other._values() == self._values()

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return hash((type(self).__name__,) + self._values())

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, ", ".join(
            "%s=%d" % pair for pair in zip(self._parts, self._values())))


class Padding(_Value):
    """Space around something, per side: `Padding(all)`,
    `Padding(horizontal, vertical)` or `Padding(left, top, right, bottom)`.
    Left, Top, Right, Bottom; Horizontal (left + right), Vertical
    (top + bottom); IsZero."""
    __slots__ = ("_Left", "_Top", "_Right", "_Bottom")
    _parts = ("Left", "Top", "Right", "Bottom")

    def __init__(self, *sides):
        if len(sides) == 1:
            sides = sides * 4
        elif len(sides) == 2:
            sides = sides * 2
        elif len(sides) != 4:
            raise TypeError("Padding takes 1, 2 or 4 whole numbers (all; "
                            "horizontal, vertical; left, top, right, "
                            "bottom), not %d" % len(sides))
        self._set(sides)

    Left = property(lambda self: self._Left)
    Top = property(lambda self: self._Top)
    Right = property(lambda self: self._Right)
    Bottom = property(lambda self: self._Bottom)
    Horizontal = property(lambda self: self._Left + self._Right)
    Vertical = property(lambda self: self._Top + self._Bottom)
    IsZero = property(lambda self: not any(self._values()))


class Size(_Value):
    """A width and a height: `Size(width, height)`; IsZero (both 0)."""
    __slots__ = ("_Width", "_Height")
    _parts = ("Width", "Height")

    def __init__(self, width, height):
        self._set((width, height))

    Width = property(lambda self: self._Width)
    Height = property(lambda self: self._Height)
    IsZero = property(lambda self: not any(self._values()))


Padding.Empty = Padding(0)
Size.Empty = Size(0, 0)
