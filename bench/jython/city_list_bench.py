"""What city lists of each shape cost the command, from the body as the
socket hands it over to the sorted names (or to its refusal), against an
ordinary city list of the same size.

Usage:
  jython -B city_list_bench.py --script CMD --out RESULT.json write
         --folder DIR [--names NAME,...]
      writes each shape's body (or only the named shapes') and the
      ordinary list of each size into DIR (the result lists them)
  jython -B city_list_bench.py --script CMD --out RESULT.json time --folder DIR
         [--min-reps N] [--max-reps N] [--warmup N] [--budget SECONDS]
         [--no-parse]
      one warm engine: each shape written against the ordinary list of its
      size, alternating; and (unless --no-parse) the ordinary 100,000-city
      list, body to sorted names, against json.loads of its decoded text
  jython -B city_list_bench.py --script CMD --out RESULT.json once BODY
         [--framing chunked|length]
      one handling in this (fresh) engine, for its peak memory; with
      --framing, BODY is the answer's bytes after its head, so framed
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


# Chunked answers of about this size on the wire: the framing of small
# chunks costs the command a few string operations per chunk.
CHUNKED_BYTES = 8 * MIB
CHUNK_SIZES = [3, 16]


def chunk_line_bytes(size):
    return len("%x" % size) + 4 + size


def framed_size(size, chunk):
    """Bytes on the wire of `size` body bytes in chunks of `chunk` bytes
    (the last one shorter), the last chunk and the empty line included."""
    whole, rest = divmod(size, chunk)
    return whole * chunk_line_bytes(chunk) + (
        chunk_line_bytes(rest) if rest else 0) + 5


def chunked(body, chunk):
    """`body` with chunked framing, in chunks of `chunk` bytes."""
    pieces = ["%x\r\n%s\r\n" % (len(body[at:at + chunk]),
                                body[at:at + chunk])
              for at in range(0, len(body), chunk)]
    return b"".join(pieces) + b"0\r\n\r\n"


def chunked_shapes():
    """(name, what, size on the wire, body maker, framing): the ordinary
    list in small chunks, as big as fits in CHUNKED_BYTES once framed."""
    found = []
    for chunk in CHUNK_SIZES:
        size = CHUNKED_BYTES * chunk // chunk_line_bytes(chunk)
        wire = framed_size(size, chunk)
        found.append((
            "chunked-%d" % chunk,
            "ordinary list (%.1f MiB) in %d-byte chunks, %.1f MiB framed"
            % (size / float(MIB), chunk, wire / float(MIB)), wire,
            lambda size=size, chunk=chunk: chunked(ordinary(size), chunk),
            "chunked"))
    return found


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


class BytesSocket(object):
    """An answer's bytes handed over as a socket hands them: recv(n) gives
    the next n bytes at most, "" at the end."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def recv(self, size):
        piece = self.data[self.at:self.at + size]
        self.at += len(piece)
        return piece


def body_of(command, data, framing):
    """The body as the command takes it from the socket after the answer's
    head: its pieces, framing undone (chunked) or up to the length
    ("length"), within the city list's limit, joined."""
    guard = Counters()
    answer = command.Answer.__new__(command.Answer)
    answer.url = URL
    answer.speaker = u"The service at %s" % URL
    answer.reader = command.AnswerReader(BytesSocket(data), answer.refuse,
                                         guard)
    answer.limit = None
    answer.body_start = 0
    answer.framing = framing
    answer.length = len(data) if framing == "length" else None
    sink = command.BodyInMemory(answer, guard)
    answer.read_body(sink, command.CITY_LIST_LIMIT)
    return sink.body()


class Counters(object):
    """What the reading code counts for a request's deadline and meter,
    without a request behind it."""

    def __init__(self):
        self.arrived = 0
        self.body_received = 0


def handle_answer(command, data, framing):
    """handle(), from the answer's bytes after its head when `framing` is
    given, else from the body itself."""
    if framing is None:
        return handle(command, data)
    return handle(command, body_of(command, data, framing))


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


def write(command, folder, names=None):
    """Writes the bodies (of the named shapes only, when `names` is given);
    returns the shapes' entries. A framed shape's floor is the ordinary list
    of its size on the wire, taken from the socket as a body with a
    length."""
    entries = []
    floors = {}
    every = [item + (None,) for item in shapes(command)] + chunked_shapes()
    for name, what, size, make, framing in every:
        if names is not None and name not in names:
            continue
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
                        "body": path, "floor": floors[size],
                        "framing": framing,
                        "floor_framing": framing and "length"})
    return entries


# The list of the dialog's biggest row, set beside the bare parse.
CITIES = 100000


def time_shapes(command, entries, args):
    found = []
    for entry in entries:
        body, floor = read(entry["body"]), read(entry["floor"])
        framing = entry.get("framing")
        floor_framing = entry.get("floor_framing")
        outcome = handle_answer(command, body, framing)

        def shape():
            return support.timed(
                lambda: handle_answer(command, body, framing))[0]

        def ordinary_list():
            return support.timed(
                lambda: handle_answer(command, floor, floor_framing))[0]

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
    writing.add_argument("--names", help="comma-separated shape names")
    timing = sub.add_parser("time")
    timing.add_argument("--folder", required=True)
    timing.add_argument("--min-reps", type=int, default=5)
    timing.add_argument("--max-reps", type=int, default=9)
    timing.add_argument("--warmup", type=int, default=2)
    timing.add_argument("--budget", type=float, default=20.0)
    timing.add_argument("--no-parse", action="store_true")
    once = sub.add_parser("once")
    once.add_argument("body")
    once.add_argument("--framing", choices=["chunked", "length"])
    args = parser.parse_args(argv)

    command = host.load_command(args.script)
    result = {"engine": support.engine_info()}
    if args.mode == "write":
        result["shapes"] = write(
            command, args.folder,
            args.names.split(",") if args.names else None)
    elif args.mode == "time":
        with open(os.path.join(args.folder, "shapes.json")) as f:
            entries = json.load(f)
        result["shapes"] = time_shapes(command, entries, args)
        if not args.no_parse:
            result["against_parse"] = time_against_parse(command, args)
    else:
        body = read(args.body)
        seconds, given = support.timed(
            lambda: handle_answer(command, body, args.framing))
        result.update(seconds=seconds, outcome=given)
    support.write_result(args.out, result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
