"""The city list's figures: what each shape of answer costs the command, from
the body as the socket hands it over to the sorted names or the refusal,
against an ordinary city list of the same size (bench/jython/
city_list_bench.py): the time in one warm engine process, the peak memory
in a fresh engine process per run. The ordinary list sent in small chunks
is taken from the answer's bytes after its head, chunk decoding included,
against the ordinary list of its size on the wire sent with a length. Then
the ordinary 100,000-city list, the command's work against the bare parse
of the same text."""

import json
import os

from engine import run_measured
from figures import error_row, fmt_mib, fmt_size, fmt_time, log, ratio_row

NOTES = [
    "City list: each shape against an ordinary list (the dialog's cities) "
    "padded to the same size; time in one warm engine, alternating; peak "
    "RSS of a fresh engine per run, which reads the body from a file and "
    "hands it to the command once. Refused shapes are refused in the time "
    "shown. The last rows are shapes the bounds let through.",
    "City list in chunks: the ordinary list in 3- and 16-byte chunks, 8 MiB "
    "framed, from the answer's bytes after its head (the command's chunk "
    "decoding over an in-memory socket, then the same steps) against the "
    "ordinary list of the same size on the wire read with its length "
    "through the same socket.",
    "City list against the parse: body to sorted names (counts, decoding, "
    "the parse with its number hooks, the walk of ignored members, the "
    "table, the sort) against json.loads of the decoded text, on this "
    "engine's compiled scanner. The host's engine parses in pure Python "
    "(1-1.6 s for this list); its figure against the goal (1.3) was "
    "measured there by hand (bench/README.md), not here.",
]

# Fresh runs per body for the memory rows (a 32 MiB ordinary list takes
# about 20 s each).
MEMORY_RUNS = 2


def written(engine, folder, names=None):
    """Writes the bodies with the engine (its city generator), of the named
    shapes only when `names` is given; returns the shapes' entries, also
    saved as shapes.json in `folder`."""
    os.makedirs(folder)
    args = ["--script", engine.script, "write", "--folder", folder]
    if names:
        args += ["--names", ",".join(names)]
    result = engine.run("city_list_bench.py", args, "city-list-write",
                        timeout=900)
    with open(os.path.join(folder, "shapes.json"), "w") as f:
        json.dump(result["shapes"], f)
    return result["shapes"]


def outcome_text(outcome):
    if isinstance(outcome, int):
        return "used, %d cit%s" % (outcome, "y" if outcome == 1 else "ies")
    return "refused: %s" % outcome.split(": ", 1)[-1]


def time_rows(engine, engine_info, folder, parse=True):
    args = ["--script", engine.script, "time", "--folder", folder]
    if not parse:
        args.append("--no-parse")
    result = engine.run("city_list_bench.py", args, "city-list-time",
                        timeout=1800)
    engine_info.update(result["engine"])
    rows = []
    for entry in result["shapes"]:
        rows.append(ratio_row(
            "City list: %s, time vs ordinary list (%s)"
            % (entry["what"], outcome_text(entry["outcome"])),
            entry["measured"], entry["floor_times"], fmt_time, "<= 2",
            lambda r: r <= 2, len(entry["measured"])))
    if not parse:
        return rows
    against = result["against_parse"]
    rows.append(ratio_row(
        "City list: %s cities (%s), body to sorted names vs json.loads"
        % ("{:,}".format(against["cities"]),
           fmt_size(against["body_bytes"])),
        against["handling"], against["parse"], fmt_time, "report", None,
        len(against["handling"])))
    return rows


def peak_memory(engine, body, name, framing=None):
    """Peak resident KiB of fresh engines handling `body` once each (the
    answer's bytes after its head, with `framing`)."""
    peaks = []
    for i in range(MEMORY_RUNS):
        out = os.path.join(engine.scratch, "%s-%d.json" % (name, i))
        args = ["--script", engine.script, "--out", out, "once", body]
        if framing:
            args += ["--framing", framing]
        status, _, rss = run_measured(
            engine.command("city_list_bench.py", *args),
            env=engine.env(), timeout=600)
        if status != 0:
            raise RuntimeError("a fresh engine handling %s exited with "
                               "status %d" % (os.path.basename(body), status))
        peaks.append(rss)
    return peaks


def memory_rows(engine, entries):
    rows = []
    floors = {}
    for entry in entries:
        log("city list, %s, fresh engines" % entry["name"])
        floor = (entry["floor"], entry.get("floor_framing"))
        try:
            if floor not in floors:
                floors[floor] = peak_memory(
                    engine, entry["floor"], "ordinary-%d" % entry["bytes"],
                    entry.get("floor_framing"))
            measured = peak_memory(engine, entry["body"], entry["name"],
                                   entry.get("framing"))
        except Exception as e:
            rows.append(error_row("City list: %s, peak RSS" % entry["what"],
                                  e))
            continue
        rows.append(ratio_row(
            "City list: %s, peak RSS vs ordinary list" % entry["what"],
            measured, floors[floor], fmt_mib, "<= 2",
            lambda r: r <= 2, "%d/%d" % (len(measured),
                                         len(floors[floor]))))
    return rows


def rows(engine, engine_info, only=None):
    """The rows (of the shapes named in `only` alone, without the row
    against the parse, when it is given); what the engine says of itself
    goes into `engine_info`."""
    folder = os.path.join(engine.scratch, "city-lists")
    try:
        log("city list, writing the bodies")
        entries = written(engine, folder, only)
        log("city list, time (one engine process)")
        found = time_rows(engine, engine_info, folder, parse=not only)
    except Exception as e:
        return [error_row("City list shapes", e)]
    return found + memory_rows(engine, entries)
