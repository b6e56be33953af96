# Nimbrel4Rhino: downloads a weather file from the Nimbrel weather-data
# service into a folder of the user's choice.
#
# The host runs this file as the command "Nimbrel4Rhino". The command shows a
# dialog with a city (from the service's city list), a weather-file kind, a
# start and an end year and a file type; OK fetches that file and saves it.
# The kinds, the file types and the years of each kind come from the tables in
# "inputs" beside this file.
#
# One file, on purpose: the host keeps one table of modules for every script
# plug-in, so a module beside this one would be shared with other plug-ins and
# with a second copy of this one. Written for the host's Python 2.7 engine
# (IronPython on .NET) and run by jython in the tests: standard library only,
# nothing that only one engine has, except behind a test of the engine. The
# file stays ASCII.
#
# What can go wrong, in short: a choice that cannot be used is refused at
# OK, with one line, before anything is sent or created (section 3);
# anything else that the service, a proxy, the network or the disk does
# ends the command with one line and saves nothing, an earlier file of the
# same name kept as it was (section 4 lists them). The host is never left
# frozen, however slow or large an answer: requests run on a thread of their
# own (section 7).
#
# Contents; each section begins with a "# ==== N." line:
#    1. Settings and the bounds on what the service may send
#    2. Text: decoding, and showing any text on one line
#    3. The person's choices: city codes, file names, folders
#    4. Failures a person can meet
#    5. Connecting: addresses, redirects, proxies
#    6. Reading an answer: head, framing, body
#    7. Requests beside the host: its loop, clocks, deadline, stop, meter
#    8. The city list: bounds, parsing, the table, the chooser
#    9. Saving the file: copiers, replacing an earlier file
#   10. The dialog
#   11. The host's entry

import Queue
import base64
import bisect
import collections
import errno
import httplib
import json
import json.scanner
import ntpath
import operator
import os
import socket
import stat
import sys
import threading
import time
import unicodedata
import urllib
import urllib2
import urlparse

import Eto.Drawing as drawing
import Eto.Forms as forms
import Rhino
import Rhino.UI

# ==== 1. Settings and the bounds on what the service may send ================

__commandname__ = "Nimbrel4Rhino"

# The weather-data service; the base address is built from it when used.
SERVICE_HOST = "weather.nimbrel.io"
# Seconds that either request may wait for the service before it fails.
REQUEST_TIMEOUT = 30
# Bytes read from the service at a time while saving a file.
DOWNLOAD_CHUNK_SIZE = 64 * 1024

INPUTS_FOLDER = "inputs"
WEATHER_FILES_TABLE = "weather_files.json"
FILETYPE_TABLE = "filetype_map.json"
YEAR_RANGES_TABLE = "year_ranges.json"

# What a path segment may hold raw besides letters, digits and "_.-" (which
# urllib.quote always keeps): the rest of RFC 3986's unreserved characters,
# its sub-delims, ":" and "@". Every other byte of a segment's UTF-8 form is
# percent-encoded.
URL_SEGMENT_SAFE = "~!$&'()*+,;=:@"

# Characters that would let a city code reach another address or another
# folder than the one meant (separators, drive letters, query, fragment,
# percent escapes), or that a Windows file name cannot hold.
UNSAFE_CODE_CHARACTERS = u"/\\:?#%<>\"|*"

DECIMAL_DIGITS = "0123456789"

# Longest part of a city list that a message quotes.
QUOTED_ITEM_LIMIT = 80

# Deepest nesting of arrays and objects taken in a city list. The list's own
# shape, {"ids": [[code, name], ...]}, needs 3; the rest leaves room for
# members the command ignores to hold a few levels of their own (a source
# or version record) without refusing the list. The engine's JSON reader
# recurses once per level, and on the host a list nested 10,000 deep
# overflows the stack, which ends the host with the user's unsaved model
# (no except clause catches that); on a thread with a 1 MiB stack 800
# levels were measured to parse and 1,000 to end the process, so 16 keeps
# a wide margin below whatever the interface thread has left.
NESTING_LIMIT = 16

# Whether the engine's json module has its compiled scanner (jython's; the
# host's has none). The pure-Python one is bounded while it parses, the
# compiled one after; the pure-Python one is never picked where the
# compiled one exists, as jython's pure-Python parse grows faster than the
# list (33 s at 30,000 cities).
COMPILED_JSON_SCANNER = json.scanner.c_make_scanner is not None

# Longest number in a city list, in characters. The list needs no number;
# members it ignores might hold a count, a version or a time stamp: a
# 64-bit integer takes at most 20 characters, a double written out in full
# 24. The engines convert a number in time that grows with the square of
# its digits (300,000 digits took 54-68 s on the host), so a longer one is
# refused before it is converted.
NUMBER_TEXT_LIMIT = 40

# How crowded a city list may be with what costs an engine most. Time and
# memory follow the values parsed more than the bytes: an ordinary list (a
# pair of two strings in 30-45 bytes) is cheap per byte, the same bytes
# full of empty objects, arrays, numbers or escapes are not. Measured
# against an ordinary list of the same size (8 MiB): "{}" items 3.5x the
# time and 2.1x the memory on jython; arrays 14 deep, two bytes per "[",
# 5x / 2.2x there; "0" items 4.4x / 1.7x there; a string of "\\" escapes
# 2.7x / 1.8x there and 2.8x the time on the host, whose pure-Python
# scanner takes each escape on its own ("{}" and "[]" items cost it 1.05x
# the time and 1.4x the memory). So each is bounded per byte of the list:
# "{", "[" and backslashes by a count of the body's bytes before it is
# decoded (str.count, 0.2-0.5% of a parse on the host; in strings they
# only add to the count), numbers by the parser's hook, before their
# conversion. At each bound jython measured at most 1.8x the time and
# 1.3x the memory of an ordinary list (two runs: objects 16 bytes apart
# 0.7x / 1.0x; arrays 14 deep, one "[" in 8 bytes, 1.0-1.8x / 1.0x;
# numbers 8 bytes apart 0.9-1.7x / 1.0-1.1x; a "\n" string in every 6
# bytes 1.4-1.6x / 1.3x); closer they cost 2x or more (objects 8 bytes
# apart 2.2x the time, those arrays with a "[" in 4 bytes 2.1x). None
# comes near a list the service means: one object, one array per pair (10
# bytes at least: ["a","b"],), no numbers, at most one backslash in 6
# bytes (a list written entirely as \u escapes).
BYTES_PER_OBJECT = 16
BYTES_PER_ARRAY = 8
BYTES_PER_NUMBER = 8
BYTES_PER_ESCAPE = 6
# As many of each as any list may hold whatever its length, so that a
# short list with a record of its own is never refused for it; together
# they cost milliseconds.
FREELY_CROWDED = 1000

# Longest city list read, in bytes: ten times a list of 100,000 cities
# (3.2 MiB). Reading stops past it, so a runaway or hostile answer cannot
# fill the host's memory (a 100 MiB list took 2.1 GB of it). An ordinary
# list this long (780,000 cities) takes jython 6-7.5 s and 1.1 GB, and the
# host's engine about 10 s (4.25 MB parse in 1-1.6 s) and 0.4 GB. The
# costliest lists within it and the bounds above are dense in strings,
# which no count tells from a list of short names: "" items cost jython
# 2.1-2.3x the time and 1.3-1.4x the memory of an ordinary list of their
# size, pairs of one-letter strings 2.2-2.6x / 1.8x (the table and the
# sort grow with the cities); everything else at most 1.8x the time.
CITY_LIST_LIMIT = 32 * 1024 * 1024

# Most names the city drop-down is handed at once. The toolkit's own
# drop-down takes time growing faster than its items to show and to change
# (bench/README.md): a longer list gets a search box above it, and the
# drop-down holds the first names that contain what is typed. At 250 the
# host's loop waits less than 100 ms for the dialog to show on the
# toolkit's GTK backend; at 500 it waits longer.
CITY_CHOICE_LIMIT = 250

# Longest file name in UTF-8 bytes, the limit of most Linux file systems and
# of APFS (NTFS takes 255 UTF-16 units, never more than the UTF-8 bytes of
# the same name, so this bound keeps that one too).
FILE_NAME_LIMIT = 255

# Interim (1xx) answers passed over before the answer itself: servers send
# one 100 Continue, or a 103 Early Hints or two.
INTERIM_ANSWER_LIMIT = 8

# Lines in an answer's head, its status lines and the empty lines that end
# each block included, interim answers' too: answers carry 10 to 30, and
# the engine's httplib itself takes no more than 100 header lines a block.
HEAD_LINE_LIMIT = 100

# Bytes in an answer's head, interim answers' included: common servers and
# proxies cap a header block at 8 to 64 KiB.
HEAD_BYTE_LIMIT = 64 * 1024

# Lines after a chunked body's last chunk, the empty line that ends them
# included, and their bytes: servers send none, or a checksum or a status
# or two (gRPC sends two).
TRAILER_LINE_LIMIT = 16
TRAILER_BYTE_LIMIT = 8 * 1024

# Statuses whose body is the whole file asked for (203 is a copy of it
# passed on by a proxy); 204, 205, 206 and the rest are not.
WHOLE_FILE_STATUSES = (200, 203)

# ==== 2. Text: decoding, and showing any text on one line ====================

# Strings. The host's engine (IronPython) has one string type: what a socket
# or a file opened "rb" hands over is text whose characters are the byte
# values (U+0000-U+00FF), `bytes` is a type of its own that neither returns,
# and its json module neither decodes such text nor encodes text beyond
# ASCII. Jython and CPython hand over byte strings, and there `bytes is str`.
# So: data from the service and the tables is decoded from UTF-8 by
# `utf8_text` before it is parsed; `isinstance(x, bytes)` is the one test
# for "still bytes", true on every engine for exactly the byte strings; and
# printed lines and messages show service data and paths with `shown_text`,
# never with json.dumps.

# Unicode categories of characters that change how a line is shown or where
# it ends, or that stand for no character at all: control, format,
# surrogate, private use, unassigned, line and paragraph separators.
UNSHOWABLE_CATEGORIES = {
    "Cc": u"a control character",
    "Cf": u"a format character",
    "Cs": u"a surrogate",
    "Co": u"a private-use character",
    "Cn": u"an unassigned character",
    "Zl": u"a line separator",
    "Zp": u"a paragraph separator",
}
# A character whose category the engine cannot tell may be any of those.
UNKNOWN_CHARACTER = u"a character whose kind the engine cannot tell"

# Characters that show as another or as nothing. Printed raw, they would
# make a line read otherwise than it is: a city code "..\u2215etc" would
# print as a climb out of the download folder ("Full Path: .../EPW/..
# [DIVISION SLASH]etc..."), a filler or variation selector would make two
# codes look alike, an overlay would draw a slash through the character
# before it. In a file name they are harmless to the system and treacherous
# to the person reading it, so a city code holding one is refused (codes
# become file names), and every printed line shows them escaped. Only
# these are listed, so that text in any script reads as itself: accents,
# precomposed or combining (a combining acute after a letter is ordinary in
# a name and in a code), CJK, Arabic, emoji. Listed by code point rather
# than by Unicode property, which the engines do not all know alike:
# look-alikes of "/", "\\" and "." from Unicode's confusables (letters and
# digits among them left out), the Default_Ignorable_Code_Point characters
# that are not already control, format or unassigned ones, blank fillers,
# and the overlay (combining class 1) and enclosing marks.
LOOKS_LIKE_SEPARATOR = u"a character that looks like a path separator"
LOOKS_LIKE_FULL_STOP = u"a character that looks like a full stop"
SHOWS_NOTHING = u"a character that shows nothing"
DRAWN_OVER = u"a mark drawn over the character before it"
DISGUISED_RANGES = (
    (0x0334, 0x0338, DRAWN_OVER),  # tilde, stroke and solidus overlays
    (0x034f, 0x034f, SHOWS_NOTHING),  # combining grapheme joiner
    (0x0488, 0x0489, DRAWN_OVER),  # Cyrillic enclosing signs
    (0x0701, 0x0702, LOOKS_LIKE_FULL_STOP),  # Syriac full stops
    (0x115f, 0x1160, SHOWS_NOTHING),  # Hangul choseong, jungseong fillers
    (0x1735, 0x1735, LOOKS_LIKE_SEPARATOR),  # Philippine single punctuation
    (0x17b4, 0x17b5, SHOWS_NOTHING),  # Khmer inherent vowels
    (0x180b, 0x180d, SHOWS_NOTHING),  # Mongolian variation selectors
    (0x180f, 0x180f, SHOWS_NOTHING),
    (0x1abe, 0x1abe, DRAWN_OVER),  # enclosing parentheses
    (0x1cd4, 0x1cd4, DRAWN_OVER),  # Vedic overlays
    (0x1ce2, 0x1ce8, DRAWN_OVER),
    (0x2024, 0x2025, LOOKS_LIKE_FULL_STOP),  # one and two dot leaders
    (0x2041, 0x2041, LOOKS_LIKE_SEPARATOR),  # caret insertion point
    (0x2044, 0x2044, LOOKS_LIKE_SEPARATOR),  # fraction slash
    (0x20d2, 0x20d3, DRAWN_OVER),  # vertical line overlays
    (0x20d8, 0x20da, DRAWN_OVER),  # ring and clockwise ring overlays
    (0x20dd, 0x20e0, DRAWN_OVER),  # enclosing circle ... circle backslash
    (0x20e2, 0x20e4, DRAWN_OVER),  # enclosing screen, keycap, triangle
    (0x20e5, 0x20e6, DRAWN_OVER),  # reverse solidus, double stroke overlay
    (0x20ea, 0x20eb, DRAWN_OVER),  # arrow, double solidus overlay
    (0x2215, 0x2216, LOOKS_LIKE_SEPARATOR),  # division slash, set minus
    (0x2571, 0x2572, LOOKS_LIKE_SEPARATOR),  # box drawing diagonals
    (0x27cb, 0x27cb, LOOKS_LIKE_SEPARATOR),  # rising diagonal
    (0x27cd, 0x27cd, LOOKS_LIKE_SEPARATOR),  # falling diagonal
    (0x2800, 0x2800, SHOWS_NOTHING),  # braille pattern blank
    (0x29f5, 0x29f9, LOOKS_LIKE_SEPARATOR),  # solidus operators, big ones
    (0x2f03, 0x2f03, LOOKS_LIKE_SEPARATOR),  # Kangxi radical slash
    (0x3002, 0x3002, LOOKS_LIKE_FULL_STOP),  # ideographic full stop
    (0x3033, 0x3033, LOOKS_LIKE_SEPARATOR),  # vertical kana repeat, upper
    (0x3164, 0x3164, SHOWS_NOTHING),  # Hangul filler
    (0x31d3, 0x31d4, LOOKS_LIKE_SEPARATOR),  # CJK strokes SP and D
    (0xa60e, 0xa60e, LOOKS_LIKE_FULL_STOP),  # Vai full stop
    (0xa670, 0xa672, DRAWN_OVER),  # combining Cyrillic enclosing signs
    (0xfe00, 0xfe0f, SHOWS_NOTHING),  # variation selectors 1-16
    (0xfe52, 0xfe52, LOOKS_LIKE_FULL_STOP),  # small full stop
    (0xfe68, 0xfe68, LOOKS_LIKE_SEPARATOR),  # small reverse solidus
    (0xff0e, 0xff0e, LOOKS_LIKE_FULL_STOP),  # fullwidth full stop
    (0xff0f, 0xff0f, LOOKS_LIKE_SEPARATOR),  # fullwidth solidus
    (0xff3c, 0xff3c, LOOKS_LIKE_SEPARATOR),  # fullwidth reverse solidus
    (0xff61, 0xff61, LOOKS_LIKE_FULL_STOP),  # halfwidth ideographic stop
    (0xffa0, 0xffa0, SHOWS_NOTHING),  # halfwidth Hangul filler
    (0x10a39, 0x10a39, DRAWN_OVER),  # Kharoshthi cauda
    (0x10a50, 0x10a50, LOOKS_LIKE_FULL_STOP),  # Kharoshthi dot
    (0x16af0, 0x16af4, DRAWN_OVER),  # Bassa Vah tones
    (0x1bc9e, 0x1bc9e, DRAWN_OVER),  # Duployan double mark
    (0x1d167, 0x1d169, DRAWN_OVER),  # musical tremolos
    (0x1d16d, 0x1d16d, LOOKS_LIKE_FULL_STOP),  # augmentation dot
    (0x1d20f, 0x1d20f, LOOKS_LIKE_SEPARATOR),  # Greek vocal notation
    (0x1d23a, 0x1d23b, LOOKS_LIKE_SEPARATOR),  # Greek instrumental
    (0xe0100, 0xe01ef, SHOWS_NOTHING),  # variation selectors 17-256
)
# First code points of DISGUISED_RANGES, for bisection.
DISGUISED_STARTS = [first for first, _, _ in DISGUISED_RANGES]

# The code points that the host engine's Unicode data (version 5.2) holds
# as ranges, below U+10000: ideographs, Hangul syllables, surrogates and
# private use. A code point its data lacks it files under the nearest range
# below it, named by that range ("<CJK IDEOGRAPH EXTENSION B, FIRST>.."),
# so that an unassigned character comes out as a letter or a private-use
# one there.
ENGINE_DATA_RANGES = ((0x3400, 0x4db5), (0x4e00, 0x9fcb), (0xac00, 0xd7a3),
                      (0xd800, 0xdfff), (0xe000, 0xf8ff))


def engine_category(character):
    """The character's Unicode category as the engine's data gives it, but
    "Cn" (unassigned) where the data has it only by a range it does not
    lie in (see ENGINE_DATA_RANGES); the other engines name no character
    so."""
    category = unicodedata.category(character)
    if unicodedata.name(character, u"").startswith(u"<"):
        point = ord(character)
        if not any(first <= point <= last
                   for first, last in ENGINE_DATA_RANGES):
            return "Cn"
    return category


# How the engine tells a character's Unicode category. A test puts the host
# engine's lookup in its place, which takes no character above U+FFFF.
CATEGORY_LOOKUP = engine_category

# Names that Windows opens as devices rather than files, whatever follows
# the first dot; Microsoft's "Naming Files, Paths, and Namespaces" lists
# COM0 and LPT0 among them. bin/setup/discovery.cpp's
# windows_folder_name_problem (the installer's rule for login names) keeps
# the same list: change both. A tuple, compared name by name: a set would
# hash the service's code.
WINDOWS_DEVICE_NAMES = tuple(
    [u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"]
    + [port + digit for port in (u"COM", u"LPT")
       for digit in u"0123456789\xb9\xb2\xb3"])


def base_address():
    return "https://" + SERVICE_HOST + "/server/"


def inputs_path(name):
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, INPUTS_FOLDER, name)


def utf8_text(data):
    """Text from UTF-8 data as the engine delivers it: a byte string, or text
    whose characters are the byte values. UnicodeError when it is not
    UTF-8."""
    if isinstance(data, bytes) or bytes is not str:
        # A byte string, or the host engine's text (whose `bytes` is a type
        # of its own): the host takes each character of byte-valued text
        # for its byte, so a detour through latin-1 would only add to the
        # cost (see bench/README.md); a character above U+00FF, which no
        # socket or file hands over, fails with UnicodeEncodeError there.
        return data.decode("utf-8")
    # Byte-valued text where text is not the byte string type (jython,
    # handed the host's form by a test): latin-1 gives each byte back, and
    # refuses a character above U+00FF, which this engine's decode would
    # not refuse as a UnicodeError.
    return data.encode("latin-1").decode("utf-8")


def path_text(path):
    """A path as text: byte strings are in the file system's encoding."""
    if isinstance(path, bytes):
        return path.decode(sys.getfilesystemencoding() or "utf-8")
    return path


def read_table(name):
    """Reads one of the tables in "inputs", keeping its members' order."""
    with open(inputs_path(name), "rb") as table:
        data = table.read()
    return json.loads(utf8_text(data),
                      object_pairs_hook=collections.OrderedDict)


def characters(text):
    """The characters of text, a surrogate pair as one: on the host's
    engine a character beyond U+FFFF is two string items."""
    i, end = 0, len(text)
    while i < end:
        c = text[i]
        # by number: some engines cannot even write a lone surrogate
        if (0xd800 <= ord(c) <= 0xdbff and i + 1 < end
                and 0xdc00 <= ord(text[i + 1]) <= 0xdfff):
            yield text[i:i + 2]
            i += 2
        else:
            yield c
            i += 1


def code_point(character):
    if len(character) == 2:
        high, low = ord(character[0]), ord(character[1])
        return 0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00)
    return ord(character)


def unicode_category(character):
    """The character's Unicode category, or None when the engine cannot
    tell: the host's engine takes no character above U+FFFF, which is two
    string items there."""
    try:
        return CATEGORY_LOOKUP(character)
    except (TypeError, ValueError):
        return None


def unshowable_kind(character):
    """What kind of character it is when it changes how a line is shown or
    where it ends, stands for no character, or cannot be told by the
    engine (it might be any of those); None otherwise."""
    if u" " <= character <= u"~":
        return None
    category = unicode_category(character)
    if category is None:
        return UNKNOWN_CHARACTER
    return UNSHOWABLE_CATEGORIES.get(category)


def disguised_kind(character):
    """What kind of character it is when DISGUISED_RANGES lists it (it shows
    as another or as nothing), None otherwise."""
    point = code_point(character)
    index = bisect.bisect_right(DISGUISED_STARTS, point) - 1
    if index >= 0 and point <= DISGUISED_RANGES[index][1]:
        return DISGUISED_RANGES[index][2]
    return None


def escaped_kind(character):
    """What kind of character it is when shown_text escapes it: one that
    unshowable_kind names, or one that shows as another or as nothing;
    None otherwise."""
    kind = unshowable_kind(character)
    if kind is None and character > u"~":
        kind = disguised_kind(character)
    return kind


def unshowable_character(text, kind_of=unshowable_kind):
    """The first character of text that `kind_of` names, described
    ("U+000A, a control character"), or None when there is none."""
    for c in characters(text):
        kind = kind_of(c)
        if kind is not None:
            return u"U+%04X, %s" % (code_point(c), kind)
    return None


def shown_text(value):
    """Text, or a byte string shown one character per byte, as it can be
    quoted in a one-line message: every character that could break the line
    or change how it reads is escaped."""
    if isinstance(value, bytes):
        value = value.decode("latin-1")
    out = []
    for c in characters(value):
        if escaped_kind(c) is None:
            out.append(c)
        elif code_point(c) <= 0xff:
            out.append(u"\\x%02x" % code_point(c))
        elif code_point(c) <= 0xffff:
            out.append(u"\\u%04x" % code_point(c))
        else:
            out.append(u"\\U%08x" % code_point(c))
    return u"".join(out)


def count_text(count):
    """A count with its thousands grouped: 100,000."""
    digits = u"%d" % count
    groups = []
    while len(digits) > 3:
        digits, group = digits[:-3], digits[-3:]
        groups.insert(0, group)
    return u",".join([digits] + groups)


def shortened(text):
    if len(text) <= QUOTED_ITEM_LIMIT:
        return text
    return text[:QUOTED_ITEM_LIMIT] + u"..."


def shown_json(value):
    """A parsed JSON value written out for a message, without the engine's
    json encoder (which cannot encode text beyond ASCII on the host)."""
    if value is None:
        return u"null"
    if value is True or value is False:
        return u"true" if value else u"false"
    if isinstance(value, basestring):
        return u"\"%s\"" % shown_text(value)
    if isinstance(value, JsonObject):
        return u"{%s}" % u", ".join(u"%s: %s" % (shown_json(k), shown_json(v))
                                    for k, v in value)
    if isinstance(value, list):
        return u"[%s]" % u", ".join(shown_json(item) for item in value)
    return u"%s" % (value,)


# ==== 3. The person's choices: city codes, file names, folders ===============

# OK refuses, with one line and the dialog left open, before anything is
# sent or created:
# - a missing choice;
# - a city code that cannot be used: a character that could reach another
#   address or folder (UNSAFE_CODE_CHARACTERS), one that a printed line
#   shows escaped (section 2: control, format, separator, private-use,
#   surrogate or unassigned, one above U+FFFF the engine cannot tell, one
#   that shows as a path separator, a full stop or nothing, or is drawn
#   over the one before it), a file name that Windows takes for a device,
#   or one longer than file systems take;
# - a typed folder that holds a character `unshowable_kind` names (it would
#   break or bend the printed line), is not absolute by the running
#   system's rules, or is not an existing folder;
# - with the path box empty, no absolute home folder for the usual folder.


def url_segment(text):
    """One segment of a request address: the text's UTF-8 bytes,
    percent-encoded where RFC 3986 does not allow them raw."""
    return urllib.quote(text.encode("utf-8"), URL_SEGMENT_SAFE)


def city_code_problem(code):
    """Why a city code cannot be used in a request address or a file name,
    or None when it can."""
    if code == u"":
        return u"it is empty"
    if code in (u".", u".."):
        return u"it names a folder"
    for c in characters(code):
        if c in UNSAFE_CODE_CHARACTERS:
            return u"it contains \"%s\"" % c
        # every character that a printed line would show escaped
        unshowable = unshowable_character(c, escaped_kind)
        if unshowable is not None:
            return u"it contains %s" % unshowable
    return None


def windows_device_name_problem(file_name):
    """Why Windows would open a device rather than a file of this name, or
    None. Windows takes the part before the first dot, spaces before that
    dot dropped, in any case; "nul.x", "aux." and "CON .x" all name
    devices, "CON-tmy-1979-2023.epw" does not. Checked on every system: the
    file may be opened on Windows later. bin/setup/discovery.cpp's
    windows_folder_name_problem (the installer's rule for login names)
    keeps the same list of names."""
    stem = file_name.split(u".", 1)[0].rstrip(u" ")
    if stem.upper() in WINDOWS_DEVICE_NAMES:
        return u"Windows takes %s for the device %s" % (file_name,
                                                       stem.upper())
    return None


def file_name_problem(file_name):
    """Why no file system would keep a file of this name, or None."""
    problem = windows_device_name_problem(file_name)
    if problem is not None:
        return problem
    size = len(file_name.encode("utf-8"))
    if size > FILE_NAME_LIMIT:
        return (u"the file name would be %d bytes long, and file systems "
                u"take at most %d" % (size, FILE_NAME_LIMIT))
    return None


def is_windows_absolute(path):
    """Whether Windows takes path as a whole path: a drive letter and a
    separator ("C:\\x"), or a share ("\\\\server\\share"). "C:x" (relative
    to that drive's current folder) and "\\x" (relative to the current
    drive) are not."""
    # Written out rather than taken from ntpath.splitdrive, which tells
    # shares apart in some engines' libraries and not in others.
    unified = path.replace(u"/", u"\\")
    if unified[1:3] == u":\\":
        return unified[:1].upper() in u"ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    if not unified.startswith(u"\\\\"):
        return False
    parts = unified[2:].split(u"\\")
    return len(parts) >= 2 and parts[0] != u"" and parts[1] != u""


def is_absolute(path, rules=os.path):
    """Whether path is whole by the rules of a system's path module (the
    running system's by default)."""
    if rules is ntpath:
        return is_windows_absolute(path)
    return rules.isabs(path)


def typed_folder_problem(folder):
    """Why a typed download folder cannot be used, or None. It is never
    created: a typing slip would otherwise make folders nobody meant."""
    unshowable = unshowable_character(folder)
    if unshowable is not None:
        # it could not be shown in the line that says where the file went
        return u"holds %s" % unshowable
    if not is_absolute(folder):
        return u"is not an absolute path"
    if not os.path.isdir(folder):
        return u"is not an existing folder"
    return None


def home_folder():
    """The user's home folder when the engine can name an absolute one,
    else None: with no home variable the engine may look for an account
    entry that is not there, or hand "~" back."""
    try:
        home = path_text(os.path.expanduser("~"))
    except (KeyError, ImportError, OSError):
        return None
    if not is_absolute(home):
        return None
    return home


# ==== 4. Failures a person can meet ==========================================

# Anything else ends the command with one line and saves nothing: an
# earlier file of the same name is left as it was, and no temporary file
# beside it (two runs saving the same file at once leave one of their two
# files, and nothing beside it). Only an HTTP error status for the weather
# file ends more gently: one line, and the dialog closes.
# - The city list is not what the service promises: past its bounds
#   (section 1), not UTF-8 JSON of the right shape, or naming no city.
# - An answer breaks HTTP's grammar where readers could read it otherwise
#   (a status line other than HTTP/1.0 or HTTP/1.1, a header line folded
#   onto the one before or whose name is not a token followed by ":", a
#   carriage return inside a line, a chunk size that is not hex digits, a
#   chunk not followed by CR LF), or goes past a bound on interim answers,
#   head or trailers (INTERIM_ANSWER_LIMIT and the ones after it).
# - An answer is not the whole weather file: a status other than 200 or
#   203, no status line, an empty body, a content or transfer coding the
#   command did not ask for, a length that does not add up, or neither a
#   length nor chunked framing (a cut could not be told from the end).
# - A redirect away from the service, with a user name or password in it,
#   or naming more than one address.
# - A proxy that does not open the way to the service, refuses the
#   sign-in given in its address, or asks for one the command cannot give.
# - A request past its deadline (REQUEST_TIMEOUT).
# - Saving: a download folder gone meanwhile, a full disk, a temporary
#   file that another program removed or renamed, an earlier file the user
#   may not write.
# - The engine's own errors: no connection, a certificate refused, a folder
#   that cannot be written.
# Each that the command tells has its kind below; its line names what
# failed, with the user's file or the service's address, and never a
# password.


class RedirectRefusedError(IOError):
    """The service redirected a request away from itself."""


class UnusableAnswerError(IOError):
    """The service's answer is not the whole weather file asked for."""


class CityListError(ValueError):
    """The city list is not what the service promises."""


class ReadOnlyFileError(IOError):
    """An earlier file of the same name is one the user may not write."""


class RequestTimeoutError(IOError):
    """The service (or the proxy on the way to it) kept a request waiting
    past REQUEST_TIMEOUT."""


class ProxyRefusedError(IOError):
    """The system's https proxy did not open a tunnel to the service."""


class ProxySignInRefusedError(ProxyRefusedError):
    """The https proxy refused the user name and password in its address."""


class ProxySignInRequiredError(ProxyRefusedError):
    """The https proxy asked for a sign-in that the command did not give:
    one by a scheme other than Basic, or Basic with no user name and
    password in its address."""


class DownloadFolderGoneError(IOError):
    """The download folder went away while the file was downloaded."""


class DiskFullError(IOError):
    """The disk holding the download folder filled up while the file was
    written."""


class TemporaryFileGoneError(IOError):
    """Another program removed or renamed the file that the download was
    being written into."""


# ==== 5. Connecting: addresses, redirects, proxies ===========================

# Redirects followed for one request, as the engine's own client follows
# them, and the statuses that are followed.
REDIRECT_LIMIT = 10
REDIRECT_STATUSES = (301, 302, 303, 307)

class RequestStoppedError(Exception):
    """The person stopped a request before its answer was whole, or its
    deadline passed."""


def authority(url):
    """Host name (lower case) and port of an address, the port filled in
    for the scheme when the address leaves it out; the port is None when
    it is not a decimal number from 1 to 65535."""
    parts = urlparse.urlsplit(url)
    default_port = {"https": 443, "http": 80}.get(parts.scheme.lower())
    # Read here rather than through the engine's own port parsing, which
    # gives no port for 65979, where the connection would then go to
    # 65979 - 65536 = 443.
    host_and_port = parts.netloc.rpartition("@")[2]
    closing = host_and_port.rfind("]")
    colon = host_and_port.rfind(":")
    port = default_port
    if colon > closing:
        text = host_and_port[colon + 1:]
        if text:
            port = None
            if not text.strip(DECIMAL_DIGITS) and 1 <= int(text) <= 65535:
                port = int(text)
    return (parts.hostname or "").lower(), port


def redirect_problem(source, target):
    """Why a redirect from source to target is not followed, or None: it
    must stay on https and on the host and port the request went to, and
    name no user or password (which would be sent on, and which a printed
    line must not show)."""
    if "@" in urlparse.urlsplit(target).netloc:
        return (u"The service at %s redirected to an address that holds a "
                u"user name or password; the redirect was not followed"
                % shown_text(source))
    host, port = authority(target)
    if port is None:
        return (u"The service at %s redirected to %s, whose port is not a "
                u"number from 1 to 65535; the redirect was not followed"
                % (shown_text(source), shown_text(target)))
    if (urlparse.urlsplit(target).scheme.lower() != "https"
            or (host, port) != authority(source)):
        return (u"The service at %s redirected to %s, away from https://%s; "
                u"the redirect was not followed"
                % (shown_text(source), shown_text(target),
                   shown_text(urlparse.urlsplit(source).netloc)))
    return None


def request_target(url):
    """The path and query of an address as a request line carries them:
    anything but printable ASCII percent-encoded."""
    parts = urlparse.urlsplit(url)
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    return urllib.quote(target, PRINTABLE_ASCII)


PRINTABLE_ASCII = "".join(chr(c) for c in range(0x21, 0x7f))


def host_header(url):
    """The Host header's value for an address: its host name and, when it
    is not 443, its port; never its user information."""
    host, port = authority(url)
    if port == 443:
        return bracketed(host)
    return host_and_port(host, port)


def bracketed(host):
    """A host name as an address writes it: an IPv6 address in brackets."""
    return "[%s]" % host if ":" in host else host


def host_and_port(host, port):
    return "%s:%d" % (bracketed(host), port)


def shut_down(sock):
    """Shuts a socket down and closes it, whatever thread is reading it:
    shutting down wakes a read blocked on it, where closing alone may
    not, and the engine's socket beneath is closed too, which the host's
    engine otherwise closes only when it collects the objects using it
    (so that the other side would go on sending)."""
    try:
        # (a socket closed before has a stand-in here that raises at any
        # look)
        below = sock._sock
    except Exception:
        below = None
    for close in (lambda: sock.shutdown(socket.SHUT_RDWR), sock.close,
                  lambda: below.close()):
        try:
            close()
        except Exception:  # already closed, or never connected
            pass


# Most sign-in schemes of a proxy's Proxy-Authenticate headers that a line
# names: proxies offer one to three.
PROXY_SCHEMES_SHOWN = 8


def utf8_bytes(text):
    """Text as its UTF-8 bytes, in the engine's form; a byte string (what
    jython's environment holds) as it is."""
    if isinstance(text, bytes):
        return text
    return text.encode("utf-8")


class ProxyAddress(object):
    """A proxy's address as the system names it ("http://user:password@
    host:port/" or "host:port"): `hostport`, where the tunnel is opened,
    and the only part of it that a line shows; `sign_in`, the
    Proxy-Authorization value for the user name and password it holds,
    else None. They are taken as the engine's own client (urllib2's
    ProxyHandler) takes them: percent-decoded, and only when both are
    there; they go to the proxy alone, in its CONNECT. The host and port
    follow the last "@", so that a password holding "/", "?" or "#"
    (which belong percent-encoded) is never taken for the host."""

    def __init__(self, address):
        rest = address.split("://", 1)[1] if "://" in address else address
        user_info, _, rest = rest.rpartition("@")
        self.hostport = urlparse.urlsplit("http://" + rest).netloc
        user, _, password = user_info.partition(":")
        self.sign_in = None
        if user and password:
            pair = "%s:%s" % (urllib.unquote(utf8_bytes(user)),
                              urllib.unquote(utf8_bytes(password)))
            self.sign_in = "Basic " + base64.b64encode(pair).strip()

    def shown(self):
        return shown_text(self.hostport)


def dotnet_proxy_lookup():
    """The host platform's own proxy lookup (DotNetProxyLookup); ImportError
    on an engine without .NET."""
    import System
    import System.Net
    return DotNetProxyLookup(System, System.Net.WebRequest.GetSystemWebProxy())


class DotNetProxyLookup(object):
    """.NET's proxy for an address, as the system's settings name it
    (WebRequest.GetSystemWebProxy): on Windows the Internet Options, on a
    Mac the network settings, each as the runtime reads them. Addresses go
    in and come out as text."""

    def __init__(self, system, web_proxy):
        self.system = system
        self.web_proxy = web_proxy

    def is_bypassed(self, url):
        return bool(self.web_proxy.IsBypassed(self.system.Uri(url)))

    def proxy(self, url):
        """The proxy's address, or the address itself when it goes
        direct."""
        named = self.web_proxy.GetProxy(self.system.Uri(url))
        return None if named is None else named.AbsoluteUri


# How the host's platform is asked for the proxy of an address: a function
# giving an object with is_bypassed(url) and proxy(url), as
# DotNetProxyLookup; a test puts a stand-in of the platform in its place.
PLATFORM_PROXY_LOOKUP = dotnet_proxy_lookup


def platform_proxy(url):
    """The address of the proxy the host's platform names for url, or None:
    when it names none, says the address bypasses it, names the address
    itself (its way of saying "direct"), or cannot be asked (no .NET, or
    the lookup fails); the request then goes direct, as without one."""
    try:
        lookup = PLATFORM_PROXY_LOOKUP()
        if lookup is None or lookup.is_bypassed(url):
            return None
        named = lookup.proxy(url)
    except Exception:  # the platform's own errors too
        return None
    if not named:
        return None
    scheme = urlparse.urlsplit(named).scheme.lower()
    if scheme == urlparse.urlsplit(url).scheme.lower() and \
            authority(named) == authority(url):
        return None
    return named


def https_proxy(url):
    """The proxy (a ProxyAddress) a request to url goes through: the one
    the environment names for https, else the one the host's platform
    names for the address; None when neither names one, or the address's
    host is exempt from proxies (no_proxy)."""
    netloc = urlparse.urlsplit(url).netloc
    named = urllib.getproxies().get("https")
    if urllib.proxy_bypass(netloc):
        return None
    if not named:
        named = platform_proxy(url)
    if not named:
        return None
    return ProxyAddress(named)


def list_items(value):
    """The items of a header's comma-separated list, commas inside quoted
    strings kept."""
    items, start, quoted, escaped = [], 0, False, False
    for i, c in enumerate(value):
        if escaped:
            escaped = False
        elif quoted and c == "\\":
            escaped = True
        elif c == "\"":
            quoted = not quoted
        elif c == "," and not quoted:
            items.append(value[start:i])
            start = i + 1
    items.append(value[start:])
    return items


def sign_in_schemes(challenges):
    """The sign-in schemes that Proxy-Authenticate values name, each once
    (in any case), in their order, at most PROXY_SCHEMES_SHOWN. A scheme
    begins a challenge: a token followed by a space or by nothing (a
    parameter is a token followed by "=")."""
    schemes, seen = [], []
    for value in challenges:
        for item in list_items(value):
            item = item.strip(OPTIONAL_WHITESPACE)
            word = item.split(" ", 1)[0].split("\t", 1)[0]
            rest = item[len(word):].lstrip(OPTIONAL_WHITESPACE)
            # ("=" is no token character)
            if not word or word.strip(TOKEN_CHARACTERS) or \
                    rest.startswith("="):
                continue
            if word.lower() not in seen:
                seen.append(word.lower())
                schemes.append(word)
                if len(schemes) == PROXY_SCHEMES_SHOWN:
                    return schemes
    return schemes


def sign_in_error(proxy, url, answer):
    """The error for a proxy's 407 to the CONNECT for url: the sign-in in
    its address refused, or one asked for that the command did not give,
    naming the schemes the proxy asked for and what works."""
    schemes = sign_in_schemes(answer.header_values("proxy-authenticate"))
    basic = not schemes or "basic" in [s.lower() for s in schemes]
    answered = u"it answered %d %s" % (answer.status,
                                        shortened(shown_text(answer.reason)))
    if proxy.sign_in is not None and basic:
        return ProxySignInRefusedError(
            u"The proxy %s refused the sign-in with the user name and "
            u"password in its address, on the way to %s: %s; nothing was "
            u"sent to the service" % (proxy.shown(), shown_text(url),
                                      answered))
    asked = u", ".join(shortened(shown_text(s)) for s in schemes) or \
        u"naming no scheme"
    if basic:
        works = (u"to sign in by Basic, give its address with a user name "
                 u"and password, as http://user:password@%s, in https_proxy"
                 % proxy.shown())
    else:
        works = (u"the command signs in only by Basic, with the user name "
                 u"and password in the proxy's address, which this proxy "
                 u"does not offer")
    return ProxySignInRequiredError(
        u"The proxy %s asks for a sign-in (%s) on the way to %s: %s; %s; "
        u"nothing was sent to the service"
        % (proxy.shown(), asked, shown_text(url), answered, works))


class ServiceConnection(httplib.HTTPSConnection):
    """A TLS connection for one request, to the address's host or through
    the system's https proxy, made by the engine's httplib so that the
    certificate and the host name are checked as the engine checks them.
    Each socket is handed to the request's guard before it connects, so a
    stop reaches every stage (connecting, the proxy, the handshake); the
    proxy's answer is read by the command's own reader within the bounds
    of an answer's head."""

    def __init__(self, url, guard):
        self.url = url
        self.guard = guard
        host, port = authority(url)
        timeout = REQUEST_TIMEOUT * SOCKET_TIMEOUT_FACTOR
        self.proxy = https_proxy(url)
        self.raw_sock = None
        if self.proxy:
            httplib.HTTPSConnection.__init__(self, self.proxy.hostport,
                                             timeout=timeout)
            self.set_tunnel(host, port)
        else:
            httplib.HTTPSConnection.__init__(self, host, port,
                                             timeout=timeout)
        # httplib opens its socket through this
        self._create_connection = self.open_socket

    def open_socket(self, address, timeout, source_address=None):
        """A socket connected to address, each one tried handed to the
        guard first. The name lookup cannot be stopped: a stop during it
        takes effect when it returns."""
        host, port = address
        error = None
        for family, kind, protocol, _, target in socket.getaddrinfo(
                host, port, 0, socket.SOCK_STREAM):
            sock = socket.socket(family, kind, protocol)
            self.guard.register(sock)
            self.raw_sock = sock
            try:
                sock.settimeout(timeout)
                sock.connect(target)
                return sock
            except socket.error as e:
                error = e
                shut_down(sock)
                self.guard.check()
        raise error or socket.error(u"no address found for %s" % host)

    def _tunnel(self):
        target = host_and_port(self._tunnel_host, self._tunnel_port)
        self.guard.check()
        head = "CONNECT %s HTTP/1.1\r\nHost: %s\r\n" % (target, target)
        if self.proxy.sign_in is not None:
            head += "Proxy-Authorization: %s\r\n" % self.proxy.sign_in
        self.sock.sendall(head + "\r\n")
        speaker = u"The proxy %s on the way to %s" % (self.proxy.shown(),
                                                      shown_text(self.url))
        answer = Answer(self.url, self.sock, self.guard, speaker=speaker,
                        framing=False)
        if answer.status == 407:
            # no second attempt: a sign-in the proxy refused is refused again
            raise sign_in_error(self.proxy, self.url, answer)
        if not 200 <= answer.status <= 299:
            raise ProxyRefusedError(
                u"The proxy %s did not open a connection to %s: it answered "
                u"%d %s; nothing was sent to the service"
                % (self.proxy.shown(), shown_text(self.url),
                   answer.status, shortened(shown_text(answer.reason))))
        if answer.reader.pending():
            answer.refuse(u"sent data after its answer, before the "
                          u"service's")

    def open(self, request):
        """Connects (through the proxy, if any), then sends request
        unless the request was stopped meanwhile."""
        self.connect()
        self.guard.register(self.sock)
        self.guard.check()
        self.sock.sendall(request)

    def close_now(self):
        """Closes the connection at once: its TLS socket and the socket
        beneath, which some engines close only when they collect the
        objects that use it."""
        for sock in (self.sock, self.raw_sock):
            if sock is not None:
                shut_down(sock)
        self.close()


def connect(url, guard):
    """An open connection to the address's host with the GET for the
    address sent. urllib2.URLError when connecting or sending fails, as the
    engine's own client reports it."""
    if authority(url)[1] is None:
        raise urllib2.URLError(u"the port of %s is not a number from 1 to "
                               u"65535" % shown_text(url))
    request = ("GET %s HTTP/1.1\r\nAccept-Encoding: identity\r\nHost: %s"
               "\r\nConnection: close\r\nUser-Agent: Python-urllib/2.7"
               "\r\n\r\n" % (request_target(url), host_header(url)))
    connection = ServiceConnection(url, guard)
    try:
        connection.open(request)
    except socket.error as error:
        connection.close_now()
        guard.check()
        raise urllib2.URLError(error)
    except Exception:
        failure = sys.exc_info()
        connection.close_now()
        raise failure[0], failure[1], failure[2]
    return connection


# ==== 6. Reading an answer: head, framing, body ==============================

# What a header name may hold (RFC 7230's token): the name must be followed
# directly by ":". With a space before the colon the engine filed the
# header under another name, and saw neither its framing nor its length.
TOKEN_CHARACTERS = ("!#$%&'*+-.^_`|~0123456789"
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
HEX_DIGITS = "0123456789abcdefABCDEF"
# What may stand around a header value and around the items of a list in
# one (RFC 7230's OWS). The engines' own strip() takes more on the host
# (U+0085 and U+000B as well), so that the engines would read a header
# differently.
OPTIONAL_WHITESPACE = " \t"

# Longest chunk-size line, its extensions included, as the engine's httplib
# took them.
CHUNK_LINE_LIMIT = 64 * 1024
# Most hex digits in a chunk size, leading zeros aside (2**60 bytes), and
# most decimal digits in a Content-Length (about 10**18 bytes): far beyond
# any file, and short enough that converting them costs nothing (the
# engines convert digits in time that grows with their square).
CHUNK_SIZE_DIGITS = 15
LENGTH_DIGITS = 18
# The chunk sizes below 4 KiB as hex digits, in either case, and their
# values: a chunk-size line is looked up here before it is parsed and
# checked digit by digit. Small chunks cost the host's engine a few string
# operations each, so every one saved counts; the rest take the longer way.
SMALL_CHUNK_SIZES = dict(
    [("%x" % size, size) for size in range(1, 4096)]
    + [("%X" % size, size) for size in range(1, 4096)])


class AnswerReader(object):
    """Reads an answer from a socket in blocks: lines ended by LF (a CR
    before it dropped) and body bytes. Never through the engine's socket
    file, whose readline on the host fails when a read ends between a CR
    and its LF, and ends lines at a lone CR. `guard.arrived` counts every
    byte read, for the request's deadline."""

    def __init__(self, sock, refuse, guard):
        self.sock = sock
        self.refuse = refuse
        self.guard = guard
        self.buffer = ""
        self.start = 0
        self.received = 0

    def recv(self, size):
        """The socket's next block of at most size bytes, "" at the end of
        the stream (jython's TLS socket may give None once the other side
        has closed)."""
        data = self.sock.recv(size) or ""
        self.received += len(data)
        self.guard.arrived += len(data)
        return data

    def consumed(self):
        """Bytes of the stream taken so far."""
        return self.received - self.pending()

    def pending(self):
        """Bytes read from the socket and not yet taken."""
        return len(self.buffer) - self.start

    def line(self, limit, too_long):
        """The next line without its line end; None when the stream ends
        before it. Refuses with `too_long` a line of more than `limit`
        bytes with its line end, without reading past them, and a line
        that the stream ends inside. Each block is searched once and the
        line joined once, so a line costs what its bytes cost, however
        small the blocks it comes in."""
        buffer, start = self.buffer, self.start
        end = buffer.find("\n", start)
        if end >= 0:
            if end + 1 - start > limit:
                self.refuse(too_long)
            self.start = end + 1
            return without_cr(buffer[start:end])
        parts = [buffer[start:]] if start < len(buffer) else []
        pending = len(buffer) - start
        self.buffer, self.start = "", 0
        while True:
            if pending >= limit:
                self.refuse(too_long)
            data = self.recv(DOWNLOAD_CHUNK_SIZE)
            if not data:
                if pending:
                    self.refuse(u"ended its answer inside a line")
                return None
            end = data.find("\n")
            if end >= 0:
                if pending + end + 1 > limit:
                    self.refuse(too_long)
                parts.append(data[:end])
                self.buffer, self.start = data, end + 1
                return without_cr("".join(parts))
            parts.append(data)
            pending += len(data)

    def read_some(self, size):
        """Up to `size` bytes of the stream, "" at its end."""
        if self.start < len(self.buffer):
            piece = self.buffer[self.start:self.start + size]
            self.start += len(piece)
            return piece
        return self.recv(min(size, DOWNLOAD_CHUNK_SIZE))


def without_cr(line):
    if line.endswith("\r"):
        return line[:-1]
    return line


class Answer(object):
    """The head of an answer to one request, and its body read on demand:
    status, headers and framing as HTTP/1.1 states them.
    UnusableAnswerError, naming the address, for an answer the command
    would read otherwise than the engine, or without end: a status line
    other than HTTP/1.0 or HTTP/1.1, a header line folded onto the one
    before or whose name is not a token followed by ":", a bare CR, a
    chunk size that is not hex digits or a chunk not followed by CR LF, a
    length that is not one number, a transfer coding other than chunked,
    and more interim answers, head or trailers than servers send. Interim
    answers (1xx but 101) are passed over, as HTTP/1.1 asks of a client.
    `speaker` names who answered in refusals (the service by default);
    without `framing` the body's framing is not looked at (an answer to
    CONNECT has none)."""

    def __init__(self, url, sock, guard, speaker=None, framing=True):
        self.url = url
        self.speaker = speaker or u"The service at %s" % shown_text(url)
        self.reader = AnswerReader(sock, self.refuse, guard)
        self.head_lines = HEAD_LINE_LIMIT
        self.limit = None
        self.body_start = 0
        self.read_head(framing)

    def refuse(self, why):
        raise UnusableAnswerError(u"%s %s; nothing was saved"
                                  % (self.speaker, why))

    def refuse_line(self, why, line):
        self.refuse(u"%s (\"%s\")" % (why, shortened(shown_text(line))))

    def head_line(self):
        if self.head_lines <= 0:
            self.refuse(u"sent more than %d status and header lines"
                        % HEAD_LINE_LIMIT)
        self.head_lines -= 1
        # the head is where the stream begins
        left = HEAD_BYTE_LIMIT - self.reader.consumed()
        return self.reader.line(left, u"sent more than %d bytes of status "
                                u"and header lines" % HEAD_BYTE_LIMIT)

    def refuse_lone_cr(self, line):
        # HTTP ends lines at LF alone; the engine's own reading ended them
        # at a lone CR too, and would have read the rest otherwise
        if "\r" in line:
            self.refuse_line(u"answered with a carriage return inside a "
                             u"line", line)

    def read_head(self, framing):
        interim = 0
        while True:
            self.read_status_line()
            self.headers = self.read_header_lines()
            if not 100 <= self.status <= 199 or self.status == 101:
                break
            interim += 1
            if interim > INTERIM_ANSWER_LIMIT:
                self.refuse(u"sent more than %d interim (1xx) answers"
                            % INTERIM_ANSWER_LIMIT)
        self.framing, self.length = ("none", None)
        if framing:
            self.framing, self.length = self.body_framing()

    def read_status_line(self):
        line = self.head_line()
        version, _, rest = (line or "").partition(" ")
        status, _, reason = rest.partition(" ")
        if not version.startswith("HTTP/") or len(status) != 3 \
                or status.strip(DECIMAL_DIGITS):
            raise UnusableAnswerError(
                u"%s answered without an HTTP status line (it began "
                u"\"%s\"); nothing was saved"
                % (self.speaker, shortened(shown_text(line or ""))))
        if version not in ("HTTP/1.0", "HTTP/1.1"):
            self.refuse_line(u"answered with a status line that is not "
                             u"HTTP/1.0 or HTTP/1.1", line)
        self.refuse_lone_cr(line)
        self.version, self.status, self.reason = version, int(status), reason

    def read_header_lines(self):
        """The header lines up to the empty line, as (lower-case name,
        value) pairs in their order."""
        headers = []
        while True:
            line = self.head_line()
            if line is None:
                self.refuse(u"ended its answer before its head ended")
            if line == "":
                return headers
            self.refuse_lone_cr(line)
            if line[:1] in (" ", "\t"):
                self.refuse_line(u"answered with a header line folded onto "
                                 u"the one before it", line)
            colon = line.find(":")
            name = line[:colon]
            if colon <= 0 or name.strip(TOKEN_CHARACTERS):
                self.refuse_line(u"answered with a header line that is not "
                                 u"a name followed directly by \":\"", line)
            headers.append((name.lower(),
                            line[colon + 1:].strip(OPTIONAL_WHITESPACE)))

    def header(self, name):
        """A header's value, repeated headers joined by ", ", or None."""
        values = self.header_values(name)
        if not values:
            return None
        return ", ".join(values)

    def header_values(self, name):
        return [value for key, value in self.headers if key == name]

    def location(self):
        """The address a redirect names, whole (a comma is part of an
        address, so repeated Locations cannot be told apart once joined),
        or None. A redirect with more than one is refused."""
        values = self.header_values("location") or self.header_values("uri")
        if len(values) > 1:
            self.refuse(u"answered a redirect with %d Location headers, "
                        u"which name no one address" % len(values))
        return values[0] if values else None

    def body_framing(self):
        """("none" | "length" | "chunked" | "close", length or None)."""
        if self.status in (204, 304) or 100 <= self.status <= 199:
            return "none", None
        transfer = self.header("transfer-encoding")
        if transfer is not None:
            # The command undoes chunked framing and no other coding.
            if transfer.strip(OPTIONAL_WHITESPACE).lower() != "chunked":
                self.refuse(u"answered with the Transfer-Encoding \"%s\", "
                            u"not chunked" % shown_text(transfer))
            # the framing marks the end itself; a Content-Length beside it
            # does not count
            return "chunked", None
        value = self.header("content-length")
        if value is None:
            return "close", None
        parts = [part.strip(OPTIONAL_WHITESPACE) for part in value.split(",")]
        if any(not part or part.strip(DECIMAL_DIGITS)
               or len(part.lstrip("0")) > LENGTH_DIGITS for part in parts) \
                or any(int(part) != int(parts[0]) for part in parts):
            self.refuse(u"answered with the Content-Length \"%s\", which is "
                        u"not one length in bytes" % shown_text(value))
        return "length", int(parts[0])

    def read_body(self, sink, limit=None):
        """Hands the body to `sink`, framing undone (see BodyInMemory);
        a body with a length ends early where the stream does.
        BodyTooLongError once the body, framing included, is longer than
        `limit` bytes (checked as the sink asks)."""
        self.body_start = self.reader.consumed()
        self.limit = limit
        if self.framing == "length" and limit is not None \
                and self.length > limit:
            raise BodyTooLongError()
        if self.framing == "chunked":
            self.read_chunked(sink)
        elif self.framing != "none":
            self.transfer(sink, self.length)

    def check_limit(self):
        if self.limit is not None and \
                self.reader.consumed() - self.body_start > self.limit:
            raise BodyTooLongError()

    def transfer(self, sink, count):
        """Hands the next `count` bytes of the stream to sink (all up to
        its end when None): those already read, then the rest as the sink
        copies them. Returns how many there were."""
        reader = self.reader
        buffered = ""
        if reader.pending():
            buffered = reader.read_some(reader.pending() if count is None
                                        else min(count, reader.pending()))
            sink.write(buffered)
        left = None if count is None else count - len(buffered)
        if left is None or left > 0:
            return len(buffered) + sink.copy(reader, left)
        return len(buffered)

    def chunk_size(self, line):
        """The size a chunk-size line gives: hex digits, then extensions
        after ";" if any."""
        digits = line
        if line.strip(HEX_DIGITS):
            digits = line.split(";", 1)[0].rstrip(OPTIONAL_WHITESPACE)
            if ";" not in line or not digits or digits.strip(HEX_DIGITS) \
                    or "\r" in line:
                self.refuse_line(u"sent a chunk size that is not a "
                                 u"hexadecimal number", line)
        if len(digits) > CHUNK_SIZE_DIGITS and \
                len(digits.lstrip("0")) > CHUNK_SIZE_DIGITS:
            self.refuse_line(u"sent a chunk size too large for any file",
                             line)
        return int(digits, 16)

    def read_chunked(self, sink):
        reader = self.reader
        while True:
            # Whole small chunks are taken straight from the buffer, a few
            # string operations each, whatever their number, and handed on
            # a block's worth at a time; anything else (a chunk that runs
            # past the buffer, extensions, the last chunk, an error) one
            # chunk at a time below.
            # (str.startswith with an offset and str.find with an end
            # copy the rest of the string on the host's engine.)
            pieces, held = [], 0
            buffer, start = reader.buffer, reader.start
            find, append, buffered = buffer.find, pieces.append, len(buffer)
            while held < DOWNLOAD_CHUNK_SIZE:
                end = find("\r\n", start)
                if end < 0 or end - start > CHUNK_SIZE_DIGITS:
                    break
                size = SMALL_CHUNK_SIZES.get(buffer[start:end])
                if size is None:
                    break
                data_end = end + 2 + size
                if data_end + 2 > buffered \
                        or buffer[data_end:data_end + 2] != "\r\n":
                    break
                append(buffer[end + 2:data_end])
                held += size
                start = data_end + 2
            reader.start = start
            if pieces:
                sink.write("".join(pieces))
                if held >= DOWNLOAD_CHUNK_SIZE:
                    continue
            # framing counts towards the limit too
            self.check_limit()
            line = reader.line(CHUNK_LINE_LIMIT, u"sent a chunk-size line of "
                               u"more than %d bytes" % CHUNK_LINE_LIMIT)
            if line is None:
                self.refuse(u"ended its answer before its last chunk")
            size = self.chunk_size(line)
            if size == 0:
                break
            if self.transfer(sink, size) < size:
                self.refuse(u"ended its answer before its last chunk")
            ending = reader.read_some(2)
            if len(ending) == 1:
                ending += reader.read_some(1)
            if len(ending) < 2:
                self.refuse(u"ended its answer before its last chunk")
            if ending != "\r\n":
                self.refuse(u"sent a chunk not followed by CR LF")
        self.check_limit()
        self.read_trailers()

    def read_trailers(self):
        """Reads the lines after the last chunk up to the empty line (or
        the end of the stream), within their bounds."""
        start = self.reader.consumed()
        lines = 0
        while True:
            if lines >= TRAILER_LINE_LIMIT:
                self.refuse(u"sent more than %d trailer lines after the body"
                            % TRAILER_LINE_LIMIT)
            lines += 1
            left = TRAILER_BYTE_LIMIT - (self.reader.consumed() - start)
            line = self.reader.line(left, u"sent more than %d bytes of "
                                    u"trailer lines after the body"
                                    % TRAILER_BYTE_LIMIT)
            if not line:
                return


class BodyTooLongError(Exception):
    """An answer's body, framing included, went past its limit."""


def copy_through_reader(sink, reader, count):
    """Hands sink the next `count` bytes of the stream (up to its end when
    None), block by block as the socket gives them; returns how many
    there were."""
    moved = 0
    while count is None or moved < count:
        size = DOWNLOAD_CHUNK_SIZE if count is None else \
            min(count - moved, DOWNLOAD_CHUNK_SIZE)
        piece = reader.read_some(size)
        if not piece:
            break
        sink.write(piece)
        moved += len(piece)
    return moved


class BodyInMemory(object):
    """A sink for Answer.read_body that keeps the body (the city list):
    `write(data)` takes bytes already read, `copy(reader, count)` reads
    and takes the next count bytes of the stream (all when None) and
    returns how many came. It counts them in `guard.body_received` and
    checks the answer's limit as they come."""

    def __init__(self, answer, guard):
        self.answer = answer
        self.guard = guard
        self.pieces = []

    def write(self, data):
        self.pieces.append(data)
        self.guard.body_received += len(data)
        self.answer.check_limit()

    def copy(self, reader, count):
        return copy_through_reader(self, reader, count)

    def body(self):
        return "".join(self.pieces)


def open_answer(url, guard):
    """The service's answer to a GET of url, its head read, redirects on
    the service followed without reading their bodies. Every socket goes
    to `guard.register` before it connects, so that it can be closed from
    another thread. urllib2.HTTPError for a status other than 2xx;
    RedirectRefusedError for a redirect away from the service."""
    for _ in range(REDIRECT_LIMIT + 1):
        connection = connect(url, guard)
        answer = Answer(url, connection.sock, guard)
        status = answer.status
        if 200 <= status <= 299:
            return answer
        location = None
        if status in REDIRECT_STATUSES:
            location = answer.location()
        connection.close_now()
        if location is None:
            raise urllib2.HTTPError(url, status, answer.reason, None, None)
        target = urlparse.urljoin(url, location)
        problem = redirect_problem(url, target)
        if problem is not None:
            raise RedirectRefusedError(problem)
        url = target
    raise urllib2.HTTPError(url, status, u"redirected more than %d times"
                            % REDIRECT_LIMIT, None, None)


# ==== 7. Requests beside the host: its loop, clocks, deadline, stop, meter ===

# Each request is made, read and handled (the city list parsed and sorted,
# the weather file written) on a thread of its own, while the host's
# interface thread shows a meter on its status bar, lets the host handle its
# messages, so that it stays alive, and keeps the request's deadline on a
# clock that never steps. Cancel, Escape or closing the
# window stops the download (Escape in the host stops the city list, until
# the dialog shows): every socket of the request is closed at once,
# whatever stage it is in, nothing more is sent and nothing is saved.

# Seconds between two turns of the host's message loop while a request
# runs: the host repaints and takes keys and clicks at least this often.
MESSAGE_INTERVAL = 0.04
# Seconds between two looks of the interface thread at the reading
# thread's news, between turns of the host's loop: often enough that an
# answer is taken up at once, seldom enough to leave the processor to the
# reading thread (bench/README.md). A wait with a timeout is not used, as
# the engines time it by the wall clock, which a person or the system may
# set back by an hour.
POLL_INTERVAL = 0.02
# The wall clock, which ElapsedClock reads where the engine has no clock
# that never steps (MONOTONIC_CLOCK); a test sets one that steps.
WALL_CLOCK = time.time
# Longest step ElapsedClock takes between two looks: a clock set forward
# counts as this much, at most.
CLOCK_STEP_LIMIT = 1.0
# Seconds a stopped reading thread is given to end, closing its file, before
# the interface thread removes what it wrote.
STOP_GRACE = 1.0
# The engine's own socket timeout, a backstop behind the command's clock:
# on the host it fires late or not at all, and on this side of a stop a
# read of some engines wakes only when it fires.
SOCKET_TIMEOUT_FACTOR = 2
# Steps of the status bar's meter for an answer of unknown length, and the
# seconds between two of its moves while bytes come: often enough that a
# person sees a slow line move, seldom enough that its count can be read.
UNKNOWN_LENGTH_STEPS = 100
UNKNOWN_LENGTH_REFRESH = 0.25
# The meter's limits and positions are 32-bit integers.
METER_LIMIT = 2 ** 31 - 1


def handle_host_messages():
    """Lets the host handle its pending messages: it repaints, and keys
    and clicks reach it and this command's dialog."""
    Rhino.RhinoApp.Wait()


def monotonic_clock():
    """A function giving seconds on the engine's clock that never steps,
    whatever is done to the wall clock: .NET's Stopwatch on the host's
    engine (where it counts by the system's performance counter), Java's
    System.nanoTime on jython; None on an engine that has neither."""
    if sys.platform == "cli":
        try:
            from System.Diagnostics import Stopwatch
        except ImportError:
            return None
        # without a high-resolution counter it reads the wall clock
        if not Stopwatch.IsHighResolution:
            return None
        frequency = float(Stopwatch.Frequency)
        return lambda: Stopwatch.GetTimestamp() / frequency
    if sys.platform.startswith("java"):
        try:
            from java.lang import System as java_system
        except ImportError:
            return None
        return lambda: java_system.nanoTime() / 1e9
    return None


# The clock that deadlines, turns of the host's loop and the meter are
# measured on; a test sets a stand-in, or None to try ElapsedClock.
MONOTONIC_CLOCK = monotonic_clock()


class MonotonicClock(object):
    """Seconds since it was made, on MONOTONIC_CLOCK."""

    def __init__(self, source):
        self.source = source
        self.start = source()

    def now(self):
        return self.source() - self.start


class ElapsedClock(object):
    """Seconds since it was made, as WALL_CLOCK shows them pass between
    looks, for an engine without MONOTONIC_CLOCK: a step back counts as
    none and a step forward as at most CLOCK_STEP_LIMIT, so that a clock
    set back an hour (or forward) neither stops the host's loop nor ends a
    request at once. The interface thread looks every few milliseconds, so
    a true step is far below the limit; each step forward still counts up
    to the limit."""

    def __init__(self):
        self.last = WALL_CLOCK()
        self.elapsed = 0.0

    def now(self):
        now = WALL_CLOCK()
        step, self.last = now - self.last, now
        if step > 0:
            self.elapsed += min(step, CLOCK_STEP_LIMIT)
        return self.elapsed


def elapsed_clock():
    """A clock of seconds from now: on MONOTONIC_CLOCK where the engine has
    one, else an ElapsedClock."""
    if MONOTONIC_CLOCK is None:
        return ElapsedClock()
    return MonotonicClock(MONOTONIC_CLOCK)


class TurnClock(object):
    """A clock of seconds from now (elapsed_clock) that also says when the
    host's loop is due a turn: at once, then whenever MESSAGE_INTERVAL has
    passed since the last, so that what came before the wait (building a
    request, or the engine compiling the command on its first run) already
    counts."""

    def __init__(self):
        self.clock = elapsed_clock()
        self.last_turn = -MESSAGE_INTERVAL

    def now(self):
        return self.clock.now()

    def turn_due(self, now):
        """Whether a turn is due at `now` (this clock's reading); taken as
        made when it is."""
        if now - self.last_turn < MESSAGE_INTERVAL:
            return False
        self.last_turn = now
        return True


class BackgroundRequest(object):
    """One request to the service, made and read on a thread of its own,
    which hands the answer to `consume(answer, request)` there (its body
    is read there too, and parsed or written) and hands over what that
    returns. Meanwhile the interface thread, which alone touches the host
    and the toolkit, moves `meter`, lets the host handle its messages at
    least every MESSAGE_INTERVAL seconds and keeps the deadline: the head
    must be whole within REQUEST_TIMEOUT of the start (connecting, the
    proxy and the handshake included), and no REQUEST_TIMEOUT may pass
    without a byte after it. A person can stop the request at any moment
    (stop): every socket it opened is closed at once, and nothing more is
    sent.

    A thread rather than short socket timeouts: the host's engine reads
    TLS through .NET, whose stream cannot be read again once a read on it
    has timed out, reports timeouts as errors of several kinds, and keeps
    its socket timeout late or not at all.

    The reading thread's side (the guard): register(sock), check(), and
    the counters `arrived` (bytes read from the service) and
    `body_received` (the body's bytes, framing undone)."""

    def __init__(self, url, consume, meter):
        self.url = url
        self.consume = consume
        self.meter = meter
        self.events = Queue.Queue()
        self.lock = threading.Lock()
        self.sockets = []
        self.stopping = False
        self.stopped_by_person = False
        self.arrived = 0
        self.body_received = 0
        self.ended = False
        worker = threading.Thread(target=self.work,
                                  name="Nimbrel4Rhino request")
        worker.daemon = True
        worker.start()

    # -- the reading thread

    def register(self, sock):
        """Takes a socket of the request before it connects; closes it and
        raises RequestStoppedError once the request is stopped."""
        with self.lock:
            if not self.stopping:
                self.sockets.append(sock)
                return
        shut_down(sock)
        raise RequestStoppedError()

    def check(self):
        """RequestStoppedError once the request is stopped."""
        if self.stopping:
            raise RequestStoppedError()

    def body_read(self):
        """Tells the interface thread that the body has been read whole:
        what the reading thread does with it from then on (parsing a long
        city list takes many seconds on the host) is no wait for the
        service."""
        self.events.put(("body read", None))

    def work(self):
        try:
            answer = open_answer(self.url, self)
            self.events.put(("head", answer))
            self.events.put(("done", self.consume(answer, self)))
        except:  # noqa: E722 (the engine's own exceptions too)
            if not self.stopping:
                self.events.put(("error", sys.exc_info()))
        finally:
            with self.lock:
                sockets, self.sockets = self.sockets, []
            for sock in sockets:
                shut_down(sock)
            self.ended = True

    # -- the interface thread

    def stop(self, by_person=True):
        """Ends the request: every socket it opened is closed at once, and
        the reading thread ends without sending or handing over anything
        more."""
        with self.lock:
            self.stopping = True
            if by_person:
                self.stopped_by_person = True
            sockets = list(self.sockets)
        for sock in sockets:
            shut_down(sock)

    def outcome(self):
        """What `consume` returned, the host's messages handled while it
        is awaited. RequestStoppedError once a person stopped the request,
        RequestTimeoutError past the deadline, and whatever the reading
        thread raised."""
        clock = TurnClock()
        head_seen, reading = False, True
        seen, idle_since = 0, 0.0
        while True:
            if self.stopped_by_person:
                raise RequestStoppedError()
            try:
                kind, value = self.events.get_nowait()
            except Queue.Empty:
                kind = None
            if kind == "head":
                head_seen = True
                idle_since = clock.now()
                self.meter.begin(value.length)
            elif kind == "body read":
                reading = False
            elif kind == "done":
                self.meter.advance(self.body_received)
                return value
            elif kind == "error":
                raise value[0], value[1], value[2]
            now = clock.now()
            if self.arrived != seen:
                seen, idle_since = self.arrived, now
            if not head_seen and now >= REQUEST_TIMEOUT:
                self.time_out(u"did not answer within %d seconds")
            if head_seen and reading and now - idle_since >= REQUEST_TIMEOUT:
                self.time_out(u"sent nothing for %d seconds")
            if clock.turn_due(now):
                self.meter.advance(self.body_received)
                handle_host_messages()
            elif kind is None:
                time.sleep(POLL_INTERVAL)

    def time_out(self, what):
        self.stop(by_person=False)
        raise RequestTimeoutError(u"The service at %s %s; the request was "
                                  u"ended" % (shown_text(self.url),
                                              what % REQUEST_TIMEOUT))

    def wait_ended(self, seconds):
        """Waits up to `seconds` for the reading thread to end, the host's
        messages handled meanwhile."""
        clock = TurnClock()
        while not self.ended:
            now = clock.now()
            if now >= seconds:
                return
            if clock.turn_due(now):
                handle_host_messages()
            time.sleep(POLL_INTERVAL)


class ProgressMeter(object):
    """The progress meter on the host's status bar for one request:
    shown once the answer's head has come, moved as its body arrives,
    hidden on every ending. With a known length its limits are the length
    (in steps that fit a 32-bit integer). Without one it cannot say how
    much is left: while bytes come, at most every UNKNOWN_LENGTH_REFRESH
    seconds, it goes one step further round and its label counts the
    bytes, to the byte, so that both change however slowly they come; when
    none come, neither moves."""

    def __init__(self, label):
        self.label = label
        self.shown = False
        self.length = None
        self.position = 0
        self.clock = None
        self.counted = 0
        self.counted_at = None
        self.steps = 0

    def begin(self, length):
        self.length = length
        if length:
            self.scale = max(1, -(-length // METER_LIMIT))
            self.show(self.label, length // self.scale, True)
        else:
            self.clock = elapsed_clock()
            self.show(self.label, UNKNOWN_LENGTH_STEPS, False)

    def show(self, label, upper, percent):
        Rhino.UI.StatusBar.ShowProgressMeter(0, upper, label, True, percent)
        self.shown = True
        self.position = 0

    def advance(self, received):
        if not self.shown:
            return
        if self.length:
            position = min(received, self.length) // self.scale
        else:
            now = self.clock.now()
            if received == self.counted or (
                    self.counted_at is not None
                    and now - self.counted_at < UNKNOWN_LENGTH_REFRESH):
                return
            self.counted, self.counted_at = received, now
            self.steps += 1
            self.show(u"%s (%s so far)" % (self.label, bytes_text(received)),
                      UNKNOWN_LENGTH_STEPS, False)
            position = self.steps % UNKNOWN_LENGTH_STEPS
        if position != self.position:
            Rhino.UI.StatusBar.UpdateProgressMeter(position, True)
            self.position = position

    def hide(self):
        if self.shown:
            self.shown = False
            Rhino.UI.StatusBar.HideProgressMeter()


def bytes_text(count):
    """A count of bytes to the byte, its digits in groups of three:
    "1,048,576 bytes"."""
    return u"%s %s" % (count_text(count),
                       u"byte" if count == 1 else u"bytes")


# ==== 8. The city list: bounds, parsing, the table, the chooser ==============

class CityListBoundError(Exception):
    """Raised from inside the JSON parser when the city list goes past a
    bound that keeps it cheap to read; its text says which."""


def too_deep_reason():
    return u"it is nested more than %d deep" % NESTING_LIMIT


class JsonObject(list):
    """A JSON object of the city list: its (name, value) pairs in the order
    they came, a list so that its own type tells it from an array. Member
    names are the service's choice, and a dict of them hashes every one:
    names that share one hash (the host's engine hashes strings with a
    fixed, public seed, and jython's hash is simple) make building it take
    time growing with the square of their count. A list hashes nothing; a
    member is found by a scan, the last of a name winning as in a dict."""
    __slots__ = ()


def no_stop():
    pass


def city_list_decoder(compiled, size, check_stop=no_stop):
    """A JSON decoder for one city list of `size` bytes. It refuses a
    number longer than NUMBER_TEXT_LIMIT, or more numbers than one per
    BYTES_PER_NUMBER bytes, before converting it and, with the pure-Python
    scanner (`compiled` false), nesting deeper than NESTING_LIMIT before
    recursing further: CityListBoundError then. With that scanner it calls
    `check_stop()` at every array and object, so that a stop (which it
    raises) ends a long parse."""
    numbers_left = [size // BYTES_PER_NUMBER + FREELY_CROWDED]

    def bounded(convert):
        # the engines convert a number in time that grows with the square
        # of its digits: the text is measured first
        def parse(text):
            numbers_left[0] -= 1
            if len(text) > NUMBER_TEXT_LIMIT:
                raise CityListBoundError(
                    u"it holds a number written with more than %d "
                    u"characters" % NUMBER_TEXT_LIMIT)
            if numbers_left[0] < 0:
                raise CityListBoundError(
                    u"it holds more numbers than one in every %d bytes"
                    % BYTES_PER_NUMBER)
            return convert(text)
        return parse

    # Both scanners, compiled and pure-Python, hand each object's pairs to
    # object_pairs_hook and build no dict of their own.
    decoder = json.JSONDecoder(parse_int=bounded(int),
                               parse_float=bounded(float),
                               object_pairs_hook=JsonObject)
    if compiled:
        # its own scanner neither calls the two parsers below nor takes a
        # rebuilt one; the caller bounds its nesting
        return decoder
    # The pure-Python scanner recurses through these two once per level.
    # A count is the only bound it keeps on the host: the engine's
    # recursion limit does not protect code compiled before the limit was
    # lowered, and its stack overflow ends the process. After a refusal
    # the count is off, so each list gets a decoder of its own.
    level = [0]
    parse_array, parse_object = decoder.parse_array, decoder.parse_object

    def bounded_array(s_and_end, scan_once):
        check_stop()
        level[0] += 1
        if level[0] > NESTING_LIMIT:
            raise CityListBoundError(too_deep_reason())
        found = parse_array(s_and_end, scan_once)
        level[0] -= 1
        return found

    def bounded_object(s_and_end, *args):
        check_stop()
        level[0] += 1
        if level[0] > NESTING_LIMIT:
            raise CityListBoundError(too_deep_reason())
        value, end = parse_object(s_and_end, *args)
        level[0] -= 1
        if not value and s_and_end[0][end - 1:end] != u"}":
            # Some engines' libraries (jython's; not the host's) end an
            # empty object read with object_pairs_hook at its "}", not
            # after it.
            end += 1
        return value, end

    decoder.parse_array = bounded_array
    decoder.parse_object = bounded_object
    decoder.scan_once = json.scanner.py_make_scanner(decoder)
    return decoder


def nests_too_deep(value, level):
    """Whether a parsed JSON value at nesting level `level` (the whole
    list is 1) holds arrays or objects deeper than NESTING_LIMIT. One level
    at a time, without recursion, so any depth the parser returned can be
    walked; a million members cost about a third of their parse."""
    list_type, object_type = list, JsonObject
    layer = [value]
    while layer:
        below = []
        extend = below.extend
        for item in layer:
            kind = type(item)
            if kind is not list_type and kind is not object_type:
                continue
            if level > NESTING_LIMIT:
                return True
            extend(item if kind is list_type
                   else [member for _, member in item])
        layer = below
        level += 1
    return False


def crowding_problem(body):
    """Why a city list's body, as the engine delivers it, holds more
    objects, arrays or escapes than a list of its length can afford (see
    BYTES_PER_OBJECT); None when it does not. Counts bytes, which is
    cheap on both engines: no byte of a multi-byte UTF-8 character is one
    of those counted, and in strings they only add to the count."""
    # byte-string marks: a byte string counts them without decoding
    for mark, what, spacing in (("{", u"objects", BYTES_PER_OBJECT),
                                ("[", u"arrays", BYTES_PER_ARRAY),
                                ("\\", u"escapes", BYTES_PER_ESCAPE)):
        allowed = len(body) // spacing + FREELY_CROWDED
        if body.count(mark) > allowed:
            return (u"it holds more %s (\"%s\") than one in every %d bytes"
                    % (what, mark, spacing))
    return None


def read_city_table(url, body, check_stop=no_stop):
    """Builds the CityTable from the city list's body as the engine
    delivers it; a later pair with the same name replaces an earlier one.
    CityListError when the list cannot be used. `check_stop` as
    city_list_decoder takes it."""
    def refuse(why):
        raise CityListError(u"The city list from %s cannot be used: %s"
                            % (shown_text(url), why))
    problem = crowding_problem(body)
    if problem is not None:
        refuse(problem)
    try:
        text = utf8_text(body)
    except UnicodeError:
        refuse(u"it is not UTF-8 text")
    compiled = COMPILED_JSON_SCANNER
    try:
        answer = city_list_decoder(compiled, len(body),
                                   check_stop).decode(text)
    except CityListBoundError as error:
        refuse(error.args[0])
    except RuntimeError:
        # the compiled scanner's recursion ran out of stack (jython turns
        # that into an error it can catch)
        refuse(too_deep_reason())
    except ValueError as error:
        refuse(u"it is not JSON (%s)" % shown_text(u"%s" % (error,)))

    def refuse_shape(why, *at_fault):
        # The compiled scanner took whatever depth its stack held: a list
        # too deep is named so, as the pure-Python one names it, and
        # before an item of it is written out (which recurses).
        if compiled and nests_too_deep(answer, 1):
            refuse(too_deep_reason())
        if at_fault:
            index, item = at_fault
            why = why % (index, shortened(shown_json(item)))
        refuse(why)

    if type(answer) is not JsonObject:
        refuse_shape(u"it is not a JSON object")
    # the last "ids" counts, as it would in a dict
    found = [index for index, (name, _) in enumerate(answer)
             if name == u"ids"]
    if compiled:
        # The pairs are 3 deep by their shape, checked below; only the
        # members the command ignores (an earlier "ids" among them) need
        # walking.
        for index, (_, value) in enumerate(answer):
            if found[-1:] != [index] and nests_too_deep(value, 2):
                refuse(too_deep_reason())
    if not found:
        refuse_shape(u"it has no \"ids\"")
    pairs = answer[found[-1]][1]
    if type(pairs) is not list:
        refuse_shape(u"\"ids\" is not a list")
    cities, fault = city_table(pairs)
    if fault is not None:
        refuse_shape(u"item %d of \"ids\" is not a pair of two strings: %s",
                     fault, pairs[fault])
    return cities


class CityTable(object):
    """The cities: `names` unique and in code-point order, `codes[i]` the
    code of `names[i]`. Found by bisection, never by hashing a name: the
    names are the service's choice (see JsonObject)."""
    __slots__ = ("names", "codes")

    def __init__(self, names, codes):
        self.names, self.codes = names, codes

    def __len__(self):
        return len(self.names)


# A [code, name] pair's name, the key the pairs are sorted by.
NAME_OF_PAIR = operator.itemgetter(1)


def city_table(pairs):
    """(CityTable, None) from parsed pairs, a later pair with the same name
    replacing an earlier one; (None, index) of the first item that is not
    a pair of two strings."""
    # Once per city (100,000 and more): the types are local names compared
    # by identity (the parser was given text, so every string is text; on
    # the host, str is unicode).
    list_type, text_type = list, unicode
    for pair in pairs:
        if type(pair) is list_type and len(pair) == 2:
            code, name = pair
            if type(code) is text_type and type(name) is text_type:
                continue
        return None, next(i for i, item in enumerate(pairs) if item is pair)
    # Latest first, then one stable sort by name: of equal names the
    # latest pair leads its run, and is the one kept.
    ordered = pairs[::-1]
    ordered.sort(key=NAME_OF_PAIR)
    names, codes = [], []
    add_name, add_code = names.append, codes.append
    last = None
    for code, name in ordered:
        if name != last:
            add_name(name)
            add_code(code)
            last = name
    return CityTable(names, codes), None


def city_code(cities, name):
    """The code of the city called `name` in a CityTable; KeyError when
    there is none."""
    names = cities.names
    index = bisect.bisect_left(names, name)
    if index == len(names) or names[index] != name:
        raise KeyError(name)
    return cities.codes[index]


def sorted_city_names(cities):
    """The names of a CityTable in the order the dialog offers them:
    case-insensitively, and names equal but for case in their own order, so
    that the order never depends on the order the list came in."""
    # The table's code-point order, then a stable pass by lower case, give
    # the order of the key (name.lower(), name) without building a tuple
    # per name.
    names = list(cities.names)
    names.sort(key=unicode.lower)
    return names


# What lower() gives differently on the engines, folded to one form: a
# capital sigma lowers to the final sigma at a word's end on jython and
# never on the host's engine, and a capital dotted I to "i" and a
# combining dot above on jython, to "i" alone on the host's engine. So a
# name is found whichever sigma is typed or stored, and alike on both.
FOLDED_TWINS = ((u"\u03c2", u"\u03c3"), (u"i\u0307", u"i"))


def folded_name(text):
    """`text` as the city search compares it: lower case, by the same
    engine's rule for a name and for what is typed, so that the two agree
    on every engine; text in both engines' one sense (unicode)."""
    folded = unicode.lower(text)
    for twin, letter in FOLDED_TWINS:
        if twin in folded:
            folded = folded.replace(twin, letter)
    return folded


class NoCitiesError(Exception):
    """The service's city list holds no city: there is nothing to choose."""


class CityChoices(object):
    """The city names in the dialog's order, and for a list longer than
    CITY_CHOICE_LIMIT each name folded for the search (folded_name), made
    on the request's thread so that a search costs only its scan."""
    __slots__ = ("names", "folded", "limit")

    def __init__(self, names, limit):
        self.names = names
        self.limit = limit
        self.folded = ([folded_name(name) for name in names]
                       if self.searched() else None)

    def searched(self):
        """Whether the list is too long to hand the drop-down whole."""
        return len(self.names) > self.limit

    def matching(self, typed):
        """(the first `limit` names that contain `typed` ignoring case, in
        the dialog's order; how many names contain it)."""
        names, limit, folded = self.names, self.limit, self.folded
        if not typed:
            return names[:limit], len(names)
        wanted = folded_name(typed)
        # One pass over the folded names, which are in the names' order:
        # the names shown, then only a count. That count keeps the texts
        # themselves, which costs no new object per match (the host's
        # engine makes one per index), and so less of its collector's time.
        shown = []
        add = shown.append
        index = 0
        for text in folded:
            if wanted in text:
                add(names[index])
                if len(shown) == limit:
                    break
            index += 1
        else:
            return shown, len(shown)
        rest = [text for text in folded[index + 1:] if wanted in text]
        return shown, limit + len(rest)


def city_hint(typed, shown, count):
    """What the line below the city drop-down says: how many cities match
    when not all of them are listed, or that none does; empty otherwise.
    One short line, so that the dialog keeps its size as it changes (the
    search box's placeholder says what to type)."""
    if count == 0:
        return u"No city's name contains what is typed."
    if count <= shown:
        return u""
    return u"%s cities%s; the first %s are listed." % (
        count_text(count), u" match" if typed else u"", count_text(shown))


def fetch_city_table():
    """The city table from the service and its names in the dialog's
    order (CityChoices), read, parsed and sorted on the request's thread
    while the host stays alive. Escape pressed in the host before they are
    ready stops the command: RequestStoppedError. A list with no city:
    NoCitiesError."""
    url = base_address() + "cities"
    meter = ProgressMeter(u"Fetching the city list")
    request = BackgroundRequest(url, read_city_list, meter)

    def escape_pressed(sender, e):
        request.stop()

    Rhino.RhinoApp.EscapeKeyPressed += escape_pressed
    try:
        return request.outcome()
    finally:
        Rhino.RhinoApp.EscapeKeyPressed -= escape_pressed
        request.stop(by_person=False)
        meter.hide()


def read_city_list(answer, request):
    """On the request's thread: (CityTable, CityChoices) from the city
    list's answer. The parse stops once the request is
    stopped (on engines whose parser the command can reach into)."""
    url = request.url
    body = BodyInMemory(answer, request)
    try:
        answer.read_body(body, CITY_LIST_LIMIT)
    except BodyTooLongError:
        raise CityListError(
            u"The city list from %s cannot be used: it is longer than %d "
            u"bytes (%d MiB)" % (shown_text(url), CITY_LIST_LIMIT,
                                 CITY_LIST_LIMIT // (1024 * 1024)))
    request.body_read()
    data = body.body()
    body = None
    if answer.length is not None and len(data) != answer.length:
        raise UnusableAnswerError(
            u"The service at %s ended the city list after %d of %d bytes"
            % (shown_text(url), len(data), answer.length))
    cities = read_city_table(url, data, request.check)
    request.check()
    if not len(cities):
        raise NoCitiesError(u"The service at %s listed no cities, so there "
                            u"is none to choose; the command ended."
                            % shown_text(url))
    choices = CityChoices(sorted_city_names(cities), CITY_CHOICE_LIMIT)
    request.check()
    return cities, choices


# ==== 9. Saving the file: copiers, replacing an earlier file =================

def answer_problem(answer):
    """Why an answer's status line and headers show that its body is not
    the whole weather file as it is stored, or None."""
    status = answer.status
    if status not in WHOLE_FILE_STATUSES:
        return u"the service answered with status %s, not 200" % status
    # No coding was asked for; a body in one would be saved still coded.
    coding = answer.header("content-encoding")
    if coding is not None and any(
            part.strip().lower() not in ("", "identity")
            for part in coding.split(",")):
        return (u"its Content-Encoding is \"%s\", and the file was asked "
                u"for as it is" % shown_text(coding))
    return None


def temporary_name(full_path, ending):
    """A new name beside full_path, of a short fixed length, so that it
    fits wherever the final name fits."""
    folder = os.path.dirname(full_path)
    tag = "".join("%02x" % ord(b) for b in os.urandom(4))
    return os.path.join(folder, u".nimbrel-%s.%s" % (tag, ending))


def remove_quietly(path):
    try:
        if os.path.exists(path):
            os.remove(path)
    except OSError:
        pass


class FileOperations(object):
    """The file operations that replacing a file takes, one call each, so
    that a test can run two savers of one file step by step, in every
    order."""

    def rename(self, source, target):
        os.rename(source, target)

    def remove(self, path):
        os.remove(path)

    def kind(self, path):
        """What stands at path, links followed: "file", "missing" (also a
        link that leads nowhere) or "other" (a folder, a device). One look,
        so that another run's moves cannot fall between two."""
        try:
            mode = os.stat(path).st_mode
        except OSError:
            return "missing"
        return "file" if stat.S_ISREG(mode) else "other"

    def read_only(self, path):
        """Whether path is a file the user may not write. os.access also
        says no for a file that another run has just moved aside, and the
        file found next may be that run's new one: only a file that is
        there between two refusals counts."""
        return (not os.access(path, os.W_OK) and os.path.isfile(path)
                and not os.access(path, os.W_OK))


LOCAL_FILES = FileOperations()


def refuse_read_only_file(path, outcome, files=LOCAL_FILES):
    """ReadOnlyFileError when an earlier file at path is one the user may
    not write (on Windows: one marked read-only); `outcome` says what was
    therefore left undone."""
    if files.read_only(path):
        raise ReadOnlyFileError(u"The earlier file %s is read-only, so it "
                                u"was not replaced; %s"
                                % (shown_text(path), outcome))


def replace_file(source, target, files=LOCAL_FILES):
    """Moves source over target, unless target is a file the user may not
    write. Where a rename does not overwrite (Windows, and the host's engine
    everywhere), the file at target is moved aside first, then removed once
    the new one is in, or put back if that fails.

    Another run saving the same file at the same time (two host windows)
    may move files in and out between these steps. What stands at target
    after a failed step tells its moves from a failure: a file moved aside
    is gone, a new one is there. A step that fails with nothing to tell is
    tried once more, and fails the save when it fails again. Whichever
    file goes in last stays, and nothing moved aside stays behind."""
    refuse_read_only_file(target, u"the download was not saved", files)
    tried_once = False
    while True:
        try:
            files.rename(source, target)
            return
        except OSError as error:
            kind = files.kind(target)
            if kind == "other":
                raise error
            if kind == "missing":
                # nothing in the way, unless another run moved it aside
                if tried_once:
                    raise error
                tried_once = True
                continue
        backup = temporary_name(target, "old")
        try:
            files.rename(target, backup)
        except OSError as error:
            if files.kind(target) == "missing":
                # another run moved it aside first
                continue
            if tried_once:
                raise error
            tried_once = True
            continue
        try:
            files.rename(source, target)
        except OSError as error:
            if put_back(backup, target, files):
                raise error
            continue
        try:
            files.remove(backup)
        except OSError as error:
            # The new file goes back to where the caller removes it, and the
            # earlier one into its place.
            files.rename(target, source)
            files.rename(backup, target)
            raise error
        return


def put_back(backup, target, files):
    """After the new file failed to go in, puts the file moved aside back
    at target and returns True; or, when another run's file went in
    meanwhile (newer than the one moved aside), removes the one moved aside
    and returns False."""
    if files.kind(target) == "missing":
        try:
            files.rename(backup, target)
            return True
        except OSError:
            if files.kind(target) == "missing":
                raise
    files.remove(backup)
    return False


# How each engine reports a full disk. Jython passes the system's message
# on without its number ("No space left on device", errno None); CPython
# gives ENOSPC. The host's engine turns a .NET IOException into an IOError
# whose errno is the Windows error code in the exception's HResult:
# ERROR_HANDLE_DISK_FULL (39, what Mono gives for ENOSPC; on Linux 39 is
# "directory not empty") or ERROR_DISK_FULL (112, Windows). The platform
# copier's FileStream raises the same IOException.
DISK_FULL_HRESULTS = (0x80070027, 0x80070070)
ENGINE_DISK_FULL_CODES = (39, 112)


def disk_full(error):
    """Whether an engine's error of a file write says the disk is full."""
    # the host's engine keeps the .NET exception beside its own
    dotnet = getattr(error, "clsException", error)
    hresult = getattr(dotnet, "HResult", None)
    if isinstance(hresult, (int, long)) and \
            (hresult & 0xffffffff) in DISK_FULL_HRESULTS:
        return True
    number = getattr(error, "errno", None)
    if number is None:
        return error.args == (os.strerror(errno.ENOSPC),)
    return number == errno.ENOSPC or (sys.platform == "cli" and
                                      number in ENGINE_DISK_FULL_CODES)


def saving_failure(error, folder, file_name, partial):
    """The error that tells the person why the download into `partial`
    (file_name's temporary file in folder) failed, as they know it, when
    `error` (an engine's error of a write or move, or None) came from the
    folder having gone, the disk being full or the file having gone; None
    otherwise, and the engine's own error stands. The engine's own would
    name the hidden temporary file, and on the host give an error number
    of another system's."""
    if not os.path.isdir(folder):
        return DownloadFolderGoneError(
            u"The download folder %s is no longer there, so %s was not "
            u"saved" % (shown_text(folder), shown_text(file_name)))
    if error is not None and disk_full(error):
        return DiskFullError(
            u"The disk holding the download folder %s is full, so %s was "
            u"not saved" % (shown_text(folder), shown_text(file_name)))
    if partial is not None and not os.path.isfile(partial):
        return TemporaryFileGoneError(
            u"The download of %s was not saved: another program removed or "
            u"renamed its temporary file %s in %s meanwhile"
            % (shown_text(file_name), shown_text(os.path.basename(partial)),
               shown_text(folder)))
    return None


def in_download_folder(folder, file_name, partial, operation, *args):
    """operation(*args), a write into the temporary file `partial` (None
    until it is made) or its move into folder; when it fails because
    folder is no longer there, the disk is full or the temporary file
    went, the error saving_failure gives."""
    try:
        return operation(*args)
    except EnvironmentError:
        failure = sys.exc_info()
    named = saving_failure(failure[1], folder, file_name, partial)
    if named is None:
        raise failure[0], failure[1], failure[2]
    raise named


class PythonFileCopier(object):
    """Writes a body into a new file through the engine's own file and
    socket reads: the sink Answer.read_body takes (see BodyInMemory). An
    error of the file itself names the download folder when that has gone,
    the disk when it is full and the file when it went (see
    in_download_folder)."""

    def __init__(self, path, file_name, guard):
        self.path = path
        self.folder = os.path.dirname(path)
        self.file_name = file_name
        self.guard = guard
        self.file = None
        self.file = self.file_operation(open, path, "wb")

    def file_operation(self, operation, *args):
        # the file counts as gone only once it was made
        made = self.path if self.file is not None else None
        return in_download_folder(self.folder, self.file_name, made,
                                  operation, *args)

    def write(self, data):
        self.file_operation(self.file.write, data)
        self.guard.body_received += len(data)

    def copy(self, reader, count):
        return copy_through_reader(self, reader, count)

    def close(self):
        if self.file is not None:
            self.file_operation(self.file.close)


# Bytes read from the host engine's TLS stream at a time by the platform
# copier, and the file's own buffer, which gathers the stream's reads (a
# TLS record each) into fewer writes.
PLATFORM_READ_SIZE = 128 * 1024
PLATFORM_FILE_BUFFER = 64 * 1024
# Engine versions whose TLS socket object was read and found to keep no
# bytes of its own beside its .NET stream, so that the stream may be read
# directly: IronPython 2.7.7, 2.7.8, 2.7.9, 2.7.10, 2.7.11 and 2.7.12, and
# their pre-releases. Each keeps the stream in the private field
# _sslStream, and its read fills an array of its own from that stream and
# hands over all it took. Any other version takes the engine's own reads.
PLATFORM_ENGINE_VERSIONS = ((2, 7, 7), (2, 7, 8), (2, 7, 9), (2, 7, 10),
                            (2, 7, 11), (2, 7, 12))
# The .NET code page that turns each character U+0000-U+00FF into the byte
# of that value, and back.
LATIN1_CODE_PAGE = 28591
# What the engine reports for a closed socket (its EBADF) and for a socket
# used in a state that does not allow it (Winsock's WSAEINVAL).
ENGINE_CLOSED_SOCKET = 9
ENGINE_INVALID_ARGUMENT = 10022


def platform_system():
    """The .NET namespace the platform copier works with: the `System`
    module on the host's engine; ImportError on any other engine."""
    import System
    import System.IO
    import System.Net.Sockets
    import System.Text
    return System


def stream_readable_on(platform, version):
    """Whether the engine that `platform` (its sys.platform) and `version`
    (its sys.version_info) describe is one whose TLS stream may be read
    directly: IronPython of a version in PLATFORM_ENGINE_VERSIONS."""
    return platform == "cli" and \
        tuple(version[:3]) in PLATFORM_ENGINE_VERSIONS


def engine_tls_stream(sock):
    """The .NET stream that the host engine's TLS socket object reads,
    or None where it cannot be reached or may not be read directly."""
    if not stream_readable_on(sys.platform, sys.version_info):
        return None
    import clr
    from System.IO import Stream
    from System.Reflection import BindingFlags
    tls = sock._sslobj
    kind = clr.GetClrType(type(tls))
    if kind.FullName != "IronPython.Modules.PythonSocket+ssl":
        return None
    # IronPython keeps the stream only in this private field (measured on
    # 2.7.12; read in the source of the others).
    field = kind.GetField("_sslStream",
                          BindingFlags.NonPublic | BindingFlags.Instance)
    stream = field.GetValue(tls) if field is not None else None
    if not isinstance(stream, Stream) or not stream.CanRead:
        return None
    return stream


def engine_read_error(system, error):
    """The error the engine's own TLS read raises for the .NET `error`,
    so that a failure reads the same whichever way the body is copied:
    the engine turns a closed stream and a stream in the wrong state into
    socket.error, a socket's own error into socket.error (socket.timeout
    for a timeout) and passes anything else on as it is."""
    sockets = system.Net.Sockets
    if isinstance(error, system.ObjectDisposedException):
        return socket.error(ENGINE_CLOSED_SOCKET, "the socket is closed")
    if isinstance(error, system.InvalidOperationException):
        error = sockets.SocketException(ENGINE_INVALID_ARGUMENT)
    if isinstance(error, sockets.SocketException):
        code = error.SocketErrorCode
        kind = socket.timeout if code in (sockets.SocketError.TimedOut,
                                          sockets.SocketError.NotConnected) \
            else socket.error
        return kind(int(code), error.Message)
    return None


class PlatformFileCopier(object):
    """Writes a body into a new file the way the host's platform copies a
    stream: the engine's TLS stream read into a .NET byte array and written
    with a .NET FileStream, on the reading thread, with no string between
    them (the engine's own read turns every byte into a character, and its
    file turns them back, which costs several times the copy itself).
    The sink Answer.read_body takes (see BodyInMemory), for the answer
    whose socket reads `stream`; the counters move after every read, so
    that the meter moves on a slow line. An error of the file is named as
    the Python copier's are (see in_download_folder); an error of the
    stream is the one the engine's own read would raise."""

    def __init__(self, system, stream, path, file_name, guard):
        self.system = system
        self.stream = stream
        self.path = path
        self.folder = os.path.dirname(path)
        self.file_name = file_name
        self.guard = guard
        self.file = None
        self.made = False
        self.buffer = system.Array.CreateInstance(system.Byte,
                                                  PLATFORM_READ_SIZE)
        self.latin1 = system.Text.Encoding.GetEncoding(LATIN1_CODE_PAGE)
        # Made by the engine first, so that a file that cannot be made
        # fails as the engine reports it.
        self.file_operation(self.make_file, path)
        self.made = True
        io = system.IO
        self.file = self.file_operation(
            io.FileStream, path, io.FileMode.Truncate, io.FileAccess.Write,
            io.FileShare.Read, PLATFORM_FILE_BUFFER)

    @staticmethod
    def make_file(path):
        open(path, "wb").close()

    def file_operation(self, operation, *args):
        # the file counts as gone only once it was made
        made = self.path if self.made else None
        return in_download_folder(self.folder, self.file_name, made,
                                  operation, *args)

    def write(self, data):
        if data:
            held = self.latin1.GetBytes(data)
            self.file_operation(self.file.Write, held, 0, held.Length)
        self.guard.body_received += len(data)

    def read(self, size):
        system = self.system
        try:
            return self.stream.Read(self.buffer, 0, size)
        except system.Exception as error:
            failure = engine_read_error(system, error)
            if failure is None:
                raise
            raise failure

    def copy(self, reader, count):
        guard = self.guard
        moved = 0
        while count is None or moved < count:
            size = PLATFORM_READ_SIZE if count is None else \
                min(count - moved, PLATFORM_READ_SIZE)
            got = self.read(size)
            if got <= 0:
                # the end of the stream, or a stop that ended it
                guard.check()
                break
            reader.received += got
            guard.arrived += got
            self.file_operation(self.file.Write, self.buffer, 0, got)
            guard.body_received += got
            moved += got
        return moved

    def close(self):
        if self.file is None:
            return
        file, self.file = self.file, None
        try:
            self.file_operation(file.Flush)
        except BaseException:
            failure = sys.exc_info()
            try:
                file.Dispose()
            except Exception:  # the same failing write, tried again
                pass
            raise failure[0], failure[1], failure[2]
        self.file_operation(file.Dispose)


def file_copier(answer, path, file_name, guard):
    """The copier that writes the answer's body into a new file at path:
    the platform's where the engine's TLS stream can be reached, else the
    engine's own reads and file (the same bytes saved, more slowly)."""
    try:
        system = platform_system()
        stream = engine_tls_stream(answer.reader.sock)
    except Exception:  # another engine, or one whose insides differ
        stream = None
    if stream is None:
        return PythonFileCopier(path, file_name, guard)
    return PlatformFileCopier(system, stream, path, file_name, guard)


def write_partial(answer, request, partial, full_path):
    """On the request's thread: writes the weather file's body into the
    new file `partial`, checks that it is whole and hands it over to the
    interface thread (which moves it into place). Nothing is left behind
    when it fails or the request is stopped; a stopped request's file is
    never handed over."""
    url = request.url
    problem = answer_problem(answer)
    if problem is not None:
        raise UnusableAnswerError(u"The weather file from %s was not saved: "
                                  u"%s" % (shown_text(url), problem))
    if answer.framing == "close":
        # The body would end where the connection ends, and the engines
        # read a cut connection as that end: a TCP close without TLS
        # close_notify always, a TCP reset or a fatal TLS alert on some
        # engines and copy paths too. The request asks in HTTP/1.1, so the
        # service can always give a length or chunks.
        answer.refuse(u"sent the file without saying how long it is, so a "
                      u"cut connection could not be told from its end")
    request.check()
    copier = None
    try:
        copier = file_copier(answer, partial,
                             os.path.basename(full_path), request)
        try:
            answer.read_body(copier)
        finally:
            copier.close()
        request.body_read()
        # Written into the unlinked or moved file, the writes all succeeded
        # on systems that let another program remove or rename a file held
        # open; the move into place would then fail as a missing source.
        if not os.path.isfile(partial):
            raise saving_failure(None, os.path.dirname(partial),
                                 os.path.basename(full_path), partial)
        received, expected = request.body_received, answer.length
        if expected is not None and received != expected:
            raise IOError(u"The download from %s ended after %d of %d bytes; "
                          u"%s was not saved" % (shown_text(url), received,
                                                 expected,
                                                 shown_text(full_path)))
        if received == 0:
            raise UnusableAnswerError(u"The weather file from %s was not "
                                      u"saved: the answer's body is empty"
                                      % shown_text(url))
        with request.lock:
            # under the lock, so that a stop either comes first (and the
            # file goes) or finds the file handed over
            request.check()
    except BaseException:
        failure = sys.exc_info()
        remove_quietly(partial)
        raise failure[0], failure[1], failure[2]
    return partial


def obstacle_to_folder(folder):
    """The topmost entry on folder's path that is there but is not a folder
    (a file, or a link that leads nowhere), or None."""
    obstacle = None
    path = folder
    while True:
        if os.path.lexists(path) and not os.path.isdir(path):
            obstacle = path
        parent = os.path.dirname(path)
        if parent == path:
            return obstacle
        path = parent


def make_folder(folder):
    """Creates folder with its missing parents; a folder that is already
    there, or that another program creates meanwhile, is no error."""
    try:
        os.makedirs(folder)
    except OSError:
        if os.path.isdir(folder):
            return
        obstacle = obstacle_to_folder(folder)
        if obstacle is None:
            raise
        what = (u"a link to something that is not there"
                if os.path.islink(obstacle) else u"not a folder")
        raise IOError(u"The download folder %s cannot be created: %s is %s"
                      % (shown_text(folder), shown_text(obstacle), what))


# ==== 10. The dialog =========================================================

class Nimbrel4Rhino(forms.Dialog):

    # Measures in pixels, those of the host's own dialogs: the space around
    # the rows, and between the rows and their cells.
    PADDING = 10
    SPACING = 5
    # Width of the column of choices, the drop-downs and the path box alike:
    # about 40 characters of a typed folder, at the 9 pixels a character
    # took in the toolkit's default box (110 pixels showed some 12 on its
    # GTK backend).
    CHOICE_WIDTH = 360

    def __init__(self):
        # 1. state, title, fixed size
        self.download_dir = u""
        self.base_url = ""
        self.request_url = ""
        # the download under way, if any
        self.request = None
        self.close_when_stopped = False
        self.Title = "Configure your file for download"
        self.Resizable = False

        # 2-3. cities, from the service
        self.city_label = forms.Label()
        self.city_label.Text = "Select a city:"
        self.city_dropdown = forms.DropDown()
        self.cities, self.city_choices = fetch_city_table()
        # The rest takes the host's engine a while the first time it runs
        # (its code is compiled as it goes): the host's loop gets a turn
        # between the steps whenever one is due.
        turns = TurnClock()

        def turn():
            if turns.turn_due(turns.now()):
                handle_host_messages()

        # A list longer than the drop-down can take gets a search box above
        # it and a hint below; the drop-down holds the names that contain
        # what is typed. What a person chose stays chosen while the names
        # shown hold it (the toolkit keeps an equal item chosen when its
        # items are replaced), and nothing is chosen once they do not: the
        # command reads the choice only at OK, so whether a backend raises
        # SelectedIndexChanged on the way changes nothing.
        self.city_search = self.city_hint = self.city_shown = None
        if self.city_choices.searched():
            self.city_search = forms.TextBox()
            self.city_search.PlaceholderText = u"Type part of a city's name"
            self.city_hint = forms.Label()
            turn()
            self.show_matching_cities()
            self.city_search.TextChanged += self.OnCitySearchChanged
        else:
            self.city_dropdown.DataStore = self.city_choices.names
        turn()

        # 4. weather-file kinds
        self.weather_label = forms.Label()
        self.weather_label.Text = "Select a weather file"
        self.weather_dropdown = forms.DropDown()
        self.weather_files = read_table(WEATHER_FILES_TABLE)
        self.weather_dropdown.DataStore = list(self.weather_files.keys())
        self.weather_dropdown.SelectedIndexChanged += self.OnWeatherFileChanged
        turn()

        # 5-6. years, filled when a kind is chosen
        self.start_label = forms.Label()
        self.start_label.Text = "Select Start Year:"
        self.start_dropdown = forms.DropDown()
        self.start_dropdown.SelectedIndexChanged += self.OnStartYearChanged
        self.end_label = forms.Label()
        self.end_label.Text = "Select End Year:"
        self.end_dropdown = forms.DropDown()
        turn()

        # 7. file types
        self.type_label = forms.Label()
        self.type_label.Text = "Select file type:"
        self.type_dropdown = forms.DropDown()
        self.file_types = read_table(FILETYPE_TABLE)
        self.type_dropdown.DataStore = list(self.file_types.keys())
        turn()

        # 8. download folder
        self.path_label = forms.Label()
        self.path_label.Text = "Download Path (Absolute Path):"
        self.path_box = forms.TextBox()
        turn()

        # 9. OK, pressed by Enter too; Cancel beside it, pressed by Escape
        # too, closes the dialog as closing the window does
        self.ok_button = forms.Button()
        self.ok_button.Text = "OK"
        self.ok_button.Click += self.OnOKButtonClick
        self.cancel_button = forms.Button()
        self.cancel_button.Text = "Cancel"
        self.cancel_button.Click += self.OnCancelButtonClick
        self.DefaultButton = self.ok_button
        self.AbortButton = self.cancel_button
        self.Closing += self.OnWindowClosing
        turn()

        # 10. layout. Each control fills its cell, so the column of choices
        # is as wide as they are; the buttons keep their own width at its
        # right end, where the empty cell before them leaves them.
        for choice in (self.city_dropdown, self.weather_dropdown,
                       self.start_dropdown, self.end_dropdown,
                       self.type_dropdown, self.path_box):
            choice.Width = self.CHOICE_WIDTH
        city_cell = self.city_dropdown
        if self.city_search is not None:
            # the search box, the drop-down and the hint in one column, in
            # the order Tab visits them
            self.city_search.Width = self.CHOICE_WIDTH
            self.city_hint.Width = self.CHOICE_WIDTH
            city_cell = forms.DynamicLayout()
            city_cell.Padding = drawing.Padding(0)
            city_cell.Spacing = drawing.Size(self.SPACING, self.SPACING)
            city_cell.AddRow(self.city_search)
            city_cell.AddRow(self.city_dropdown)
            city_cell.AddRow(self.city_hint)
        spacing = drawing.Size(self.SPACING, self.SPACING)
        buttons = forms.DynamicLayout()
        buttons.Padding = drawing.Padding(0)
        buttons.Spacing = spacing
        buttons.AddRow(None, self.ok_button, self.cancel_button)
        # each label level with the control beside it, not at its top
        for label in (self.city_label, self.weather_label, self.start_label,
                      self.end_label, self.type_label, self.path_label):
            label.VerticalAlignment = forms.VerticalAlignment.Center
        layout = forms.DynamicLayout()
        layout.Padding = drawing.Padding(self.PADDING)
        layout.Spacing = spacing
        layout.AddRow(self.city_label, city_cell)
        layout.AddRow(self.weather_label, self.weather_dropdown)
        layout.AddRow(self.start_label, self.start_dropdown)
        layout.AddRow(self.end_label, self.end_dropdown)
        layout.AddRow(self.type_label, self.type_dropdown)
        layout.AddRow(self.path_label, self.path_box)
        layout.AddRow(None, buttons)
        self.Content = layout
        turn()

    def OnCitySearchChanged(self, sender, e):
        self.show_matching_cities()

    def show_matching_cities(self):
        typed = self.city_search.Text
        shown, count = self.city_choices.matching(typed)
        # the same names again would cost the toolkit a rebuild of its list
        if shown != self.city_shown:
            self.city_shown = shown
            self.city_dropdown.DataStore = shown
        self.city_hint.Text = city_hint(typed, len(shown), count)

    def OnWeatherFileChanged(self, sender, e):
        kind = self.weather_dropdown.SelectedValue
        ranges = read_table(YEAR_RANGES_TABLE)
        if kind is None or kind not in ranges:
            return
        first, last = ranges[kind]
        years = list(range(first, last + 1))
        if kind == "FTMY":
            self.start_dropdown.DataStore = [first]
            self.end_dropdown.DataStore = [last]
        elif kind == "AMY":
            self.start_dropdown.DataStore = years
            self.end_dropdown.DataStore = self.amy_end_years()
        else:
            self.start_dropdown.DataStore = years
            self.end_dropdown.DataStore = list(years)

    def OnStartYearChanged(self, sender, e):
        if self.weather_dropdown.SelectedValue == "AMY":
            self.end_dropdown.DataStore = self.amy_end_years()

    def amy_end_years(self):
        start = self.start_dropdown.SelectedValue
        if start is None:
            return []
        return [start]

    def OnOKButtonClick(self, sender, e):
        if self.request is not None:
            # a click that came in while the host handled its messages
            return
        if self.download_file() or self.close_when_stopped:
            self.Close()

    def OnCancelButtonClick(self, sender, e):
        if self.request is not None:
            self.request.stop()
            return
        self.Close()

    def OnWindowClosing(self, sender, e):
        # Closing the window during a download stops it first; the dialog
        # closes once the download has ended. (Not named OnClosing: the
        # engine would take that for the toolkit's own method of that name,
        # which raises Closing, and call it in its place.)
        if self.request is not None:
            e.Cancel = True
            self.close_when_stopped = True
            self.request.stop()

    def enable_choices(self, enabled):
        for control in (self.city_search, self.city_dropdown,
                        self.weather_dropdown, self.start_dropdown,
                        self.end_dropdown, self.type_dropdown, self.path_box,
                        self.ok_button):
            if control is not None:
                control.Enabled = enabled

    def missing_choices(self):
        wanted = [(self.city_dropdown, u"a city"),
                  (self.weather_dropdown, u"a weather file"),
                  (self.start_dropdown, u"a start year"),
                  (self.end_dropdown, u"an end year"),
                  (self.type_dropdown, u"a file type")]
        return [what for dropdown, what in wanted
                if dropdown.SelectedValue is None]

    def request_segments(self):
        """City code, kind token, start year, end year, file-type token."""
        return [city_code(self.cities, self.city_dropdown.SelectedValue),
                self.weather_files[self.weather_dropdown.SelectedValue],
                self.start_dropdown.SelectedValue,
                self.end_dropdown.SelectedValue,
                self.file_types[self.type_dropdown.SelectedValue]]

    def construct_request_url(self):
        code, kind, start, end, file_type = self.request_segments()
        self.base_url = base_address()
        self.request_url = "{}{}/{}/{}/{}/{}".format(
            self.base_url, url_segment(code), url_segment(kind),
            start, end, url_segment(file_type))
        return self.request_url

    def download_file(self):
        """Fetches and saves the chosen file. Returns False when nothing was
        sent because a choice is missing or unusable, True otherwise."""
        missing = self.missing_choices()
        if missing:
            if len(missing) > 1:
                missing = [u", ".join(missing[:-1]), missing[-1]]
            print(u"Nothing was downloaded: please choose %s, then press OK."
                  % u" and ".join(missing))
            return False
        code = city_code(self.cities, self.city_dropdown.SelectedValue)
        # The file is named like the address's last five segments: city
        # code, kind, start year and end year joined by "-", and the file
        # type as the extension (the code as text, not percent-encoded).
        problem = city_code_problem(code)
        if problem is None:
            file_name = u"%s-%s-%s-%s.%s" % tuple(self.request_segments())
            problem = file_name_problem(file_name)
        if problem is not None:
            print(u"Nothing was downloaded: the code \"%s\" that the service "
                  u"gives for %s cannot be used, as %s."
                  % (shown_text(code),
                     shown_text(self.city_dropdown.SelectedValue),
                     shown_text(problem)))
            return False
        typed_folder = self.path_box.Text
        if typed_folder:
            problem = typed_folder_problem(typed_folder)
            if problem is not None:
                print(u"Nothing was downloaded: the download path \"%s\" %s; "
                      u"type the whole path of an existing folder, or leave "
                      u"it empty for the usual one."
                      % (shown_text(typed_folder), problem))
                return False
            self.download_dir = typed_folder
        else:
            home = home_folder()
            if home is None:
                print(u"Nothing was downloaded: there is no absolute home "
                      u"folder to put the usual download folder in; type "
                      u"the whole path of an existing folder.")
                return False
            self.download_dir = os.path.join(
                home, u"Downloads", u"nimbrel",
                self.type_dropdown.SelectedValue)
        full_path = os.path.join(self.download_dir, file_name)
        refuse_read_only_file(full_path, u"nothing was downloaded")

        url = self.construct_request_url()
        if not typed_folder:
            make_folder(self.download_dir)
        return self.fetch_file(url, file_name, full_path)

    def fetch_file(self, url, file_name, full_path):
        """Fetches the file while the host stays alive, its choices and OK
        disabled, and saves it; True unless a person stopped it (Cancel,
        Escape or closing the window)."""
        meter = ProgressMeter(u"Downloading %s" % shown_text(file_name))
        partial = temporary_name(full_path, "part")

        def write(answer, request):
            return write_partial(answer, request, partial, full_path)
        request = BackgroundRequest(url, write, meter)
        self.request = request
        self.enable_choices(False)
        saved = False
        try:
            try:
                request.outcome()
            except urllib2.HTTPError as error:
                print(u"The file requested is currently unavailable for "
                      u"download, HTTP Error: %s" % error.code)
                return True
            in_download_folder(self.download_dir, file_name, partial,
                               replace_file, partial, full_path)
            saved = True
        except RequestStoppedError:
            print(u"The download of %s was stopped; nothing was saved."
                  % shown_text(file_name))
            return False
        finally:
            request.stop(by_person=False)
            if not saved:
                # the reading thread closes and removes its file as it
                # ends; where it cannot end at once, the file goes here
                request.wait_ended(STOP_GRACE)
                remove_quietly(partial)
            meter.hide()
            self.request = None
            self.enable_choices(True)
        print(u"Full Path: %s" % shown_text(full_path))
        return True


# ==== 11. The host's entry ===================================================

def RunCommand(is_interactive):
    try:
        dialog = Nimbrel4Rhino()
    except RequestStoppedError:
        print(u"The city list was not fetched: Escape was pressed. The "
              u"command ended.")
        return
    except NoCitiesError as error:
        print(error.args[0])
        return
    dialog.ShowModal(Rhino.UI.RhinoEtoApp.MainWindow)


if __name__ == "__main__":
    RunCommand(True)
