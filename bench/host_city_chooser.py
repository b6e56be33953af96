"""The city chooser on the host's engine, with the stand-in toolkit and
with the real one, run by hand:

  NIMBREL_ENGINE=/path/to/ipy [NIMBREL_ETO=/path/to/eto] \
      python3 bench/host_city_chooser.py [ROWS]

NIMBREL_ENGINE names IronPython (the script skips on any other engine);
NIMBREL_ETO, when given, is a folder holding the toolkit's Eto.dll and
Eto.Gtk3.dll (Eto.Forms 2.5.11 and its GTK 3 backend), run under Xvfb
(`xvfb-run -a`) unless DISPLAY is set; without it the rows that need the
real toolkit are skipped. ROWS is a comma-separated choice of a, b, c
(default: all). CHOOSER_CITIES (100,000) and CHOOSER_LIMIT (the
command's CITY_CHOICE_LIMIT) change the list and the limit of rows b and
c; CHOOSER_ROUNDS_A, _B, _C the rounds. The stand-in service and host
(standin/), the command script from plugin/ in a plug-in folder laid out
as installed:

a. (real toolkit) one DropDown of N items in a dialog, N = 250, 500,
   1000, a fresh engine process per sample after a warm-up dialog: the
   first show (ShowModal to the first turn of the toolkit's loop after
   the dialog's Shown) and the replacement of its items by N others
   while it is shown (to the next turn), interleaved rounds; goal: the
   first show at CITY_CHOICE_LIMIT items within 0.25 s;
b. the command with 100,000 cities (the command's RunCommand, its dialog
   closed once shown), each toolkit in one engine process, interleaved
   rounds: from the city list's arrival on the interface thread (the
   city table handed over) to the dialog on screen (stand-in: the
   presenter called; real: the first turn of the toolkit's loop after
   Shown), goal 1 s; and the longest gap between turns of the host's
   loop (RhinoApp.Wait()) from that arrival to the dialog, goal 100 ms;
c. in that dialog, one character typed into the empty search box (set
   as the box's Text, which raises TextChanged as typing does): "c"
   (every name holds it), "7" (some do), "q" (none), each from an empty
   box, and one more character after "7"; the time until the drop-down
   and its hint are updated (real: the next turn of the toolkit's loop),
   goal 100 ms.

The real toolkit's host is played by this script: RhinoApp.Wait() lets
GTK handle its pending events, the main window is a shown Form, the
status bar does nothing. Prints one table; figures go to
bench/README.md. Always exits 0."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "standin"))
sys.path.insert(0, HERE)

import launcher  # noqa: E402
from host_request_stages import lay_out_plugin  # noqa: E402

ALL_ROWS = "abc"
CITIES = int(os.environ.get("CHOOSER_CITIES", "100000"))
SIZES = [250, 500, 1000]

# The host and toolkit as the real toolkit's runs see them: a Rhino
# namespace of this script's own (the stand-in's would hand dialogs to its
# presenter), the toolkit from NIMBREL_ETO.
SHIM_RHINO = r'''
import time
import Gtk
WAIT_TIMES = []
class Event(object):
    def __init__(self):
        self.handlers = []
    def __iadd__(self, handler):
        self.handlers.append(handler)
        return self
    def __isub__(self, handler):
        if handler in self.handlers:
            self.handlers.remove(handler)
        return self
class _RhinoApp(object):
    EscapeKeyPressed = Event()
    @staticmethod
    def Wait():
        WAIT_TIMES.append(time.time())
        while Gtk.Application.EventsPending():
            Gtk.Application.RunIteration(False)
RhinoApp = _RhinoApp()
import UI
'''
SHIM_RHINO_UI = r'''
class _StatusBar(object):
    @staticmethod
    def ShowProgressMeter(lower, upper, label, embed, percent):
        return 1
    @staticmethod
    def UpdateProgressMeter(position, absolute):
        return 0
    @staticmethod
    def HideProgressMeter():
        pass
StatusBar = _StatusBar()
class _RhinoEtoApp(object):
    MainWindow = None
RhinoEtoApp = _RhinoEtoApp()
'''

ENGINE = r'''
import gc, imp, json, os, sys, time
config = json.load(open(sys.argv[1]))
REAL = config["toolkit"] == "real"
results = {}


def save():
    with open(config["out"], "w") as f:
        json.dump(results, f)


def log(text):
    sys.stderr.write("engine: %s\n" % text)
    sys.stderr.flush()


if REAL:
    import clr
    eto = config["eto"]
    sys.path.append(eto)
    clr.AddReferenceToFileAndPath(os.path.join(eto, "Eto.dll"))
    clr.AddReferenceToFileAndPath(os.path.join(eto, "Eto.Gtk3.dll"))
    clr.AddReference("gtk-sharp")
    import Eto
    import Eto.Forms as forms
    import Eto.Drawing as drawing
    import Rhino, Rhino.UI
    app = forms.Application(Eto.Platforms.Gtk3)
    owner = forms.Form()
    owner.Title = "host"
    owner.ClientSize = drawing.Size(300, 200)
    owner.Show()
    Rhino.UI.RhinoEtoApp.MainWindow = owner
    wait_times = Rhino.WAIT_TIMES
else:
    import host
    import Rhino, Rhino.UI
    wait_times = Rhino.MESSAGE_LOOP.wait_times


def later(action):
    """`action` at the toolkit's next turn of its loop."""
    forms.Application.Instance.AsyncInvoke(action)


# -- a: one drop-down of N items (real toolkit, a fresh engine each)

def dropdown_sample(n):
    def one(count):
        dialog = forms.Dialog()
        dialog.Title = "%d items" % count
        dropdown = forms.DropDown()
        dropdown.Width = 360
        dropdown.DataStore = [u"North Town %05d" % i for i in range(count)]
        dialog.Content = dropdown
        marks = {}

        def replaced():
            marks["replaced"] = time.time()
            dialog.Close()

        def idle():
            marks["idle"] = time.time()
            marks["replace"] = time.time()
            dropdown.DataStore = [u"South Town %05d" % i
                                  for i in range(count)]
            later(replaced)

        def shown(sender, e):
            later(idle)
        dialog.Shown += shown
        gc.collect()
        start = time.time()
        dialog.ShowModal(owner)
        return {"show": marks["idle"] - start,
                "replace": marks["replaced"] - marks["replace"]}
    one(10)
    results["a"] = one(n)
    save()


# -- b, c: the command with 100,000 cities

def load():
    if REAL:
        module = imp.load_source("nimbrel_cmd_%d" % len(wait_times),
                                 config["script"])
    else:
        module = host.load_command(config["script"])
    module.SERVICE_HOST = str(config["service_host"])
    module.REQUEST_TIMEOUT = 120
    if config["limit"]:
        module.CITY_CHOICE_LIMIT = config["limit"]
    return module


def command_run(rounds_c):
    module = load()
    marks = {"typed": []}
    fetch = module.fetch_city_table

    def fetch_marked():
        got = fetch()
        marks["arrival"] = time.time()
        return got
    module.fetch_city_table = fetch_marked
    del wait_times[:]
    gc.collect()
    marks["start"] = time.time()
    if REAL:
        dialog = module.Nimbrel4Rhino()
        searches = [u"c", u"7", u"q", u"78"] * rounds_c

        def typed(text, begun):
            def done():
                marks["typed"].append(
                    (text, time.time() - begun,
                     len(list(dialog.city_dropdown.DataStore or [])),
                     u"%s" % dialog.city_hint.Text))
                next_search()
            return done

        def type_next():
            text = searches.pop(0)
            begun = time.time()
            dialog.city_search.Text = text
            later(typed(text, begun))

        def next_search():
            if not searches:
                dialog.Close()
                return
            if len(searches[0]) == 1 and dialog.city_search.Text:
                # an empty box first, settled before the character
                dialog.city_search.Text = u""
                later(type_next)
            else:
                type_next()

        def idle():
            marks["shown"] = time.time()
            if dialog.city_search is None:
                del searches[:]
            next_search()

        def shown(sender, e):
            marks["shown event"] = time.time()
            later(idle)
        dialog.Shown += shown
        dialog.ShowModal(owner)
    else:
        import Eto.Forms as standin_forms

        def user(screen):
            marks["shown"] = time.time()
            box = screen.dialog.city_search
            dropdown = screen.dialog.city_dropdown
            for _ in range(rounds_c if box is not None else 0):
                for text in (u"c", u"7", u"q", u"78"):
                    if len(text) == 1 and box.Text:
                        box.Text = u""
                    begun = time.time()
                    box.Text = text
                    marks["typed"].append(
                        (text, time.time() - begun,
                         len(dropdown.DataStore or []),
                         screen.dialog.city_hint.Text))
            screen.press(u"Cancel")
        with host.presented_to(user):
            module.RunCommand(True)
    moments = [marks["arrival"]] + [t for t in wait_times
                                    if marks["arrival"] < t < marks["shown"]] \
        + [marks["shown"]]
    gaps = [b - a for a, b in zip(moments, moments[1:])]
    return {"to_dialog": marks["shown"] - marks["arrival"],
            "largest_gap": max(gaps), "turns": len(moments) - 2,
            "gaps": gaps,
            "start_to_arrival": marks["arrival"] - marks["start"],
            "typed": marks["typed"], "limit": module.CITY_CHOICE_LIMIT}


def command_rows():
    results["b"] = []
    for round_ in range(config["rounds_b"]):
        got = command_run(config["rounds_c"])
        log("b %r" % ({k: v for k, v in got.items() if k != "typed"},))
        results["b"].append(got)
        save()


if config["rows"] == "a":
    dropdown_sample(config["size"])
else:
    command_rows()
save()
'''


def engine_command(engine, script, config_path, real):
    command = [engine, "-B", script, config_path]
    if real and not os.environ.get("DISPLAY"):
        command = ["xvfb-run", "-a"] + command
    return command


def run_engine(engine, env, folder, config, real):
    out = os.path.join(folder, "results.json")
    if os.path.exists(out):
        os.remove(out)
    config = dict(config, out=out)
    config_path = os.path.join(folder, "config.json")
    with open(config_path, "w") as f:
        json.dump(config, f)
    script = os.path.join(folder, "chooser_engine.py")
    with open(script, "w") as f:
        f.write(ENGINE)
    subprocess.call(engine_command(engine, script, config_path, real),
                    env=env, cwd=folder, stdout=sys.stderr,
                    stdin=subprocess.DEVNULL)
    if not os.path.exists(out):
        return {}
    with open(out) as f:
        return json.load(f)


def real_env(env, folder):
    """The engine's environment for the real toolkit: this script's Rhino
    namespace on the path, not the stand-in's folder."""
    shim = os.path.join(folder, "shim")
    os.makedirs(os.path.join(shim, "Rhino"), exist_ok=True)
    with open(os.path.join(shim, "Rhino", "__init__.py"), "w") as f:
        f.write(SHIM_RHINO)
    with open(os.path.join(shim, "Rhino", "UI.py"), "w") as f:
        f.write(SHIM_RHINO_UI)
    env = dict(env)
    env["IRONPYTHONPATH"] = shim
    return env


def command_limit():
    """The command's CITY_CHOICE_LIMIT, as CHOOSER_LIMIT or its source
    sets it."""
    if os.environ.get("CHOOSER_LIMIT"):
        return int(os.environ["CHOOSER_LIMIT"])
    with open(os.path.join(ROOT, "plugin", "Nimbrel4Rhino_cmd.py")) as f:
        found = re.search(r"^CITY_CHOICE_LIMIT = (\d+)$", f.read(), re.M)
    return int(found.group(1)) if found else None


def ms(seconds):
    return "%.0f ms" % (seconds * 1000)


def spread(values):
    values = sorted(values)
    return "%s fastest, %s median, %s slowest of %d" % (
        ms(values[0]), ms(values[len(values) // 2]), ms(values[-1]),
        len(values))


def table(results, limit):
    print("| Figure | Measured | Goal |")
    print("|---|---|---|")
    a = results.get("a")
    if a:
        for n in SIZES:
            samples = a.get(str(n), [])
            if not samples:
                print("| a. %d items | failed | |" % n)
                continue
            goal = "<= 250 ms" + (" (the limit)" if n == limit else "")
            print("| a. one DropDown of %d items, first show | %s | %s |"
                  % (n, spread([s["show"] for s in samples]), goal))
            print("| a. the same, its items replaced while shown | %s | "
                  "reported |" % spread([s["replace"] for s in samples]))
    for toolkit in ("stand-in", "real"):
        runs = results.get("b", {}).get(toolkit)
        if runs is None:
            continue
        if not runs:
            print("| b. %s toolkit | failed | |" % toolkit)
            continue
        print("| b. %s toolkit, %d cities: the list's arrival to the dialog "
              "on screen | %s (first run %s) | <= 1 s |" % (
                  toolkit, CITIES, spread([r["to_dialog"] for r in runs]),
                  ms(runs[0]["to_dialog"])))
        print("| b. %s toolkit: longest gap between the host's turns, "
              "arrival to dialog | %s (first run %s; %d-%d turns) | "
              "<= 100 ms |" % (
                  toolkit, spread([r["largest_gap"] for r in runs]),
                  ms(runs[0]["largest_gap"]),
                  min(r["turns"] for r in runs),
                  max(r["turns"] for r in runs)))
        typed = {}
        for run in runs:
            for text, seconds, shown, hint in run["typed"]:
                typed.setdefault(text, []).append((seconds, shown, hint))
        for text in (u"c", u"7", u"q", u"78"):
            got = typed.get(text)
            if not got:
                continue
            print("| c. %s toolkit: \"%s\" typed%s, drop-down updated | %s "
                  "(%d names shown; hint \"%s\") | <= 100 ms |" % (
                      toolkit, text,
                      " after \"7\"" if len(text) > 1 else " in an empty box",
                      spread([s for s, _, _ in got]), got[0][1], got[0][2]))


def main(argv):
    named = launcher.chosen_engine()
    try:
        engine = launcher.find_engine()
        kind = launcher.engine_kind(engine)
    except launcher.StandinError as e:
        sys.stderr.write("host city chooser: skipped (%s)\n" % e)
        return 0
    if kind != launcher.IRONPYTHON:
        sys.stderr.write("host city chooser: skipped (the host's engine "
                         "only; name it in NIMBREL_ENGINE)\n")
        return 0
    eto = os.environ.get("NIMBREL_ETO")
    rows = [r for r in (argv[0] if argv else ALL_ROWS) if r in ALL_ROWS]
    if not eto:
        sys.stderr.write("host city chooser: the real toolkit's rows "
                         "skipped (name its folder in NIMBREL_ETO)\n")
        if "a" in rows:
            rows.remove("a")
    folder = tempfile.mkdtemp(prefix="host-chooser.")
    service = None
    results = {}
    try:
        certs = launcher.make_certs(os.path.join(folder, "certs"))
        service = launcher.WeatherService(certs, parent=folder).start()
        service.set_cities([[u"c%d" % i, u"City %06d" % ((i * 7919) % CITIES)]
                            for i in range(CITIES)])
        home = os.path.join(folder, "home")
        os.mkdir(home)
        env = launcher.engine_env(service.ca, home=home, engine=engine)
        script = lay_out_plugin(folder)
        config = {"script": script, "eto": eto,
                  "service_host": "localhost:%d" % service.port,
                  "limit": int(os.environ.get("CHOOSER_LIMIT", "0")),
                  "rounds_b": int(os.environ.get("CHOOSER_ROUNDS_B", "3")),
                  "rounds_c": int(os.environ.get("CHOOSER_ROUNDS_C", "3"))}
        load = os.getloadavg()
        started = time.time()
        if "a" in rows:
            results["a"] = {}
            for round_ in range(int(os.environ.get("CHOOSER_ROUNDS_A", "5"))):
                for n in (SIZES if round_ % 2 == 0 else SIZES[::-1]):
                    got = run_engine(engine, real_env(env, folder), folder,
                                     dict(config, rows="a", size=n,
                                          toolkit="real"), True)
                    if "a" in got:
                        results["a"].setdefault(str(n), []).append(got["a"])
        if "b" in rows or "c" in rows:
            results["b"] = {}
            toolkits = ["stand-in"] + (["real"] if eto else [])
            for toolkit in toolkits:
                real = toolkit == "real"
                got = run_engine(engine, real_env(env, folder) if real else
                                 env, folder,
                                 dict(config, rows="bc", toolkit=toolkit),
                                 real)
                results["b"][toolkit] = got.get("b", [])
        limit = command_limit()
        print("Engine %s, toolkit %s, %.0f s, load average %.2f before, "
              "%.2f after" % (named, eto or "stand-in only",
                              time.time() - started, load[0],
                              os.getloadavg()[0]))
        print()
        sys.stderr.write("raw: %s\n" % json.dumps(results))
        table(results, limit)
    finally:
        if service is not None:
            service.stop()
        shutil.rmtree(folder, True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
