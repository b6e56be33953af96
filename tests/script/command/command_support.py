"""What the command's tests share: the dialog's labels, a scripted person who
makes a set of choices, and small file helpers."""

import os
import sys

import facts
from facts import (CITY, KIND, START, END, TYPE, PATH, LABELS, UNAVAILABLE,
                   default_folder)

# The city list most tests use: codes and names chosen to show each rule.
CITIES = [
    [u"abc", u"Abcville"],
    [u"par", u"paris"],
    [u"sp", u"S\xe3o Paulo"],
    [u"z\xfcr", u"Z\xfcrich"],
    [u"old", u"Twin Falls"],
    [u"new", u"Twin Falls"],
    [u"bos", u"Boston"],
]

# Whether the engine tells characters above U+FFFF: the host's engine holds
# each as two string items and cannot tell their kind, so that the command
# refuses and escapes them there.
ENGINE_TELLS_ASTRAL = sys.maxunicode > 0xffff

TMY_YEARS = [u"%d" % y for y in range(1979, 2024)]


def user(city=None, kind=None, start=None, end=None, file_type=None,
         path=None, press=True, then=None):
    """A person who picks the given items in the dialog's order (None: leaves
    that drop-down alone), types the path if given, presses OK if asked, and
    then runs `then(screen)`. The screen is kept in `.screen`."""
    def act(screen):
        act.screen = screen
        for label, value in ((CITY, city), (KIND, kind), (START, start),
                             (END, end), (TYPE, file_type)):
            if value is not None:
                screen.pick(label, u"%s" % (value,))
        if path is not None:
            screen.type(PATH, path)
        if press:
            screen.press(facts.OK)
        if then is not None:
            then(screen)
    act.screen = None
    return act


# The usual choices for Abcville: its request and the name of its file.
ROAD = facts.file_request(u"abc")
ROAD_FILE = facts.saved_name(u"abc")


def road(city=u"Abcville", path=None):
    """The usual choices: TMY, 1979 to 2023, EPW."""
    return user(city, facts.USUAL_KIND, facts.USUAL_START, facts.USUAL_END,
                facts.USUAL_TYPE, path=path)


def serve_files(service, size, fault=None, target="file", cities=CITIES):
    """Resets the service to serve `cities` and files of `size` bytes,
    with `fault` ((kind, params) or None) on `target`."""
    service.reset()
    service.set_cities(cities)
    service.set_file_size(size)
    if fault is not None:
        kind, params = fault
        service.fault(kind, target=target, **params)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        os.makedirs(folder)
    with open(path, "wb") as f:
        f.write(data)


def files_under(root):
    """Every file below root, as sorted paths relative to it."""
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def nested(depth, inner=b""):
    """JSON arrays nested `depth` deep around `inner`."""
    return b"[" * depth + inner + b"]" * depth


def roomy(body):
    """`body` with enough spaces after it that it is not crowded with
    arrays or objects (those bounds come before the parse, and a test of
    nesting is meant to reach the parser)."""
    return body + b" " * (16 * body.count(b"{") + 8 * body.count(b"["))


class patched(object):
    """Sets owner.name to value for the duration of a with block."""

    def __init__(self, owner, name, value):
        self.owner, self.name, self.value = owner, name, value

    def __enter__(self):
        # A class's own entry, not the method that getattr would wrap.
        own = vars(self.owner)
        self.saved = own[self.name] if self.name in own else getattr(
            self.owner, self.name)
        setattr(self.owner, self.name, self.value)
        return self.value

    def __exit__(self, *exc):
        setattr(self.owner, self.name, self.saved)
        return False
