"""Shared pieces of the engine-side benchmarks (run by Jython with the
stand-in host and bench/ on JYTHONPATH; see bench/engine.py): a monotonic
clock, the alternating timing loop on it, generated city lists, the scripted
user that downloads a file, and the engine's description."""

import argparse
import json
import os
import sys
import time
import urllib2

from java.lang import System

import facts
import rounds


def now():
    """Seconds on the engine's monotonic clock (nanosecond resolution)."""
    return System.nanoTime() / 1e9


def settle():
    """Collects garbage before a timed sample, so that no sample pays for
    the garbage an earlier one left."""
    System.gc()


def parser(description):
    """The options of every engine benchmark: the stand-in service, its
    control port, the installed command script and the result file."""
    options = argparse.ArgumentParser(description=description)
    options.add_argument("--service-host", required=True)
    options.add_argument("--control-port", type=int, required=True)
    options.add_argument("--script", required=True)
    options.add_argument("--out", required=True)
    return options


def timed(action):
    """(seconds, result) of `action()`, with the garbage collected first."""
    settle()
    start = now()
    result = action()
    return now() - start, result


def alternate(first, second, min_rounds, max_rounds, budget):
    """rounds.alternate on the engine's monotonic clock."""
    return rounds.alternate(first, second, min_rounds, max_rounds, budget,
                            clock=now)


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
    """A scripted user that walks the usual road (the first city, TMY
    1979-2023 as EPW) into `folder`; `log` gets the time the press of OK
    took ("seconds") and the time it started ("pressed"), and when it
    started and ended on the clock of the message loop's wait_times
    ("wall_pressed", "wall_ended": time.time())."""
    road = facts.usual_road(path=folder)

    def act(screen):
        for action in road[:-1]:
            screen.act(*action)
        settle()
        log["wall_pressed"] = time.time()
        start = now()
        screen.act(*road[-1])
        log["seconds"] = now() - start
        log["wall_ended"] = time.time()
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
