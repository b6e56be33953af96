# Nimbrel4Rhino: downloads a weather file from the Nimbrel weather-data
# service into a folder of the user's choice.
#
# The host runs this file as the command "Nimbrel4Rhino". The command shows a
# dialog with a city (from the service's city list), a weather-file kind, a
# start and an end year and a file type; OK fetches that file and saves it.
# The kinds, the file types and the years of each kind come from the tables in
# "inputs" beside this file.
#
# Written for the host's Python 2.7 engine: standard library only, and
# nothing that only one engine has. The file stays ASCII.
#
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
#
# Failures. At OK, before anything is sent or created, one line is printed
# and the dialog stays open for: a missing choice; a city code that cannot
# be used (a character that could reach another address or folder, a
# control, format, separator, private-use, surrogate or unassigned
# character, or one above U+FFFF that the engine cannot tell, one that
# shows as a path separator, a full stop or nothing, or is drawn over the
# one before it, a file name that Windows takes for a device, or one longer
# than file systems take); a typed folder that holds a character
# `unshowable_kind` names (one that would break or bend the printed line),
# is not absolute by the running system's rules or is not an existing
# folder; and,
# with the path box empty, no absolute home folder to put the usual folder
# in. An HTTP error status for the weather file prints one line and closes
# the dialog.
# Everything else ends the command with an error and saves nothing: a city
# list that is not what the service promises (past the bounds below on its
# nesting, crowding, numbers or length, not UTF-8 JSON of the right
# shape), an answer to either request that the engine would read otherwise
# than the command (a status line other than HTTP/1.0 or HTTP/1.1, a header
# line folded onto the one before) or that goes past a bound on interim
# answers, head or trailers (INTERIM_ANSWER_LIMIT and the ones after it),
# an answer that is not a whole weather file (a status other than 200 or
# 203, no status line, an empty body, a content or transfer coding the
# command did not ask for, a length that does not add up), a redirect
# away from the service, an earlier file the user may not write, and the
# engine's own errors (no connection, a certificate refused, a folder that
# cannot be written). An earlier file of the same name is then left as it
# was, and no temporary file is left beside it. Two runs saving the same
# file at once leave one of their two files, and nothing beside it.

import bisect
import collections
import functools
import httplib
import json
import json.scanner
import ntpath
import operator
import os
import stat
import sys
import unicodedata
import urllib
import urllib2
import urlparse

import Eto.Drawing as drawing
import Eto.Forms as forms
import Rhino.UI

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

# How the engine tells a character's Unicode category. A test puts the host
# engine's lookup in its place, which takes no character above U+FFFF.
CATEGORY_LOOKUP = unicodedata.category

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


class RedirectRefusedError(IOError):
    """The service redirected a request away from itself."""


class UnusableAnswerError(IOError):
    """The service's answer is not the whole weather file asked for."""


class CityListError(ValueError):
    """The city list is not what the service promises."""


class ReadOnlyFileError(IOError):
    """An earlier file of the same name is one the user may not write."""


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


class ServiceRedirectHandler(urllib2.HTTPRedirectHandler):
    """Follows a redirect only when it stays on https and on the host (and
    port) that the request was sent to."""

    def http_error_302(self, req, fp, code, msg, headers):
        # The target as the engine's own handler would compute it: the
        # first Location (or URI) header, relative to the request.
        targets = headers.getheaders("location") or headers.getheaders("uri")
        if targets:
            source = req.get_full_url()
            target = urlparse.urljoin(source, targets[0].strip())
            host, port = authority(target)
            if port is None:
                fp.close()
                raise RedirectRefusedError(
                    u"The service at %s redirected to %s, whose port is not "
                    u"a number from 1 to 65535; the redirect was not "
                    u"followed" % (shown_text(source), shown_text(target)))
            if (urlparse.urlsplit(target).scheme.lower() != "https"
                    or (host, port) != authority(source)):
                fp.close()
                raise RedirectRefusedError(
                    u"The service at %s redirected to %s, away from "
                    u"https://%s; the redirect was not followed"
                    % (shown_text(source), shown_text(target),
                       shown_text(urlparse.urlsplit(source).netloc)))
        return urllib2.HTTPRedirectHandler.http_error_302(
            self, req, fp, code, msg, headers)

    http_error_301 = http_error_303 = http_error_307 = http_error_302


class LineLimitedFile(object):
    """The socket file an answer is read from, as httplib reads it, with a
    limit on the lines read in a row (no body bytes between them): httplib
    reads an answer's head, and the trailers after a chunked body, line by
    line with no limit of its own on how many. Past the limit it calls
    `refuse` without reading further."""

    def __init__(self, file, refuse):
        self.file = file
        self.refuse = refuse
        self.limit(None, None, None)

    def limit(self, lines, size, what, first_line_free=False):
        """From now on at most `lines` lines and `size` bytes in a row;
        `what` names them in the refusal. With first_line_free the first
        line of each run is not counted (a chunk's size line, which
        httplib bounds itself)."""
        self.line_limit, self.byte_limit, self.what = lines, size, what
        self.first_line_free = first_line_free
        self.run_position = self.run_lines = self.run_bytes = 0

    def readline(self, size=-1):
        position = self.run_position
        self.run_position += 1
        if self.line_limit is None or (self.first_line_free
                                       and position == 0):
            return self.file.readline(size)
        if self.run_lines >= self.line_limit:
            self.refuse(u"sent more than %d %s" % (self.line_limit,
                                                   self.what))
        left = self.byte_limit - self.run_bytes
        if size is None or size < 0 or size > left + 1:
            size = left + 1
        line = self.file.readline(size)
        self.run_lines += 1
        self.run_bytes += len(line)
        if self.run_bytes > self.byte_limit:
            self.refuse(u"sent more than %d bytes of %s" % (self.byte_limit,
                                                            self.what))
        return line

    def read(self, size=-1):
        data = self.file.read(size)
        if data:
            self.run_position = self.run_lines = self.run_bytes = 0
        return data

    def fileno(self):
        return self.file.fileno()

    def close(self):
        self.file.close()


class WholeAnswerResponse(httplib.HTTPResponse):
    """An answer read as httplib reads it, but refused, with
    UnusableAnswerError naming `address`, where httplib would take
    something else for the answer or read without end: a status line other
    than HTTP/1.0 or HTTP/1.1, a header line folded onto the one before,
    and more interim answers, head or trailers than servers send. Interim
    answers (1xx but 101) are passed over, as HTTP/1.1 asks of a client."""

    def __init__(self, address, sock, *args, **kwargs):
        httplib.HTTPResponse.__init__(self, sock, *args, **kwargs)
        self.address = address
        self.fp = LineLimitedFile(self.fp, self.refuse)

    def refuse(self, why):
        raise UnusableAnswerError(u"The service at %s %s; nothing was saved"
                                  % (shown_text(self.address), why))

    def begin(self):
        if self.msg is not None:
            return
        self.fp.limit(HEAD_LINE_LIMIT, HEAD_BYTE_LIMIT,
                      u"status and header lines")
        httplib.HTTPResponse.begin(self)
        for line in self.msg.headers:
            self.refuse_folded(line)
        self.fp.limit(TRAILER_LINE_LIMIT, TRAILER_BYTE_LIMIT,
                      u"trailer lines after the body", first_line_free=True)

    def refuse_folded(self, line):
        # The engine joins a folded line to the value before it, line break
        # and all, and then reads the value otherwise than the script does
        # ("\n chunked" is no chunked framing to httplib).
        if line[:1] in (" ", "\t"):
            self.refuse(u"answered with a header line folded onto the one "
                        u"before it (\"%s\")"
                        % shortened(shown_text(line.rstrip("\r\n"))))

    def _read_status(self):
        interim = 0
        while True:
            version, status, reason = httplib.HTTPResponse._read_status(self)
            # httplib takes any "HTTP/1.x" for 1.1, and "HTTP/0.9" for an
            # answer without headers.
            if version not in ("HTTP/1.0", "HTTP/1.1"):
                line = u" ".join(part for part in (
                    version, u"%d" % status, reason.strip()) if part)
                self.refuse(u"answered with the status line \"%s\", which "
                            u"is not HTTP/1.0 or HTTP/1.1"
                            % shortened(shown_text(line)))
            if not 100 <= status <= 199 or status == 101:
                return version, status, reason
            interim += 1
            if interim > INTERIM_ANSWER_LIMIT:
                self.refuse(u"sent more than %d interim (1xx) answers"
                            % INTERIM_ANSWER_LIMIT)
            while True:
                line = self.fp.readline()
                if not line.strip():
                    break
                self.refuse_folded(line)


class WholeAnswerHTTPSConnection(httplib.HTTPSConnection):
    """An HTTPS connection whose answers for `address` are read by
    WholeAnswerResponse, and that refuses an answer without a status line:
    the engine would otherwise take it for HTTP/0.9 and hand over whatever
    arrived as the body."""
    strict = True

    def __init__(self, host, address=u"", **kwargs):
        httplib.HTTPSConnection.__init__(self, host, **kwargs)
        # httplib makes each answer by calling response_class
        self.response_class = functools.partial(WholeAnswerResponse,
                                                address)

    def getresponse(self, *args, **kwargs):
        done = False
        try:
            response = httplib.HTTPSConnection.getresponse(self, *args,
                                                           **kwargs)
            done = True
        finally:
            if not done:
                # urllib2 keeps the connection when the answer's head fails,
                # and the socket stays open until both let it go: the
                # service would go on sending into it.
                self.close()
        return response


class WholeAnswerHTTPSHandler(urllib2.HTTPSHandler):

    def https_open(self, req):
        return self.do_open(WholeAnswerHTTPSConnection, req,
                            context=getattr(self, "_context", None),
                            address=req.get_full_url())


def open_url(url):
    # Handlers of our own rather than a globally installed opener: the host
    # runs other scripts in the same engine.
    opener = urllib2.build_opener(ServiceRedirectHandler,
                                  WholeAnswerHTTPSHandler)
    try:
        return opener.open(url, timeout=REQUEST_TIMEOUT)
    except httplib.BadStatusLine as error:
        raise UnusableAnswerError(
            u"The service at %s answered without an HTTP status line (it "
            u"began \"%s\"); nothing was saved"
            % (shown_text(url),
               shortened(shown_text(error.args[0] if error.args else ""))))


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


def city_list_decoder(compiled, size):
    """A JSON decoder for one city list of `size` bytes. It refuses a
    number longer than NUMBER_TEXT_LIMIT, or more numbers than one per
    BYTES_PER_NUMBER bytes, before converting it and, with the pure-Python
    scanner (`compiled` false), nesting deeper than NESTING_LIMIT before
    recursing further: CityListBoundError then."""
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
        level[0] += 1
        if level[0] > NESTING_LIMIT:
            raise CityListBoundError(too_deep_reason())
        found = parse_array(s_and_end, scan_once)
        level[0] -= 1
        return found

    def bounded_object(s_and_end, *args):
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


def read_city_table(url, body):
    """Builds the CityTable from the city list's body as the engine
    delivers it; a later pair with the same name
    replaces an earlier one. CityListError when the list cannot be used."""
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
        answer = city_list_decoder(compiled, len(body)).decode(text)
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


def read_city_list(response, url):
    """The city list's body, read in pieces; CityListError as soon as it
    is longer than CITY_LIST_LIMIT, without reading the rest."""
    pieces = []
    received = 0
    while True:
        piece = response.read(DOWNLOAD_CHUNK_SIZE)
        if not piece:
            return "".join(pieces)
        received += len(piece)
        if received > CITY_LIST_LIMIT:
            raise CityListError(
                u"The city list from %s cannot be used: it is longer than "
                u"%d bytes (%d MiB)" % (shown_text(url), CITY_LIST_LIMIT,
                                        CITY_LIST_LIMIT // (1024 * 1024)))
        pieces.append(piece)


def fetch_city_table():
    url = base_address() + "cities"
    response = open_url(url)
    try:
        body = read_city_list(response, url)
    finally:
        response.close()
    return read_city_table(url, body)


def content_length(response, url):
    """The body's length as the answer announces it, or None when it does
    not. UnusableAnswerError when Content-Length is there but is not one
    non-negative decimal number (repeated equal values count as one)."""
    # Repeated headers arrive joined by ", ".
    value = response.info().getheader("Content-Length")
    if value is None:
        return None
    parts = [part.strip() for part in value.split(",")]
    decimal = all(part and not part.strip(DECIMAL_DIGITS) for part in parts)
    lengths = set(int(part) for part in parts) if decimal else set()
    if len(lengths) != 1:
        raise UnusableAnswerError(
            u"The weather file from %s was not saved: its Content-Length "
            u"\"%s\" is not one length in bytes"
            % (shown_text(url), shown_text(value)))
    return lengths.pop()


def answer_problem(response):
    """Why an answer's status line and headers show that its body is not
    the whole weather file as it is stored, or None."""
    status = response.getcode()
    if status not in WHOLE_FILE_STATUSES:
        return u"the service answered with status %s, not 200" % status
    headers = response.info()
    # No coding was asked for; a body in one would be saved still coded.
    coding = headers.getheader("Content-Encoding")
    if coding is not None and any(
            part.strip().lower() not in ("", "identity")
            for part in coding.split(",")):
        return (u"its Content-Encoding is \"%s\", and the file was asked "
                u"for as it is" % shown_text(coding))
    # The engine undoes exactly "chunked" and nothing else: any other
    # transfer coding would leave its framing inside the file.
    transfer = headers.getheader("Transfer-Encoding")
    if transfer is not None and transfer.strip().lower() != "chunked":
        return (u"its Transfer-Encoding is \"%s\", not chunked"
                % shown_text(transfer))
    return None


def is_chunked(response):
    encoding = response.info().getheader("Transfer-Encoding") or ""
    return encoding.strip().lower() == "chunked"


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


def save_body(response, url, full_path):
    """Streams the answer into a temporary file beside full_path and moves
    it into place only when the whole body has arrived."""
    expected = content_length(response, url)
    if is_chunked(response):
        # The chunked framing marks the end itself, and the engine's client
        # fails on a cut chunked body; a Content-Length beside it does not
        # count.
        expected = None
    # With neither a length nor chunked framing the body ends where the
    # connection ends, so a cut cannot be told from the end: what arrived is
    # saved.
    problem = answer_problem(response)
    if problem is not None:
        raise UnusableAnswerError(u"The weather file from %s was not saved: "
                                  u"%s" % (shown_text(url), problem))
    partial = temporary_name(full_path, "part")
    done = False
    try:
        received = 0
        out = open(partial, "wb")
        try:
            while True:
                chunk = response.read(DOWNLOAD_CHUNK_SIZE)
                if not chunk:
                    break
                out.write(chunk)
                received += len(chunk)
        finally:
            out.close()
        if expected is not None and received != expected:
            raise IOError(u"The download from %s ended after %d of %d bytes; "
                          u"%s was not saved" % (shown_text(url), received,
                                                 expected,
                                                 shown_text(full_path)))
        if received == 0:
            raise UnusableAnswerError(u"The weather file from %s was not "
                                      u"saved: the answer's body is empty"
                                      % shown_text(url))
        replace_file(partial, full_path)
        done = True
    finally:
        if not done:
            remove_quietly(partial)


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
        self.Title = "Configure your file for download"
        self.Resizable = False

        # 2-3. cities, from the service
        self.city_label = forms.Label()
        self.city_label.Text = "Select a city:"
        self.city_dropdown = forms.DropDown()
        self.cities = fetch_city_table()
        self.city_dropdown.DataStore = sorted_city_names(self.cities)

        # 4. weather-file kinds
        self.weather_label = forms.Label()
        self.weather_label.Text = "Select a weather file"
        self.weather_dropdown = forms.DropDown()
        self.weather_files = read_table(WEATHER_FILES_TABLE)
        self.weather_dropdown.DataStore = list(self.weather_files.keys())
        self.weather_dropdown.SelectedIndexChanged += self.OnWeatherFileChanged

        # 5-6. years, filled when a kind is chosen
        self.start_label = forms.Label()
        self.start_label.Text = "Select Start Year:"
        self.start_dropdown = forms.DropDown()
        self.start_dropdown.SelectedIndexChanged += self.OnStartYearChanged
        self.end_label = forms.Label()
        self.end_label.Text = "Select End Year:"
        self.end_dropdown = forms.DropDown()

        # 7. file types
        self.type_label = forms.Label()
        self.type_label.Text = "Select file type:"
        self.type_dropdown = forms.DropDown()
        self.file_types = read_table(FILETYPE_TABLE)
        self.type_dropdown.DataStore = list(self.file_types.keys())

        # 8. download folder
        self.path_label = forms.Label()
        self.path_label.Text = "Download Path (Absolute Path):"
        self.path_box = forms.TextBox()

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

        # 10. layout. Each control fills its cell, so the column of choices
        # is as wide as they are; the buttons keep their own width at its
        # right end, where the empty cell before them leaves them.
        for choice in (self.city_dropdown, self.weather_dropdown,
                       self.start_dropdown, self.end_dropdown,
                       self.type_dropdown, self.path_box):
            choice.Width = self.CHOICE_WIDTH
        spacing = drawing.Size(self.SPACING, self.SPACING)
        buttons = forms.DynamicLayout()
        buttons.Padding = drawing.Padding(0)
        buttons.Spacing = spacing
        buttons.AddRow(None, self.ok_button, self.cancel_button)
        layout = forms.DynamicLayout()
        layout.Padding = drawing.Padding(self.PADDING)
        layout.Spacing = spacing
        layout.AddRow(self.city_label, self.city_dropdown)
        layout.AddRow(self.weather_label, self.weather_dropdown)
        layout.AddRow(self.start_label, self.start_dropdown)
        layout.AddRow(self.end_label, self.end_dropdown)
        layout.AddRow(self.type_label, self.type_dropdown)
        layout.AddRow(self.path_label, self.path_box)
        layout.AddRow(None, buttons)
        self.Content = layout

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
        if self.download_file():
            self.Close()

    def OnCancelButtonClick(self, sender, e):
        self.Close()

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

        try:
            response = open_url(url)
        except urllib2.HTTPError as error:
            print(u"The file requested is currently unavailable for download, "
                  u"HTTP Error: %s" % error.code)
            return True
        try:
            save_body(response, url, full_path)
        finally:
            response.close()
        print(u"Full Path: %s" % shown_text(full_path))
        return True


def RunCommand(is_interactive):
    dialog = Nimbrel4Rhino()
    dialog.ShowModal(Rhino.UI.RhinoEtoApp.MainWindow)


if __name__ == "__main__":
    RunCommand(True)
