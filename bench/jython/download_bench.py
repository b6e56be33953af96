"""Download throughput against its floor, in one warm engine process.

For each file size: the command's download (from pressing OK to the saved
file) against the engine's own bare read loop of the same response into
/dev/null, 64 KiB at a time. The two alternate (which goes first swaps every
round) after a warm-up round at the first size; garbage is collected before
each timed sample.

Then, for each shape of --gaps, the largest gap between two turns of the
host's message loop (Rhino.RhinoApp.Wait()) from the press of OK to its
end, the press and the end counted as turns, one figure per download, the
service sending the file as the shape says (at full speed, paced, stalled).

Usage: jython -B download_bench.py --service-host H --control-port C
         --script PLUGIN/dev/Nimbrel4Rhino_cmd.py --folder DIR --out RESULT.json
         [--plan SIZE:MIN:MAX[,SIZE:MIN:MAX...]] [--budget SECONDS]
         [--gaps JSON]
--gaps: [{"name": N, "bytes": SIZE, "runs": R, "fault": null or
{"kind": K, ...the fault's settings}}, ...]
"""

import json
import os
import sys

import facts
import host
from launcher import ServiceControl

import bench_support as support

CITY = u"abc"  # the first city by name, which the scripted user picks


def command_download(script, service_host, folder, size):
    """One download through the command; returns the seconds the press of
    OK took, after checking what it saved."""
    return downloaded(script, service_host, folder, size)[0]["seconds"]


def largest_gap(script, service_host, folder, size):
    """One download through the command; returns the largest gap in
    seconds between two turns of the host's message loop from the press
    of OK to its end (both counted as turns)."""
    log, result = downloaded(script, service_host, folder, size)
    start, end = log["wall_pressed"], log["wall_ended"]
    turns = [start] + [t for t in result.wait_times if start <= t <= end] \
        + [end]
    return max(b - a for a, b in zip(turns, turns[1:]))


def downloaded(script, service_host, folder, size):
    """One download through the command, what it saved checked; returns
    the scripted user's log (download_user) and the command's result."""
    log = {}
    result = host.run_command(
        script, support.download_user(folder, log),
        {"SERVICE_HOST": service_host, "REQUEST_TIMEOUT": 120})
    if result.error is not None:
        raise RuntimeError("the command failed:\n%s" % result.traceback)
    saved = os.path.join(folder, facts.saved_name(CITY))
    if facts.FULL_PATH % saved not in result.printed:
        raise RuntimeError("the command printed %r" % (result.printed,))
    length = os.path.getsize(saved)
    os.remove(saved)
    if length != size:
        raise RuntimeError("the command saved %d bytes, not %d"
                           % (length, size))
    return log, result


def read_loop(url, size):
    """The floor: the same response through the engine's bare read loop."""
    seconds, received = support.timed(lambda: support.read_to_null(url))
    if received != size:
        raise RuntimeError("the read loop got %d bytes, not %d"
                           % (received, size))
    return seconds


def gaps(control, args, folder, shapes, warm):
    """The largest gap of each download, for each shape of the service's
    sending; one unmeasured download first in an engine not yet warm."""
    found = []
    for shape in shapes:
        control.reset()
        control.set_file_size(shape["bytes"])
        if shape["fault"]:
            settings = dict((str(key), value)
                            for key, value in shape["fault"].items())
            control.fault(settings.pop("kind"), **settings)
        if not warm:
            largest_gap(args.script, args.service_host, folder,
                        shape["bytes"])
            warm = True
        largest = [largest_gap(args.script, args.service_host, folder,
                               shape["bytes"])
                   for _ in range(shape["runs"])]
        found.append(dict(shape, largest=largest))
        sys.stderr.write("download: gaps, %s, %d runs\n"
                         % (shape["name"], len(largest)))
    return found


def main(argv):
    parser = support.parser(__doc__.split("\n\n")[0])
    parser.add_argument("--folder", required=True)
    parser.add_argument("--plan", default="",
                        help="SIZE:MIN:MAX rounds per file size, comma-separated")
    parser.add_argument("--gaps", default="[]",
                        help="the shapes of the gaps between the host's "
                        "message turns, as JSON (see above)")
    parser.add_argument("--budget", type=float, default=30.0,
                        help="seconds per size after which no more rounds "
                        "start once MIN are done")
    args = parser.parse_args(argv)

    control = ServiceControl(args.control_port)
    control.reset()
    # A byte string: the engine's HTTP client cannot send a unicode one.
    url = "https://%s%s" % (args.service_host,
                            facts.file_request(CITY).encode("ascii"))
    folder = os.path.abspath(args.folder).decode("utf-8")
    plan = [[int(n) for n in item.split(":")]
            for item in args.plan.split(",") if item]
    result = {"engine": support.engine_info(), "sizes": []}
    for index, (size, min_reps, max_reps) in enumerate(plan):
        control.set_file_size(size)
        if index == 0:
            read_loop(url, size)
            command_download(args.script, args.service_host, folder, size)
        floor, command = support.alternate(
            lambda: read_loop(url, size),
            lambda: command_download(args.script, args.service_host, folder,
                                     size),
            min_reps, max_reps, args.budget)
        result["sizes"].append({"bytes": size, "command": command,
                                "floor": floor})
        sys.stderr.write("download: %d bytes, %d rounds\n"
                         % (size, len(command)))
    result["gaps"] = gaps(control, args, folder, json.loads(args.gaps),
                          warm=bool(plan))
    result["message_interval"] = host.load_command(
        args.script).MESSAGE_INTERVAL
    control.reset()
    support.write_result(args.out, result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
