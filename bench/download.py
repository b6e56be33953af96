"""The download's figures:

- throughput at 10, 50 and 200 MiB in one warm engine process, from pressing
  OK to the saved file, against the engine's own 64 KiB read loop of the
  same response into /dev/null (bench/jython/download_bench.py);
- peak resident memory of a fresh engine process per download: the command
  at 200 MiB against 10 MiB, the read loop's own, and the command against
  the read loop (bench/jython/fresh_run.py);
- with the engine's heap capped at 64 MiB and the service paced: the command
  saving 200 MiB where reading the whole body at once fails, and its peak
  memory at 200 MiB against 10 MiB;
- the largest gap between two turns of the host's message loop while the
  command downloads, the service at full speed, paced and stalled, against
  the command's own interval between turns (MESSAGE_INTERVAL).
"""

import json
import os
import shutil

import facts
from engine import Timeout, run_measured
from figures import MIB, Row, error_row, fmt_mib, fmt_rate, fmt_time, log, \
    ratio_row

SIZES = [10 * MIB, 50 * MIB, 200 * MIB]
CITY = u"abc"  # the first city by name, which the scripted user picks
# The pace of the service for the capped-heap runs (see the notes): 64 KiB
# every 1/32 s, at most 2 MiB/s.
PACE = {"chunk": 64 * 1024, "delay": 1.0 / 32}
PACE_TEXT = "2 MiB/s"

# The service's ways of sending the file for the gaps between the host's
# message turns: (what, file size, runs, fault or None).
GAP_SHAPES = [
    ("full speed, 50 MiB", 50 * MIB, 5, None),
    ("paced 64 KiB every 20 ms, 10 MiB", 10 * MIB, 3,
     {"kind": "slow_body", "chunk": 64 * 1024, "delay": 0.02}),
    ("stalled 3 s after 1 MiB, 10 MiB", 10 * MIB, 3,
     {"kind": "stall_body", "after": MIB, "seconds": 3}),
]
# The longest the host may go without handling its messages.
GAP_GOAL = 0.1

NOTES = [
    "Download: floor = the engine's own 64 KiB read loop of the same "
    "response into /dev/null. Throughput: one warm engine process, fewer "
    "repetitions for the big files; memory: one fresh engine process per "
    "run (peak RSS from wait4), service at full speed unless paced.",
    "-Xmx64m rows: service paced at %s. At full loopback speed the engine's "
    "socket layer queues the body in memory faster than any reader takes it "
    "(no backpressure), so a capped heap then thrashes or loses the "
    "connection whatever the command does." % PACE_TEXT,
    "Host-message gaps: for each download, the largest gap between two "
    "RhinoApp.Wait() calls from the press of OK to its end (both counted), "
    "one warm engine; median of the downloads, the worst in brackets; the "
    "goal holds when every download's largest gap is <= 100 ms. Floor: the "
    "command's MESSAGE_INTERVAL.",
]


def throughput_rows(engine, engine_info):
    """10, 50 and 200 MiB in one warm engine process."""
    service = engine.service
    folder = os.path.join(engine.scratch, "downloads-warm")
    os.makedirs(folder)
    try:
        service.reset()
        plan = "%d:3:7,%d:2:3,%d:2:2" % tuple(SIZES)
        result = engine.run(
            "download_bench.py",
            ["--service-host", service.host,
             "--control-port", str(service.control_port),
             "--script", engine.script, "--folder", folder, "--plan", plan,
             "--budget", "25"], "download", timeout=900)
    except Exception as e:
        return [error_row("Download throughput (warm engine)", e)]
    engine_info.update(result["engine"])
    rows = []
    for entry in result["sizes"]:
        size = entry["bytes"]
        command = [size / t for t in entry["command"]]
        floor = [size / t for t in entry["floor"]]
        rows.append(ratio_row(
            "Download: throughput, %d MiB, warm engine" % (size // MIB),
            command, floor, fmt_rate, ">= 0.9", lambda r: r >= 0.9,
            len(command)))
    return rows


def gap_rows(engine, engine_info):
    """The largest gap between two host-message turns during a download,
    for each of GAP_SHAPES, in one warm engine process."""
    service = engine.service
    folder = os.path.join(engine.scratch, "downloads-gaps")
    os.makedirs(folder)
    shapes = [{"name": what, "bytes": size, "runs": runs, "fault": fault}
              for what, size, runs, fault in GAP_SHAPES]
    try:
        service.reset()
        result = engine.run(
            "download_bench.py",
            ["--service-host", service.host,
             "--control-port", str(service.control_port),
             "--script", engine.script, "--folder", folder,
             "--gaps", json.dumps(shapes)], "download-gaps", timeout=900)
    except Exception as e:
        return [error_row("Download: largest gap between host-message "
                          "turns", e)]
    engine_info.update(result["engine"])
    interval = result["message_interval"]
    rows = []
    for entry in result["gaps"]:
        largest = entry["largest"]
        row = ratio_row(
            "Download: largest gap between two host-message turns, %s"
            % entry["name"], largest, [interval], fmt_time, "<= 100 ms",
            None, len(largest))
        row.measured += " (worst %s)" % fmt_time(max(largest))
        row.met = "yes" if max(largest) <= GAP_GOAL else "NO"
        rows.append(row)
    return rows


def host_args(script, service, folder):
    """The stand-in host's command line for the usual road into `folder`."""
    args = [script, "--service-host", service.host, "--timeout", "120"]
    for action, label, text in facts.usual_road(path=folder):
        args += ["--" + action, text if label is None
                 else "%s=%s" % (label, text)]
    return args


def fresh_run(mode, size, engine, name, heap=None, paced=False,
              timeout=400):
    """One download in a fresh engine process: "command", "loop" (the read
    loop) or "whole" (the whole body at once). Returns a dict: ok, error,
    seconds (the download, as the engine timed it), rss_kib (peak resident
    memory of the process), wall (seconds of the whole process)."""
    service, scratch = engine.service, engine.scratch
    service.reset()
    service.set_file_size(size)
    if paced:
        service.fault("slow_body", **PACE)
    out = os.path.join(scratch, name + ".json")
    said = os.path.join(scratch, name + ".stderr.txt")
    folder = os.path.join(scratch, "downloads-" + name)
    os.makedirs(folder)
    if mode == "command":
        args = ["command", "--"] + host_args(engine.script, service, folder)
    else:
        args = [mode, service.url(facts.file_request(CITY))]
    run = {"ok": False, "error": None}
    try:
        with open(said, "wb") as err, \
                open(os.path.join(scratch, name + ".stdout.txt"), "wb") as so:
            status, wall, rss = run_measured(
                engine.command("fresh_run.py", "--out", out, *args),
                env=engine.env(heap), timeout=timeout, stdout=so, stderr=err)
        run.update(status=status, wall=wall, rss_kib=rss)
    except Timeout as e:
        run["error"] = str(e)
        return run
    finally:
        service.reset()
    report = {}
    if os.path.isfile(out):
        with open(out) as f:
            report = json.load(f)
    with open(said, errors="replace") as f:
        stderr_text = f.read()
    run["seconds"] = report.get("seconds")
    if mode == "command":
        saved = os.path.join(folder, facts.saved_name(CITY))
        length = os.path.getsize(saved) if os.path.isfile(saved) else None
        run["ok"] = status == 0 and report.get("ok") and length == size
        if not run["ok"]:
            run["error"] = report.get("error") or (
                "saved %s bytes of %d" % (length, size))
    else:
        run["ok"] = status == 0 and report.get("ok") and \
            report.get("bytes") == size
        if not run["ok"]:
            run["error"] = report.get("error") or (
                "read %s bytes of %d" % (report.get("bytes"), size))
    if not run["ok"]:
        if "OutOfMemoryError" in stderr_text or "MemoryError" in str(
                run["error"]):
            kind = "java.lang.OutOfMemoryError" if "OutOfMemoryError" in \
                stderr_text else run["error"]
            run["error"] = "%s (exit status %d)" % (kind, status)
        elif not run["error"]:
            run["error"] = "exit status %d" % status
    shutil.rmtree(folder, ignore_errors=True)
    return run


def memory_rows(engine):
    """Fresh engine processes, default heap, the service at full speed:
    peak memory at 10 and 200 MiB for the command and the read loop."""
    small, big = SIZES[0], SIZES[2]
    runs = {}
    plan = [("command", small, 2), ("loop", small, 2), ("command", big, 1),
            ("loop", big, 1)]
    for mode, size, count in plan:
        for i in range(count):
            name = "fresh-%s-%d-%d" % (mode, size // MIB, i)
            log("%s, %d MiB, fresh engine" % (mode, size // MIB))
            run = fresh_run(mode, size, engine, name)
            if not run["ok"]:
                raise RuntimeError("%s download of %d MiB in a fresh engine "
                                   "failed: %s" % (mode, size // MIB,
                                                   run["error"]))
            runs.setdefault((mode, size), []).append(run)
    rows = []
    cmd_big = [r["rss_kib"] for r in runs[("command", big)]]
    cmd_small = [r["rss_kib"] for r in runs[("command", small)]]
    loop_big = [r["rss_kib"] for r in runs[("loop", big)]]
    loop_small = [r["rss_kib"] for r in runs[("loop", small)]]
    rows.append(ratio_row(
        "Download: command peak RSS, 200 MiB (measured) vs 10 MiB (floor col.)",
        cmd_big, cmd_small, fmt_mib, "0.9-1.1", lambda r: 0.9 <= r <= 1.1,
        "%d/%d" % (len(cmd_big), len(cmd_small))))
    rows.append(ratio_row(
        "Download: read-loop peak RSS, 200 MiB vs 10 MiB (engine's own)",
        loop_big, loop_small, fmt_mib, "report", None,
        "%d/%d" % (len(loop_big), len(loop_small))))
    rows.append(ratio_row(
        "Download: peak RSS at 200 MiB, command vs read loop",
        cmd_big, loop_big, fmt_mib, "report", None,
        "%d/%d" % (len(cmd_big), len(loop_big))))
    return rows


def capped_heap_rows(engine):
    """Fresh engine processes with the heap capped at 64 MiB and the service
    paced: the command's 200 MiB download against reading the whole body at
    once, and the command's peak memory at 10 and 200 MiB."""
    small, big = SIZES[0], SIZES[2]
    log("command, 10 MiB, -Xmx64m, paced")
    cmd_small = fresh_run("command", small, engine, "capped-command-10",
                          heap="64m", paced=True)
    log("command, 200 MiB, -Xmx64m, paced")
    cmd_big = fresh_run("command", big, engine, "capped-command-200",
                        heap="64m", paced=True, timeout=300)
    log("whole body at once, 200 MiB, -Xmx64m, paced")
    whole = fresh_run("whole", big, engine, "capped-whole-200", heap="64m",
                      paced=True, timeout=300)

    def outcome(run):
        if run["ok"]:
            return "saved, %s" % fmt_mib(run["rss_kib"]) if "rss_kib" in run \
                else "saved"
        return "failed: %s" % run["error"]

    rows = [Row("Download: 200 MiB, -Xmx64m, paced %s: command (measured) vs "
                "whole-body read (floor col.)" % PACE_TEXT,
                outcome(cmd_big), outcome(whole), "",
                "command saves, whole read fails",
                "yes" if cmd_big["ok"] and not whole["ok"] else "NO", "1/1")]
    if cmd_small["ok"] and cmd_big["ok"]:
        rows.append(ratio_row(
            "Download: command peak RSS, -Xmx64m paced, 200 MiB vs 10 MiB",
            [cmd_big["rss_kib"]], [cmd_small["rss_kib"]], fmt_mib, "0.9-1.1",
            lambda r: 0.9 <= r <= 1.1, "1/1"))
    elif not cmd_small["ok"]:
        rows.append(error_row("Download: command peak RSS, -Xmx64m paced, "
                              "200 MiB vs 10 MiB",
                              "10 MiB run failed: %s" % cmd_small["error"]))
    return rows


PARTS = ["throughput", "memory", "capped", "gaps"]


def rows(engine, engine_info, only=None):
    """Every download row, or those of the PARTS named in `only`; what the
    engine says of itself goes into `engine_info`."""
    parts = only or PARTS
    found = []
    if "throughput" in parts:
        found += throughput_rows(engine, engine_info)
    if "memory" in parts:
        try:
            found += memory_rows(engine)
        except Exception as e:
            found.append(error_row("Download: 200 MiB and peak memory", e))
    if "capped" in parts:
        try:
            found += capped_heap_rows(engine)
        except Exception as e:
            found.append(error_row("Download: -Xmx64m runs", e))
    if "gaps" in parts:
        log("download, gaps between host-message turns (one engine process)")
        found += gap_rows(engine, engine_info)
    return found
