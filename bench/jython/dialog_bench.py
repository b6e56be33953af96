"""Dialog opening against its floor, in one warm engine process.

For each city-list size: the time from calling the command's RunCommand to
its dialog being shown (the scripted user called), against the engine
fetching and parsing the same list with urllib2 + json.load alone. The two
alternate (which goes first swaps every round) after a few warm-up rounds;
garbage is collected before each timed sample.

Usage: jython -B dialog_bench.py --service-host H --control-port C
         --script PLUGIN/dev/Nimbrel4Rhino_cmd.py --out RESULT.json
         [--sizes 1000,10000,100000] [--min-reps N] [--max-reps N]
         [--warmup N] [--budget SECONDS]
"""

import json
import sys
import urllib2

import facts
import host
from launcher import ServiceControl

import bench_support as support


def open_dialog(script, service_host, expected):
    """Runs the command once; returns the seconds from RunCommand to the
    dialog being shown. The dialog is closed at once, as a person closing the
    window would."""
    module = host.load_command(script)
    module.SERVICE_HOST = service_host
    module.REQUEST_TIMEOUT = 120
    seen = {}

    def user(screen):
        seen["shown"] = support.now()
        seen["screen"] = screen

    with host.presented_to(user):
        support.settle()
        start = support.now()
        module.RunCommand(True)
    if "shown" not in seen:
        raise RuntimeError("the command returned without showing its dialog")
    # a list longer than the drop-down takes offers its first names
    expected = min(expected, module.CITY_CHOICE_LIMIT)
    offered = len(seen["screen"].choices(facts.CITY))
    if offered != expected:
        raise RuntimeError("the dialog offers %d cities, not %d"
                           % (offered, expected))
    return seen["shown"] - start


def json_of(url):
    response = urllib2.urlopen(url, timeout=120)
    try:
        return json.load(response)
    finally:
        response.close()


def fetch_and_parse(url, expected):
    """The floor: the same request and the same parse, nothing else."""
    seconds, answer = support.timed(lambda: json_of(url))
    if len(answer["ids"]) != expected:
        raise RuntimeError("the service sent %d cities, not %d"
                           % (len(answer["ids"]), expected))
    return seconds


def main(argv):
    parser = support.parser(__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--min-reps", type=int, default=5)
    parser.add_argument("--max-reps", type=int, default=15)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--budget", type=float, default=40.0,
                        help="seconds per size after which no more rounds "
                        "start once --min-reps are done")
    args = parser.parse_args(argv)

    control = ServiceControl(args.control_port)
    url = "https://%s/server/cities" % args.service_host
    result = {"engine": support.engine_info(), "sizes": []}
    for size in [int(s) for s in args.sizes.split(",")]:
        control.reset()
        control.set_cities(support.city_pairs(size))
        body_bytes = len(urllib2.urlopen(url, timeout=120).read())
        for _ in range(args.warmup):
            fetch_and_parse(url, size)
            open_dialog(args.script, args.service_host, size)
        floor, command = support.alternate(
            lambda: fetch_and_parse(url, size),
            lambda: open_dialog(args.script, args.service_host, size),
            args.min_reps, args.max_reps, args.budget)
        result["sizes"].append({"cities": size, "body_bytes": body_bytes,
                                "command": command, "floor": floor})
        sys.stderr.write("dialog: %d cities, %d rounds\n"
                         % (size, len(command)))
    control.reset()
    support.write_result(args.out, result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
