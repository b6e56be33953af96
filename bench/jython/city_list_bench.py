"""What city lists of each shape cost the command, from the body as the
socket hands it over to the sorted names (or to its refusal), against an
ordinary city list of the same size.

Usage:
  jython -B city_list_bench.py --script CMD --out RESULT.json write
         --folder DIR
      writes each shape's body and the ordinary list of each size into DIR
      (the result lists them)
  jython -B city_list_bench.py --script CMD --out RESULT.json time --folder DIR
         [--min-reps N] [--max-reps N] [--warmup N] [--budget SECONDS]
      one warm engine: each shape against the ordinary list of its size,
      alternating; and the ordinary 100,000-city list, body to sorted
      names, against json.loads of its decoded text
  jython -B city_list_bench.py --script CMD --out RESULT.json once BODY
      one handling in this (fresh) engine, for its peak memory
"""

import argparse
import json
import os
import sys

import host

import bench_support as support
import colliding_names

MIB = 1024 * 1024
URL = "https://bench.invalid/server/cities"
ONE_CITY = b'{"ids": [["abc", "Abcville"]], "more": '


def ordinary(size):
    """The service's city list (bench_support's cities, as the stand-in
    service writes them) of `size` bytes: as many cities as fit, then
    spaces."""
    count = size // 44
    while True:
        body = json.dumps({"ids": support.city_pairs(count)},
                          ensure_ascii=False).encode("utf-8")
        if len(body) <= size:
            return body + b" " * (size - len(body))
        count = count * size // len(body) - 8


def array_of(item, size, spacing=None):
    """One city and an ignored member of `size` bytes in all: an array of
    `item`, each with its comma padded to `spacing` bytes."""
    unit = item + b","
    if spacing is not None:
        unit += b" " * (spacing - len(unit))
    count = (size - len(ONE_CITY) - 8 - len(item)) // len(unit)
    body = ONE_CITY + b"[" + unit * count + item + b"]}"
    return body + b" " * (size - len(body))


def string_of(unit, size):
    count = (size - len(ONE_CITY) - 8) // len(unit)
    body = ONE_CITY + b'"' + unit * count + b'"}'
    return body + b" " * (size - len(body))


def colliding_cities(size):
    """A city list of `size` bytes whose names all share one hash under
    this engine's (Java's) string hash, as many as fit, then spaces."""
    count = size // 56
    while True:
        names = colliding_names.java_colliding_names(count)
        text = u'{"ids": [%s]}' % u", ".join(
            u'["c%07d", "%s"]' % (i, name) for i, name in enumerate(names))
        body = text.encode("utf-8")
        if len(body) <= size:
            return body + b" " * (size - len(body))
        count = count * size // len(body) - 8


def colliding_keys(size):
    """One city and an ignored member of `size` bytes in all: an object
    whose member names all share one hash under this engine's hash."""
    count = size // 40
    while True:
        keys = colliding_names.java_colliding_names(count)
        member = u"{%s}" % u", ".join(u'"%s": ""' % key for key in keys)
        body = ONE_CITY + member.encode("utf-8") + b"}"
        if len(body) <= size:
            return body + b" " * (size - len(body))
        count = count * size // len(body) - 8


def shapes(command):
    """(name, what, size, body maker): the answers measured today's
    command against, then the costliest shapes that its bounds let
    through, then two that no bound holds (the strings a list is made
    of)."""
    at = {"objects": command.BYTES_PER_OBJECT,
          "arrays": command.BYTES_PER_ARRAY,
          "numbers": command.BYTES_PER_NUMBER,
          "escapes": command.BYTES_PER_ESCAPE}
    number = ONE_CITY + b"9" * 300000 + b"}"
    return [
        ("number", "a member holding a 300,000-digit integer", len(number),
         lambda: number),
        ("objects-8", "8 MiB of {} items", 8 * MIB,
         lambda: array_of(b"{}", 8 * MIB)),
        ("objects-32", "32 MiB of {} items", 32 * MIB,
         lambda: array_of(b"{}", 32 * MIB)),
        ("backslashes", "8 MiB of \\\\ escapes in a string", 8 * MIB,
         lambda: string_of(b"\\\\", 8 * MIB)),
        ("arrays", "8 MiB of [] items", 8 * MIB,
         lambda: array_of(b"[]", 8 * MIB)),
        ("objects-bound", "8 MiB, {} items one per %d bytes"
         % at["objects"], 8 * MIB,
         lambda: array_of(b"{}", 8 * MIB, at["objects"])),
        ("nested-bound", "8 MiB, arrays 14 deep, one [ per %d bytes"
         % at["arrays"], 8 * MIB,
         lambda: array_of(b"[" * 14 + b"]" * 14, 8 * MIB,
                          14 * at["arrays"])),
        ("numbers-bound", "8 MiB, 0 items one per %d bytes"
         % at["numbers"], 8 * MIB,
         lambda: array_of(b"0", 8 * MIB, at["numbers"])),
        ("escapes-bound", "8 MiB, \"\\n\" items one per %d bytes"
         % at["escapes"], 8 * MIB,
         lambda: array_of(b'"\\n"', 8 * MIB, at["escapes"])),
        ("empty-strings", "8 MiB of \"\" items (no bound)", 8 * MIB,
         lambda: array_of(b'""', 8 * MIB)),
        ("short-pairs", "8 MiB of [\"a\",\"b\"] pairs (a list the service "
         "could mean)", 8 * MIB, lambda: array_of(b'["a","b"]', 8 * MIB)),
        # strings chosen to share one hash, which a dict of them would
        # compare one with another
        ("colliding-names", "8 MiB, names sharing one string hash", 8 * MIB,
         lambda: colliding_cities(8 * MIB)),
        ("colliding-keys", "8 MiB, an ignored object whose member names "
         "share one string hash", 8 * MIB,
         lambda: colliding_keys(8 * MIB)),
    ]


def handle(command, body):
    """The command's work from the body to the sorted names: what it
    gives, or the refusal's message."""
    try:
        return len(command.sorted_city_names(
            command.read_city_table(URL, body)))
    except command.CityListError as error:
        return u"%s" % (error,)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(command, folder):
    """Writes the bodies; returns the shapes' entries."""
    entries = []
    floors = {}
    for name, what, size, make in shapes(command):
        path = os.path.join(folder, name + ".json")
        body = make()
        if len(body) != size:
            raise RuntimeError("%s: %d bytes, not %d" % (name, len(body),
                                                          size))
        with open(path, "wb") as f:
            f.write(body)
        if size not in floors:
            floors[size] = os.path.join(folder, "ordinary-%d.json" % size)
            with open(floors[size], "wb") as f:
                f.write(ordinary(size))
        entries.append({"name": name, "what": what, "bytes": size,
                        "body": path, "floor": floors[size]})
    return entries


# The list of the dialog's biggest row, set beside the bare parse.
CITIES = 100000


def time_shapes(command, entries, args):
    found = []
    for entry in entries:
        body, floor = read(entry["body"]), read(entry["floor"])
        outcome = handle(command, body)

        def shape():
            return support.timed(lambda: handle(command, body))[0]

        def ordinary_list():
            return support.timed(lambda: handle(command, floor))[0]

        for _ in range(args.warmup):
            shape()
            ordinary_list()
        measured, floor_times = support.alternate(
            shape, ordinary_list, args.min_reps, args.max_reps, args.budget)
        sys.stderr.write("city list: %s, %d rounds\n"
                         % (entry["name"], len(measured)))
        found.append(dict(entry, outcome=outcome, measured=measured,
                          floor_times=floor_times))
    return found


def time_against_parse(command, args):
    """The ordinary 100,000-city list: the command's work against
    json.loads of the decoded text, this engine's compiled scanner."""
    body = json.dumps({"ids": support.city_pairs(CITIES)},
                      ensure_ascii=False).encode("utf-8")
    text = body.decode("utf-8")

    def handling():
        seconds, given = support.timed(lambda: handle(command, body))
        if given != CITIES:
            raise RuntimeError("the command gave %r" % (given,))
        return seconds

    def parse():
        return support.timed(lambda: json.loads(text))[0]

    for _ in range(args.warmup + 3):
        handling()
        parse()
    parse_times, handling_times = support.alternate(
        parse, handling, args.min_reps * 2, args.max_reps * 2, args.budget)
    return {"cities": CITIES, "body_bytes": len(body),
            "handling": handling_times, "parse": parse_times}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--script", required=True)
    parser.add_argument("--out", required=True)
    sub = parser.add_subparsers(dest="mode")
    writing = sub.add_parser("write")
    writing.add_argument("--folder", required=True)
    timing = sub.add_parser("time")
    timing.add_argument("--folder", required=True)
    timing.add_argument("--min-reps", type=int, default=5)
    timing.add_argument("--max-reps", type=int, default=9)
    timing.add_argument("--warmup", type=int, default=2)
    timing.add_argument("--budget", type=float, default=20.0)
    once = sub.add_parser("once")
    once.add_argument("body")
    args = parser.parse_args(argv)

    command = host.load_command(args.script)
    result = {"engine": support.engine_info()}
    if args.mode == "write":
        result["shapes"] = write(command, args.folder)
    elif args.mode == "time":
        with open(os.path.join(args.folder, "shapes.json")) as f:
            entries = json.load(f)
        result["shapes"] = time_shapes(command, entries, args)
        result["against_parse"] = time_against_parse(command, args)
    else:
        body = read(args.body)
        seconds, given = support.timed(lambda: handle(command, body))
        result.update(seconds=seconds, outcome=given)
    support.write_result(args.out, result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
