"""What the command and the installer promise, written once for everything
that drives or checks them: the tests, the stand-in host's command line, the
demo and the benchmarks. The product itself (plugin/, bin/) keeps its own
text; these are the values a tool expects to meet there.

In the Python 2/3 subset: the engine (Jython) and python3 both import it.
"""

import json
import os
import re

# -- the dialog ----------------------------------------------------------------

TITLE = u"Configure your file for download"
CITY = u"Select a city:"
KIND = u"Select a weather file"
START = u"Select Start Year:"
END = u"Select End Year:"
TYPE = u"Select file type:"
PATH = u"Download Path (Absolute Path):"
OK = u"OK"
CANCEL = u"Cancel"
# The label of each row, in order; the OK button's row has none.
LABELS = [CITY, KIND, START, END, TYPE, PATH, None]

# What the command prints.
FULL_PATH = u"Full Path: %s"
UNAVAILABLE = (u"The file requested is currently unavailable for download, "
               u"HTTP Error: %s")

# -- the installed layout ------------------------------------------------------

SCRIPT_NAME = "Nimbrel4Rhino_cmd.py"
DEV = "dev"
INPUTS = "inputs"
# The input tables exactly as the installer writes them: one line each, no
# line feed at the end.
INSTALLED_TABLES = [
    ("weather_files.json", '{"TMY": "tmy", "AMY": "amy", "FTMY": "ftmy"}'),
    ("filetype_map.json", '{"EPW": "epw", "CSV": "csv", "JSON": "json"}'),
    ("year_ranges.json",
     '{"TMY": [1979, 2023], "AMY": [1979, 2023], "FTMY": [2050, 2070]}'),
]
TABLE_NAMES = sorted(name for name, _ in INSTALLED_TABLES)
# Every entry of a plug-in folder, folders ending in "/", sorted.
PLUGIN_TREE = sorted(
    [DEV + "/", DEV + "/" + SCRIPT_NAME, DEV + "/" + INPUTS + "/"]
    + [DEV + "/" + INPUTS + "/" + name for name in TABLE_NAMES])
# A plug-in folder's name; the group is its identifier, a version-4 UUID.
PLUGIN_FOLDER = re.compile(
    r"Nimbrel4Rhino \(([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}"
    r"-[0-9a-f]{12})\)\Z")


def plugin_folder_name(identifier):
    return "Nimbrel4Rhino (%s)" % identifier


# Below the login's home folder, and below the chosen version folder.
HOST_FOLDER = {
    "windows": ["AppData", "Roaming", "McNeel", "Rhinoceros"],
    "macos": ["Library", "Application Support", "McNeel", "Rhinoceros"],
}
# The host loads script plug-ins from "Plug-ins/PythonPlugIns" on both systems
# (a folder directly in "Plug-ins" is never loaded as one).
PLUGINS_FOLDER = {
    "windows": ["Plug-ins", "PythonPlugIns"],
    "macos": ["Plug-ins", "PythonPlugIns"],
}


def _table(name):
    return json.loads(dict(INSTALLED_TABLES)[name])


# -- the usual road: the first city, TMY, 1979 to 2023, EPW, the default folder

USUAL_KIND = u"TMY"
USUAL_START = 1979
USUAL_END = 2023
USUAL_TYPE = u"EPW"
USUAL_ROAD_TEXT = (u'the first city, "%s", %d, %d, "%s", an empty path, OK'
                   % (USUAL_KIND, USUAL_START, USUAL_END, USUAL_TYPE))


def usual_road(path=u""):
    """The usual road as a scripted user's actions, (action, label, text)
    each: "pick-index", "pick", "type" or "press" (label None)."""
    return [
        ("pick-index", CITY, u"0"),
        ("pick", KIND, USUAL_KIND),
        ("pick", START, u"%d" % USUAL_START),
        ("pick", END, u"%d" % USUAL_END),
        ("pick", TYPE, USUAL_TYPE),
        ("type", PATH, path),
        ("press", None, OK),
    ]


def file_request(code, kind=USUAL_KIND, start=USUAL_START, end=USUAL_END,
                 file_type=USUAL_TYPE):
    """The request path of a weather file for these choices (display names,
    as the dialog offers them)."""
    return u"/server/%s/%s/%d/%d/%s" % (
        code, _table("weather_files.json")[kind], start, end,
        _table("filetype_map.json")[file_type])


def saved_name(code, kind=USUAL_KIND, start=USUAL_START, end=USUAL_END,
               file_type=USUAL_TYPE):
    """The name the command saves that file under."""
    segments = file_request(code, kind, start, end, file_type).split(u"/")
    return u"%s.%s" % (u"-".join(segments[-5:-1]), segments[-1])


# The usual road's request; the group is the city code as sent.
USUAL_REQUEST = re.compile(re.escape(file_request(u"CODE")).replace(
    u"CODE", u"([^/]+)") + u"\\Z")


def default_folder(home, type_name=USUAL_TYPE):
    """Where a file goes when the path box is left empty."""
    return os.path.join(home, u"Downloads", u"nimbrel", type_name)
