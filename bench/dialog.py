"""The dialog's figures: from calling the command's RunCommand to its dialog
being shown, with 1,000, 10,000 and 100,000 cities, against the engine
fetching and parsing the same list alone (bench/jython/dialog_bench.py, one
warm engine process); and the time per city at 100,000 against 1,000."""

from figures import Row, error_row, fmt_size, fmt_time, median, ratio_row, \
    with_spread

SIZES = [1000, 10000, 100000]

NOTES = [
    "Dialog: one warm engine process; floor = urllib2.urlopen + json.load of "
    "the same list in that process.",
]


def rows(engine, engine_info):
    """The rows; what the engine says of itself goes into `engine_info`."""
    service = engine.service
    try:
        service.reset()
        result = engine.run(
            "dialog_bench.py",
            ["--service-host", service.host,
             "--control-port", str(service.control_port),
             "--script", engine.script,
             "--sizes", ",".join(str(s) for s in SIZES),
             "--min-reps", "5", "--max-reps", "15", "--warmup", "2",
             "--budget", "12"], "dialog", timeout=900)
    except Exception as e:
        return [error_row("Dialog opening", e)]
    engine_info.update(result["engine"])
    found = []
    per_city = {}
    for entry in result["sizes"]:
        cities, command, floor = (entry["cities"], entry["command"],
                                  entry["floor"])
        found.append(ratio_row(
            "Dialog: RunCommand to dialog shown, %s cities (%s list)"
            % ("{:,}".format(cities), fmt_size(entry["body_bytes"])),
            command, floor, fmt_time, "<= 1.5", lambda r: r <= 1.5,
            len(command)))
        per_city[cities] = [t / cities for t in command]
    if 1000 in per_city and 100000 in per_city:
        big, small = per_city[100000], per_city[1000]
        found.append(Row(
            "Dialog: time per city, 100,000 (measured) vs 1,000 (floor col.)",
            with_spread("%.1f us" % (median(big) * 1e6), big),
            with_spread("%.1f us" % (median(small) * 1e6), small),
            median(big) / median(small), "<= 2",
            "yes" if median(big) / median(small) <= 2 else "NO",
            "%d/%d" % (len(big), len(small))))
    return found
