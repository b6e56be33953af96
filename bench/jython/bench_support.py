"""Shared pieces of the engine-side benchmarks (run by Jython with the
stand-in host on JYTHONPATH; see bench/run.py): a monotonic clock, the
stand-in service's control channel, generated city lists, the scripted user
that downloads a file, and the engine's description."""

import json
import os
import sys
import urllib2

from java.lang import System

CITY_LABEL = u"Select a city:"
PATH_LABEL = u"Download Path (Absolute Path):"

# Control requests never go through a proxy.
_control = urllib2.build_opener(urllib2.ProxyHandler({}))


def now():
    """Seconds on the engine's monotonic clock (nanosecond resolution)."""
    return System.nanoTime() / 1e9


def settle():
    """Collects garbage before a timed sample, so that no sample pays for
    the garbage an earlier one left."""
    System.gc()


class Control(object):
    """The stand-in weather service's control channel (plain HTTP)."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

    def call(self, path, data):
        answer = _control.open(self.base + path, json.dumps(data), timeout=60)
        try:
            return answer.read()
        finally:
            answer.close()

    def reset(self):
        self.call("/reset", {})

    def set_cities(self, pairs):
        self.call("/cities", pairs)

    def set_file_size(self, size):
        self.call("/file_size", {"size": size})


_NAMES = [u"Springfield", u"S\u00e3o Paulo", u"Z\u00fcrich", u"Krak\u00f3w",
          u"Boston", u"\u6771\u4eac", u"abcville", u"New York"]


READ_SIZE = 64 * 1024


def read_to_null(url):
    """The engine's bare read loop: the response read 64 KiB at a time into
    /dev/null. Returns the number of bytes received."""
    response = urllib2.urlopen(url, timeout=120)
    received = 0
    sink = open(os.devnull, "wb")
    try:
        while True:
            chunk = response.read(READ_SIZE)
            if not chunk:
                break
            sink.write(chunk)
            received += len(chunk)
    finally:
        sink.close()
        response.close()
    return received


def city_pairs(count):
    """`count` distinct [code, name] pairs, in no particular order, with a
    mix of ASCII and non-ASCII names and of upper and lower case."""
    pairs = []
    for i in range(count):
        # A stride coprime with every size used spreads the numbers, so the
        # list does not arrive sorted.
        n = (i * 7919) % count
        pairs.append([u"c%07d" % n, u"%s %07d" % (_NAMES[n % len(_NAMES)], n)])
    return pairs


def download_user(folder, log):
    """A scripted user that picks the first city, TMY 1979-2023 as EPW,
    types `folder` and presses OK; `log` gets the time the press took
    ("seconds") and the time it started ("pressed")."""
    def act(screen):
        screen.pick_index(CITY_LABEL, 0)
        screen.pick(u"Select a weather file", u"TMY")
        screen.pick(u"Select Start Year:", u"1979")
        screen.pick(u"Select End Year:", u"2023")
        screen.pick(u"Select file type:", u"EPW")
        screen.type(PATH_LABEL, folder)
        settle()
        start = now()
        screen.press(u"OK")
        log["seconds"] = now() - start
        log["pressed"] = start
    return act


def engine_info():
    return {
        "python": sys.version.split()[0],
        "jython": sys.version.replace("\n", " "),
        "java": "%s %s" % (System.getProperty("java.vm.name"),
                           System.getProperty("java.version")),
        "max_heap_mib": _runtime_max_heap() // (1024 * 1024),
    }


def _runtime_max_heap():
    from java.lang import Runtime
    return Runtime.getRuntime().maxMemory()


def write_result(path, data):
    """Writes `data` as JSON to `path` through a temporary file."""
    temp = path + ".tmp"
    with open(temp, "wb") as out:
        out.write(json.dumps(data, indent=1, sort_keys=True))
    os.rename(temp, path)
