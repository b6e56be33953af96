"""The demo's room for the command road: the installed script runs in the
stand-in host (jython, standin/host.py --demo) against the stand-in weather
service, with HOME in the sandbox; the saved file must be where the command
says and hold exactly what the service served."""

import os
import shutil
import urllib.parse

import facts
import launcher
import weather_files
from demo_session import STANDIN, StepFailed, tail

COMMAND_SECONDS = 300
# How host.py --show-progress begins its lines about the status bar.
PROGRESS = "progress"
# The EPW header's eight lines and the first two hours.
FIRST_LINES = 10
FIRST_LINES_BYTES = 4096


def command_road(session, plugin_folder, road_title):
    """Runs the usual road with the command installed in `plugin_folder`
    (by the `road_title` road's setup); returns a one-line summary."""
    say = session.say
    try:
        jython = launcher.find_engine()
    except launcher.StandinError as e:
        raise StepFailed(str(e))
    if shutil.which("openssl") is None:
        raise StepFailed("openssl not found (install: openssl)")
    script = os.path.join(plugin_folder, facts.DEV, facts.SCRIPT_NAME)

    try:
        certs = launcher.make_certs(session.in_sandbox("certs"))
        service = launcher.WeatherService(certs, parent=session.sandbox)
        session.on_cleanup(service.stop)
        service.start()
    except launcher.StandinError as e:
        why, _, details = str(e).partition("\n")
        raise StepFailed(why, details)
    home = session.in_sandbox("home")
    os.mkdir(home)
    say("plug-in folder: the %s road's" % road_title)
    say("  %s" % plugin_folder)
    say("stand-in weather service: https://%s/server/ (certificate from a CA "
        "made for this run)" % service.host)
    say("HOME=%s" % home)
    say("scripted user: %s" % facts.USUAL_ROAD_TEXT)

    env = launcher.engine_env(service.ca, home=home,
                              tmpdir=session.in_sandbox("tmp"))
    command = [jython, "-B", os.path.join(STANDIN, "host.py"), script,
               "--service-host", service.host, "--ca", service.ca, "--demo",
               "--show-progress"]
    say("jython -B standin/host.py .../%s/%s --service-host %s --ca "
        ".../ca.pem --demo --show-progress"
        % (facts.DEV, facts.SCRIPT_NAME, service.host))
    out_log = session.in_sandbox("logs", "command.out")
    err_log = session.in_sandbox("logs", "command.err")
    status = session.run(command, out_log, COMMAND_SECONDS, env=env,
                         cwd=home, err_log=err_log, what="the command")
    with open(out_log, "rb") as f:
        lines = f.read().decode("utf-8", "replace").splitlines()
    # host.py prints the progress meter's course after the command's lines
    progress = [line for line in lines if line.startswith(PROGRESS)]
    printed = [line for line in lines if not line.startswith(PROGRESS)]
    say("the command printed:")
    for line in printed:
        say("  %s" % line)
    say("the host's status bar showed:")
    for line in progress or ["progress: none shown"]:
        say("  %s" % line)
    if status != 0:
        raise StepFailed("the command ended with an error (host status %d)"
                         % status, tail(err_log))

    requests = service.requests()
    say("the service received: %s" % ", ".join(requests))
    match = (facts.USUAL_REQUEST.match(requests[1]) if len(requests) == 2
             and requests[0] == "/server/cities" else None)
    if match is None:
        raise StepFailed("expected the city list, then one tmy/1979/2023/"
                         "epw file to be requested; the service received %s"
                         % requests)
    code = urllib.parse.unquote(match.group(1))
    name = facts.saved_name(code)
    folder = facts.default_folder(home)
    expected = os.path.join(folder, name)
    if facts.FULL_PATH % expected not in printed:
        raise StepFailed("the command did not print \"%s\""
                         % (facts.FULL_PATH % expected))
    if not os.path.isfile(expected):
        raise StepFailed("no file at %s" % expected)
    left = sorted(set(os.listdir(folder)) - {name})
    if left:
        raise StepFailed("%s holds more than the saved file: %s"
                         % (folder, left))
    with open(expected, "rb") as f:
        saved = f.read()
    served = service.file_body(requests[1])
    if saved != served:
        raise StepFailed("%s (%d bytes) differs from what the service "
                         "served (%d bytes)" % (expected, len(saved),
                                                len(served)))
    service.stop()

    say("saved: %s" % expected)
    say("  %d bytes, byte for byte what the service served" % len(saved))
    show_start(session, saved)
    return "%s, %d bytes, as served" % (
        os.path.relpath(expected, session.sandbox), len(saved))


def show_start(session, data):
    """The saved file's first lines, and what a person checks first in a
    weather file: where it is for, its hourly rows and its temperatures."""
    try:
        facts_read = weather_files.read_facts(data, "epw")
    except ValueError as e:
        raise StepFailed("the saved file is not an EPW weather file: %s" % e)
    session.say("  first lines:")
    for line in data[:FIRST_LINES_BYTES].decode("utf-8", "replace") \
            .splitlines()[:FIRST_LINES]:
        session.say("    %s" % line)
    session.say("  read from it:")
    for line in facts_read.lines():
        session.say("    %s" % line)
