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
# nothing that only one engine has. Text from the service and the tables is
# unicode; the file stays ASCII.

import collections
import json
import os
import sys
import urllib
import urllib2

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

# Printable ASCII other than the space: kept as they are in a request
# address; every other byte of a segment's UTF-8 form is percent-encoded.
URL_SAFE_CHARACTERS = "".join(chr(c) for c in range(0x21, 0x7f))

# Characters that would let a city code reach another address or another
# folder than the one meant (separators, drive letters, query, fragment,
# percent escapes).
UNSAFE_CODE_CHARACTERS = u"/\\:?#%"


def base_address():
    return "https://" + SERVICE_HOST + "/server/"


def inputs_path(name):
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, INPUTS_FOLDER, name)


def read_table(name):
    """Reads one of the tables in "inputs", keeping its members' order."""
    with open(inputs_path(name), "rb") as table:
        return json.load(table, object_pairs_hook=collections.OrderedDict)


def as_text(value):
    """Unicode form of a string that may come as bytes (UTF-8 or ASCII)."""
    if isinstance(value, unicode):
        return value
    return value.decode(sys.getfilesystemencoding() or "utf-8")


def url_segment(text):
    """One segment of a request address: the text's UTF-8 bytes,
    percent-encoded where they are not printable ASCII."""
    return urllib.quote(as_text(text).encode("utf-8"), URL_SAFE_CHARACTERS)


def is_control_character(c):
    return ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0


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


def shown_code(code):
    """A city code as it can be printed on one line."""
    out = []
    for c in code:
        if is_control_character(c):
            out.append(u"\\x%02x" % ord(c))
        else:
            out.append(c)
    return u"".join(out)


def open_url(url):
    return urllib2.urlopen(url, timeout=REQUEST_TIMEOUT)


def read_city_table(url, answer):
    """Builds the city table (name -> code, both text) from the parsed city
    list; a later pair with the same name replaces an earlier one."""
    def refuse(why):
        raise ValueError(u"The city list from %s cannot be used: %s"
                         % (as_text(url), why))
    if not isinstance(answer, dict):
        refuse(u"it is not a JSON object")
    if "ids" not in answer:
        refuse(u"it has no \"ids\"")
    pairs = answer["ids"]
    if not isinstance(pairs, list):
        refuse(u"\"ids\" is not a list")
    # This loop runs once per city (100,000 and more): the built-ins are
    # local names, and text that the parser already gave as unicode (the
    # usual case) is taken as it is.
    cities = {}
    text, strings, is_a = unicode, basestring, isinstance
    for index, pair in enumerate(pairs):
        if is_a(pair, list) and len(pair) == 2:
            code, name = pair
            if is_a(code, text) and is_a(name, text):
                cities[name] = code
                continue
            if is_a(code, strings) and is_a(name, strings):
                cities[as_text(name)] = as_text(code)
                continue
        refuse(u"item %d of \"ids\" is not a pair of two strings: %s"
               % (index, as_text(json.dumps(pair))))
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
    return read_city_table(url, json.loads(body))


def announced_length(response):
    value = response.info().getheader("Content-Length")
    if value is None:
        return None
    try:
        return int(value.strip())
    except ValueError:
        return None


def temporary_name(full_path):
    folder, name = os.path.split(full_path)
    tag = "".join("%02x" % ord(b) for b in os.urandom(4))
    return os.path.join(folder, u".%s.%s.part" % (name, tag))


def remove_quietly(path):
    try:
        if os.path.exists(path):
            os.remove(path)
    except OSError:
        pass


def replace_file(source, target):
    """Moves source over target. Where a rename does not overwrite (Windows),
    the earlier target is moved aside first and put back if the move fails."""
    try:
        os.rename(source, target)
        return
    except OSError:
        if not os.path.isfile(target):
            raise
    backup = temporary_name(target) + ".old"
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
    expected = announced_length(response)
    partial = temporary_name(full_path)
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
                          u"%s was not saved" % (as_text(url), received,
                                                 expected, full_path))
        replace_file(partial, full_path)
        done = True
    finally:
        if not done:
            remove_quietly(partial)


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
                  % (shown_code(code), self.city_dropdown.SelectedValue,
                     problem))
            return False

        url = self.construct_request_url()

        folder = self.path_box.Text
        if folder:
            self.download_dir = as_text(folder)
        else:
            self.download_dir = os.path.join(
                as_text(os.path.expanduser("~")), u"Downloads", u"nimbrel",
                as_text(self.type_dropdown.SelectedValue))
            if not os.path.exists(self.download_dir):
                os.makedirs(self.download_dir)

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
