"""The demo's room for the two installer roads: setup.exe under a throwaway
wine prefix, and the native setup as on macOS (standin/run_as_darwin.sh);
each must create one plug-in folder under the highest version, which is
checked and shown."""

import json
import os
import shutil
import subprocess

import facts
from demo_session import ROOT, STANDIN, StepFailed, StepSkipped, show_path, \
    tail

LOGIN = "alice"
VERSIONS = ("7.0", "8.0")
COMMAND_SOURCE = os.path.join(ROOT, "plugin", facts.SCRIPT_NAME)
SCRIPT_NAME = facts.SCRIPT_NAME
TABLES = facts.TABLE_NAMES

WINEBOOT_SECONDS = 300
SETUP_SECONDS = 120


class Installation(object):
    """What a road's setup left: its plug-in folder, the tables' bytes by
    name, and a one-line summary."""

    def __init__(self, folder, tables, summary):
        self.folder = folder
        self.tables = tables
        self.summary = summary


def inspect_plugin(session, setup, version_dir, plugins_parts, crlf, sep):
    """Checks the plug-in folder that `setup` created under `version_dir`
    and shows it."""
    other = os.path.join(os.path.dirname(version_dir), VERSIONS[0])
    if os.listdir(other):
        raise StepFailed("setup wrote into %s, which is not the highest "
                         "version" % VERSIONS[0])
    plugins = os.path.join(version_dir, *plugins_parts)
    if not os.path.isdir(plugins):
        raise StepFailed("no plug-ins folder %s" % plugins)
    # The host loads script plug-ins only from the innermost folder: nothing
    # may stand beside it on the way there.
    for depth in range(1, len(plugins_parts)):
        outer = os.path.join(version_dir, *plugins_parts[:depth])
        if os.listdir(outer) != [plugins_parts[depth]]:
            raise StepFailed("%s holds %s, expected only %s"
                             % (outer, sorted(os.listdir(outer)),
                                plugins_parts[depth]))
    entries = sorted(os.listdir(plugins))
    if len(entries) != 1 or not facts.PLUGIN_FOLDER.match(entries[0]):
        raise StepFailed("expected one folder \"%s\" in %s, found %s"
                         % (facts.plugin_folder_name("<id>"), plugins,
                            entries or "nothing"))
    name = entries[0]
    identifier = facts.PLUGIN_FOLDER.match(name).group(1)
    folder = os.path.join(plugins, name)

    found = []
    for here, dirs, files in os.walk(folder):
        rel = os.path.relpath(here, folder)
        prefix = "" if rel == "." else rel.replace(os.sep, "/") + "/"
        found += [prefix + d + "/" for d in dirs]
        found += [prefix + f for f in files]
    if sorted(found) != facts.PLUGIN_TREE:
        raise StepFailed("the plug-in folder holds %s, expected %s"
                         % (sorted(found), facts.PLUGIN_TREE))

    dev = os.path.join(folder, facts.DEV)
    with open(os.path.join(dev, SCRIPT_NAME), "rb") as f:
        script = f.read()
    with open(COMMAND_SOURCE, "rb") as f:
        source = f.read()
    if crlf:
        bare = script.replace(b"\r\n", b"")
        if b"\n" in bare or b"\r" in bare:
            raise StepFailed("%s has line ends other than CR LF"
                             % SCRIPT_NAME)
        plain = script.replace(b"\r\n", b"\n")
        ends = "CR LF"
    else:
        if b"\r" in script:
            raise StepFailed("%s holds carriage returns" % SCRIPT_NAME)
        plain = script
        ends = "LF"
    if plain != source:
        stale = os.path.getmtime(COMMAND_SOURCE) > os.path.getmtime(setup)
        raise StepFailed("%s differs from plugin/%s (beyond its line ends)%s"
                         % (SCRIPT_NAME, SCRIPT_NAME,
                            "; %s is older than plugin/%s: build it again"
                            % (show_path(setup), SCRIPT_NAME)
                            if stale else ""))

    tables = {}
    for table in TABLES:
        with open(os.path.join(dev, facts.INPUTS, table), "rb") as f:
            data = f.read()
        try:
            json.loads(data.decode("utf-8"))
        except ValueError as e:
            raise StepFailed("%s is not JSON: %s" % (table, e))
        if b"\n" in data or b"\r" in data:
            raise StepFailed("%s holds a line end" % table)
        tables[table] = data

    say = session.say
    lines = script.count(b"\n")
    say("created under %s:" % sep.join([VERSIONS[1]] + plugins_parts))
    say("  %s%s" % (name, sep))
    say("    dev%s" % sep)
    say("      %-22s %d bytes, %d lines, %s line ends, the same text as "
        "plugin/%s" % (SCRIPT_NAME, len(script), lines, ends, SCRIPT_NAME))
    say("      inputs%s" % sep)
    for table in TABLES:
        say("        %-20s %s" % (table, tables[table].decode("utf-8")))
    say("identifier: %s (random, version 4)" % identifier)
    say("%s: untouched" % VERSIONS[0])
    return Installation(folder, tables, "%s under %s, script %s" % (
        name, sep.join([VERSIONS[1]] + plugins_parts), ends))


def check_silent_success(session, name, status, log):
    """setup must exit 0 and print nothing; otherwise the step fails with
    what it said."""
    with open(log, "rb") as f:
        said = f.read().decode("utf-8", "replace").strip()
    if status != 0:
        raise StepFailed("%s exited with status %d%s"
                         % (name, status, ": " + said if said else ""))
    if said:
        raise StepFailed("%s succeeded but printed: %s" % (name, said))
    session.say("%s exited 0 and printed nothing" % name)


class Wine(object):
    """A throwaway wine prefix in the sandbox; stop() ends its server and
    its processes (only this prefix's: the server is found through
    WINEPREFIX and TMPDIR)."""

    def __init__(self, session):
        self.env = dict(os.environ, WINEPREFIX=session.in_sandbox("wine"),
                        WINEDEBUG="-all", HOME=session.in_sandbox("winehome"),
                        TMPDIR=session.in_sandbox("tmp"))
        self.running = False
        session.on_cleanup(self.stop)

    def stop(self):
        running, self.running = self.running, False
        if not running or shutil.which("wineserver") is None:
            return
        for option in ("-k", "-w"):
            subprocess.run(["wineserver", option], env=self.env,
                           stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60,
                           check=False)


def windows_road(session, wine, setup):
    if not os.path.isfile(setup):
        raise StepFailed("no setup.exe at %s (build it: cmake -B "
                         "build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/"
                         "toolchain-mingw-x86_64.cmake && cmake --build "
                         "build/windows --target setup)" % setup)
    for tool in ("wine", "wineboot", "wineserver"):
        if shutil.which(tool) is None:
            raise StepFailed("%s not found (install: wine wine64, or run "
                             "bash tools/deps.sh)" % tool)
    env = wine.env
    prefix = env["WINEPREFIX"]
    os.mkdir(env["HOME"])
    log = session.in_sandbox("logs", "wine.log")

    session.say("new wine prefix %s (HOME %s, WINEDEBUG=-all)"
                % (prefix, env["HOME"]))
    wine.running = True
    status = session.run(["wineboot", "-i"], log, WINEBOOT_SECONDS, env=env,
                         cwd=session.sandbox)
    users = os.path.join(prefix, "drive_c", "users")
    if status != 0 or not os.path.isdir(users):
        raise StepFailed("wineboot could not make the prefix %s "
                         "(status %d)" % (prefix, status), tail(log))

    host_folder = facts.HOST_FOLDER["windows"]
    host = os.path.join(users, LOGIN, *host_folder)
    for version in VERSIONS:
        os.makedirs(os.path.join(host, version))
    windows_host = "\\".join(["C:", "Users", LOGIN] + host_folder)
    session.say("host data folder %s holds %s" % (windows_host,
                                                  " and ".join(VERSIONS)))
    session.say("  (%s)" % host)

    # The login lookup reads LOGNAME first: alice, whoever runs the demo.
    env = dict(env, LOGNAME=LOGIN)
    session.say("LOGNAME=%s wine %s" % (LOGIN, show_path(setup)))
    setup_log = session.in_sandbox("logs", "setup-windows.log")
    status = session.run(["wine", setup], setup_log, SETUP_SECONDS, env=env,
                         cwd=session.sandbox)
    check_silent_success(session, "setup.exe", status, setup_log)
    return inspect_plugin(session, setup, os.path.join(host, VERSIONS[1]),
                          facts.PLUGINS_FOLDER["windows"], crlf=True,
                          sep="\\")


def macos_road(session, setup, shim):
    if os.geteuid() != 0:
        raise StepSkipped("the Darwin stand-in needs root (a private "
                          "mount namespace and chroot); run the demo as "
                          "root to see this road")
    if shutil.which("unshare") is None:
        raise StepSkipped("the Darwin stand-in needs unshare (install: "
                          "util-linux)")
    if not os.path.isfile(shim):
        raise StepSkipped("the Darwin stand-in (uname shim) was not built:"
                          " no %s" % shim)
    if not os.path.isfile(setup):
        raise StepFailed("no native setup at %s" % setup)

    host_folder = facts.HOST_FOLDER["macos"]
    users = session.in_sandbox("Users")
    host = os.path.join(users, LOGIN, *host_folder)
    for version in VERSIONS:
        os.makedirs(os.path.join(host, version))
    session.say("private /Users at %s" % users)
    session.say("host data folder /%s holds %s"
                % ("/".join(["Users", LOGIN] + host_folder),
                   " and ".join(VERSIONS)))
    session.say("standin/run_as_darwin.sh %s %s %s"
                % (LOGIN, users, show_path(setup)))
    env = dict(os.environ, DARWIN_UNAME_SHIM=shim,
               TMPDIR=session.in_sandbox("tmp"))
    log = session.in_sandbox("logs", "setup-macos.log")
    status = session.run(["bash", os.path.join(STANDIN, "run_as_darwin.sh"),
                          LOGIN, users, setup], log, SETUP_SECONDS, env=env,
                         cwd=session.sandbox)
    check_silent_success(session, "setup (as Darwin)", status, log)
    return inspect_plugin(session, setup, os.path.join(host, VERSIONS[1]),
                          facts.PLUGINS_FOLDER["macos"], crlf=False, sep="/")
