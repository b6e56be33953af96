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
# messages format service data with `shown_text`, never with json.dumps.
#
# Failures. A missing choice, a city code that cannot be used and a typed
# folder that is not absolute print one line at OK and keep the dialog open,
# with nothing sent or created. An HTTP error status for the weather file
# prints one line and closes the dialog. Everything else (no connection, a
# certificate refused, a redirect away from the service, a malformed or cut
# answer, a folder that cannot be written) ends the command with the
# engine's error; an earlier file of the same name is then left as it was.

import collections
import json
import os
import sys
import urllib
import urllib2
import urlparse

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


def base_address():
    return "https://" + SERVICE_HOST + "/server/"


def inputs_path(name):
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, INPUTS_FOLDER, name)


def utf8_text(data):
    """Text from UTF-8 data as the engine delivers it: a byte string, or text
    whose characters are the byte values. UnicodeError when it is not
    UTF-8."""
    if not isinstance(data, bytes):
        # byte-valued text: latin-1 maps each character back to its byte
        data = data.encode("latin-1")
    return data.decode("utf-8")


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


def is_control_character(c):
    return ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0


def shown_text(value):
    """Text, or a byte string shown one character per byte, as it can be
    quoted in a one-line message: control characters escaped."""
    if isinstance(value, bytes):
        value = value.decode("latin-1")
    out = []
    for c in value:
        if is_control_character(c):
            out.append(u"\\x%02x" % ord(c))
        else:
            out.append(c)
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
    if isinstance(value, list):
        return u"[%s]" % u", ".join(shown_json(item) for item in value)
    if isinstance(value, dict):
        return u"{%s}" % u", ".join(u"%s: %s" % (shown_json(k), shown_json(v))
                                    for k, v in value.items())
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
    for c in code:
        if c in UNSAFE_CODE_CHARACTERS:
            return u"it contains \"%s\"" % c
        if is_control_character(c):
            return u"it contains the control character U+%04X" % ord(c)
    return None


class RedirectRefusedError(IOError):
    """The service redirected a request away from itself."""


def authority(url):
    """Host name (lower case) and port of an address, the port filled in
    for the scheme when the address leaves it out."""
    parts = urlparse.urlsplit(url)
    default_port = {"https": 443, "http": 80}.get(parts.scheme.lower())
    try:
        port = parts.port
    except ValueError:
        port = "invalid"
    return (parts.hostname or "").lower(), port or default_port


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
            if (urlparse.urlsplit(target).scheme.lower() != "https"
                    or authority(target) != authority(source)):
                fp.close()
                raise RedirectRefusedError(
                    u"The service at %s redirected to %s, away from "
                    u"https://%s; the redirect was not followed"
                    % (shown_text(source), shown_text(target),
                       shown_text(urlparse.urlsplit(source).netloc)))
        return urllib2.HTTPRedirectHandler.http_error_302(
            self, req, fp, code, msg, headers)

    http_error_301 = http_error_303 = http_error_307 = http_error_302


def open_url(url):
    # A handler of our own rather than a globally installed opener: the host
    # runs other scripts in the same engine.
    opener = urllib2.build_opener(ServiceRedirectHandler)
    return opener.open(url, timeout=REQUEST_TIMEOUT)


def read_city_table(url, body):
    """Builds the city table (name -> code, both text) from the city list's
    body as the engine delivers it; a later pair with the same name
    replaces an earlier one. ValueError when the list cannot be used."""
    def refuse(why):
        raise ValueError(u"The city list from %s cannot be used: %s"
                         % (shown_text(url), why))
    try:
        answer = json.loads(utf8_text(body))
    except UnicodeError:
        refuse(u"it is not UTF-8 text")
    except ValueError as error:
        refuse(u"it is not JSON (%s)" % shown_text(u"%s" % (error,)))
    if not isinstance(answer, dict):
        refuse(u"it is not a JSON object")
    if "ids" not in answer:
        refuse(u"it has no \"ids\"")
    pairs = answer["ids"]
    if not isinstance(pairs, list):
        refuse(u"\"ids\" is not a list")
    # This loop runs once per city (100,000 and more), so the built-ins are
    # local names. The parser was given text, so strings come out as text.
    cities = {}
    strings, is_a = basestring, isinstance
    for index, pair in enumerate(pairs):
        if is_a(pair, list) and len(pair) == 2:
            code, name = pair
            if is_a(code, strings) and is_a(name, strings):
                cities[name] = code
                continue
        refuse(u"item %d of \"ids\" is not a pair of two strings: %s"
               % (index, shortened(shown_json(pair))))
    return cities


def sorted_city_names(cities):
    """The names of the city table in the order the dialog offers them:
    case-insensitively, and names equal but for case in their own order, so
    that the order never depends on the order the list came in."""
    # Two stable passes give the order of the key (name.lower(), name)
    # without building a tuple per name; the second pass finds the list
    # almost sorted already.
    names = list(cities)
    names.sort()
    names.sort(key=unicode.lower)
    return names


def fetch_city_table():
    url = base_address() + "cities"
    response = open_url(url)
    try:
        body = response.read()
    finally:
        response.close()
    return read_city_table(url, body)


def content_length(response, url):
    """The body's length as the answer announces it, or None when it does
    not. ValueError when Content-Length is there but is not one
    non-negative decimal number (repeated equal values count as one)."""
    # Repeated headers arrive joined by ", ".
    value = response.info().getheader("Content-Length")
    if value is None:
        return None
    parts = [part.strip() for part in value.split(",")]
    decimal = all(part and not part.strip(DECIMAL_DIGITS) for part in parts)
    lengths = set(int(part) for part in parts) if decimal else set()
    if len(lengths) != 1:
        raise ValueError(u"The weather file from %s was not saved: its "
                         u"Content-Length \"%s\" is not one length in bytes"
                         % (shown_text(url), shown_text(value)))
    return lengths.pop()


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


def replace_file(source, target):
    """Moves source over target. Where a rename does not overwrite (Windows,
    and the host's engine everywhere), the earlier target is moved aside
    first and put back if the move fails."""
    try:
        os.rename(source, target)
        return
    except OSError:
        if not os.path.isfile(target):
            raise
    backup = temporary_name(target, "old")
    os.rename(target, backup)
    try:
        os.rename(source, target)
    except OSError:
        os.rename(backup, target)
        raise
    remove_quietly(backup)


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
                                                 expected, full_path))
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
                      % (folder, obstacle, what))


class Nimbrel4Rhino(forms.Dialog):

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

        # 9. OK
        self.ok_button = forms.Button()
        self.ok_button.Text = "OK"
        self.ok_button.Click += self.OnOKButtonClick

        # 10. layout
        layout = forms.DynamicLayout()
        layout.AddRow(self.city_label, self.city_dropdown)
        layout.AddRow(self.weather_label, self.weather_dropdown)
        layout.AddRow(self.start_label, self.start_dropdown)
        layout.AddRow(self.end_label, self.end_dropdown)
        layout.AddRow(self.type_label, self.type_dropdown)
        layout.AddRow(self.path_label, self.path_box)
        layout.AddRow(None, self.ok_button)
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
        return [self.cities[self.city_dropdown.SelectedValue],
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
        code = self.cities[self.city_dropdown.SelectedValue]
        problem = city_code_problem(code)
        if problem is not None:
            print(u"Nothing was downloaded: the code \"%s\" that the service "
                  u"gives for %s cannot be used, as %s."
                  % (shown_text(code), self.city_dropdown.SelectedValue,
                     problem))
            return False
        typed_folder = self.path_box.Text
        if typed_folder and not os.path.isabs(typed_folder):
            print(u"Nothing was downloaded: the download path \"%s\" is not "
                  u"an absolute path; type the whole path of a folder, or "
                  u"leave it empty for the usual one."
                  % shown_text(typed_folder))
            return False

        url = self.construct_request_url()

        if typed_folder:
            self.download_dir = typed_folder
        else:
            self.download_dir = os.path.join(
                path_text(os.path.expanduser("~")), u"Downloads", u"nimbrel",
                self.type_dropdown.SelectedValue)
            make_folder(self.download_dir)

        # The file is named like the address's last five segments: city
        # code, kind, start year and end year joined by "-", and the file
        # type as the extension (the code as text, not percent-encoded).
        file_name = u"%s-%s-%s-%s.%s" % tuple(self.request_segments())
        full_path = os.path.join(self.download_dir, file_name)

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
        print(u"Full Path: %s" % full_path)
        return True


def RunCommand(is_interactive):
    dialog = Nimbrel4Rhino()
    dialog.ShowModal(Rhino.UI.RhinoEtoApp.MainWindow)


if __name__ == "__main__":
    RunCommand(True)
