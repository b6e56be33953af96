"""Statistics and the table, shared by every subject's figures: medians and
their spread, the formats, one row per figure against its floor, and the
table with its header and notes. A figure that cannot be measured becomes an
error row."""

import os
import platform
import statistics
import subprocess
import sys
import time

MIB = 1024 * 1024

_STARTED = time.time()

# What every row means, whatever its subject.
NOTES = [
    "Medians, ± half the interquartile range as % of the median; ratio = "
    "median / floor median (throughput: measured rate / floor rate).",
    "n = repetitions (measured/floor when they differ); 1 MiB = 2^20 bytes.",
]


def log(message):
    """Progress, on standard error (the table goes to standard output)."""
    sys.stderr.write("bench: [%4.0f s] %s\n" % (time.time() - _STARTED,
                                                  message))
    sys.stderr.flush()


# -- numbers ------------------------------------------------------------------

def median(samples):
    return statistics.median(samples)


def spread(samples):
    """Half the interquartile range, as a fraction of the median (None for a
    single sample)."""
    if len(samples) < 2:
        return None
    q1, _, q3 = statistics.quantiles(samples, n=4, method="inclusive")
    m = median(samples)
    return (q3 - q1) / 2 / m if m else None


def fmt_time(seconds):
    if seconds < 1e-3:
        return "%.0f us" % (seconds * 1e6)
    if seconds < 1:
        return "%.1f ms" % (seconds * 1e3) if seconds < 0.1 else \
            "%.0f ms" % (seconds * 1e3)
    return "%.2f s" % seconds


def fmt_rate(bytes_per_second):
    return "%.2f MiB/s" % (bytes_per_second / MIB)


def fmt_mib(kib):
    return "%.0f MiB" % (kib / 1024.0)


def fmt_size(size):
    return "%.1f MiB" % (size / MIB) if size >= MIB else \
        "%.0f KiB" % (size / 1024.0)


def with_spread(text, samples):
    s = spread(samples)
    return text if s is None else "%s ±%.0f%%" % (text, s * 100)


# -- rows ---------------------------------------------------------------------

class Row(object):
    def __init__(self, figure, measured="", floor="", ratio=None, goal="",
                 met="", n=""):
        self.figure = figure
        self.measured = measured
        self.floor = floor
        self.ratio = "" if ratio is None else (
            ratio if isinstance(ratio, str) else "%.2f" % ratio)
        self.goal = goal
        self.met = met
        self.n = str(n)


def error_row(figure, error):
    text = str(error).strip().splitlines()
    return Row(figure, measured="error: %s" % (text[-1] if text else error),
               met="error")


def ratio_row(figure, measured, floor, fmt, goal_text, goal, n):
    """A row comparing the median of `measured` samples with the median of
    `floor` samples. For rates (higher is better) the ratio is measured over
    floor as well; `goal(ratio)` says whether the goal is met (None: the
    figure is only reported)."""
    m, f = median(measured), median(floor)
    ratio = m / f
    met = "-" if goal is None else ("yes" if goal(ratio) else "NO")
    return Row(figure, with_spread(fmt(m), measured),
               with_spread(fmt(f), floor), ratio, goal_text, met, n)


# -- the table ----------------------------------------------------------------

def machine_header(engine, started, load_before):
    """The table's first lines: when, how long, on what machine, engine and
    wine."""
    cores = os.cpu_count()
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        with open("/proc/meminfo") as f:
            memory = "%.0f GiB" % (int(f.readline().split()[1]) / 1024 / 1024)
    except (OSError, ValueError, IndexError):
        memory = "?"
    wine = subprocess.run(["wine", "--version"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout.decode().strip()
    load_after = os.getloadavg()
    return [
        "Nimbrel4Rhino benchmarks, %s, %.0f s" % (
            time.strftime("%Y-%m-%d %H:%M", time.localtime(started)),
            time.time() - started),
        "machine: %d cores (%s), %s memory, %s; load average %.1f at start, "
        "%.1f at end" % (cores, model or "?", memory, platform.platform(),
                         load_before[0], load_after[0]),
        "engine: Jython %s on %s, default max heap %s MiB; wine: %s" % (
            engine.get("python", "?"), engine.get("java", "?"),
            engine.get("max_heap_mib", "?"), wine or "?"),
    ]


def print_table(header, rows, notes):
    columns = ["Figure", "Measured", "Floor", "Ratio", "Goal", "Met", "n"]
    cells = [[r.figure, r.measured, r.floor, r.ratio, r.goal, r.met, r.n]
             for r in rows]
    widths = [max([len(columns[i])] + [len(c[i]) for c in cells])
              for i in range(len(columns))]
    rule = "+".join("-" * (w + 2) for w in widths)
    print("\n".join(header))
    print()
    print(" | ".join(c.ljust(w) for c, w in zip(columns, widths)).rstrip())
    print(rule)
    for c in cells:
        print(" | ".join(v.ljust(w) for v, w in zip(c, widths)).rstrip())
    print()
    for note in notes:
        print(note)
    sys.stdout.flush()
