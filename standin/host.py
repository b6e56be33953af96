"""Stand-in for the host's command runner.

`load_command(path)` loads a command script the way the host does: as a
module from its file (not as "__main__", so the script's own
`if __name__ == "__main__"` block does not run), under a fresh module name,
and checks `__commandname__` against the file name ("<name>_cmd.py").
`run_command(path, user, constants, before)` loads it, sets the given
module constants, hands the dialog the command shows to `user` and calls
`RunCommand(True)`; it returns a `CommandResult`. Before the command it
starts the host afresh: the status bar's record (`Rhino.UI.STATUS_BAR`) and
the message loop (`Rhino.MESSAGE_LOOP`, which takes the calling thread as
the interface thread, as the host runs commands on it) are reset, then
`before(loop)` is called with the loop, to schedule what the host does
while the command runs, before any dialog exists (`loop.schedule(
loop.press_escape, after_waits=3)`: a person pressing Escape in the host
during the third Wait()). Within `presented_to(user)`, the host's presenter
hands every dialog shown modally to `user`.

Command line (for the demo):
  jython -B host.py SCRIPT [--service-host H] [--timeout S] [--ca CA.pem]
         [--show-progress] [--host-escape WHEN]
         [--pick LABEL=TEXT] [--pick-index LABEL=N] [--type LABEL=TEXT]
         [--press TEXT] [--key Enter|Escape] [--close-window] [--demo]
         [--during WHEN ACTION...]...
The actions run in the order given, once the dialog is shown. Actions after
`--during WHEN` are done while the command is busy (in a Wait()), in order,
when WHEN has come; WHEN is `after-seconds=S`, `after-waits=N` or both,
comma-separated, counted from the dialog being shown; each `--during`
starts a group of its own, so groups come after the actions done at once.
`--host-escape WHEN` presses Escape in the host (RhinoApp.EscapeKeyPressed)
when WHEN has come, counted from the command's start (before its dialog
exists). `--demo` is the usual road: the first city, "TMY", 1979, 2023,
"EPW", an empty path, OK. It prints the command's own lines, then, with
`--show-progress`, the course of the status bar's progress meter (at most
PROGRESS_UPDATES update lines for each meter shown, evenly spread, the last
included; "progress: none shown" when it showed none) and any misuse of it.
When the command ends with an error, or an action done while it was busy
failed, it prints that on standard error and exits with status 1.
"""

import contextlib
import itertools
import os
import sys
import traceback
import types

import Eto.Forms as forms
import Rhino
import Rhino.UI
import facts
from scripted_user import ScriptedPerson

try:
    from java.lang import Throwable as _JavaThrowable
except ImportError:  # not on Jython
    class _JavaThrowable(Exception):
        pass

__all__ = ["CommandLoadError", "CommandResult", "load_command",
           "presented_to", "run_command", "progress_lines"]

# Update lines shown for each meter by --show-progress.
PROGRESS_UPDATES = 10

_counter = itertools.count(1)


class CommandLoadError(Exception):
    """The script is not a command the host would run."""


class CommandResult(object):
    """What one run of a command left behind.

    printed: the lines it printed to standard output (unicode, without line
        ends; byte strings shown one character per byte, as the host would)
    error: the exception that ended the command (or its loading), or None
    traceback: that exception's traceback as text, or None
    dialog: the dialog shown with ShowModal during the run, or None
    module: the loaded command module, or None
    returned: what RunCommand returned
    loop_errors: what went wrong in the host's message loop while the
        command ran (Rhino.MESSAGE_LOOP.errors): exceptions raised by
        actions scheduled on it, Wait() called by another thread
    loop_error_traces: their tracebacks as text (None for a misuse)
    loop_pending: scheduled actions that never ran
    wait_times: time.time() of each Rhino.RhinoApp.Wait(), in order
    escape_handlers: EscapeKeyPressed handlers still attached afterwards
    status_bar_course: every call to the progress meter, in order
        (Rhino.UI.STATUS_BAR.course)
    status_bar_times: the time.time() of each (Rhino.UI.STATUS_BAR.times)
    status_bar_problems: its misuses, "still shown" among them
    """

    def __init__(self, printed, error, traceback_text, dialog, module,
                 returned, loop=None, status_bar=None):
        self.printed = printed
        self.error = error
        self.traceback = traceback_text
        self.dialog = dialog
        self.module = module
        self.returned = returned
        self.loop_errors = list(loop.errors) if loop else []
        self.loop_error_traces = list(loop.error_traces) if loop else []
        self.loop_pending = loop.pending() if loop else 0
        self.wait_times = list(loop.wait_times) if loop else []
        self.escape_handlers = loop.escape_handlers() if loop else 0
        self.status_bar_course = list(status_bar.course) if status_bar \
            else []
        self.status_bar_times = list(status_bar.times) if status_bar \
            else []
        self.status_bar_problems = status_bar.problems() if status_bar \
            else []

    def __repr__(self):
        return "<CommandResult printed=%r error=%r>%s" % (
            self.printed, self.error,
            "\n" + self.traceback if self.traceback else "")


class _Capture(object):
    """Collects what is printed to standard output."""

    def __init__(self):
        self.parts = []
        self.softspace = 0

    def write(self, text):
        # unicode first: on the host's engine every str is unicode already
        if isinstance(text, unicode):
            pass
        elif isinstance(text, str):
            text = text.decode("latin-1")
        else:
            raise TypeError("expected a string, not %s" % type(text).__name__)
        self.parts.append(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        pass

    def lines(self):
        text = u"".join(self.parts)
        if not text:
            return []
        lines = text.split(u"\n")
        if lines[-1] == u"":
            lines.pop()
        return lines


def load_command(script_path):
    """Loads the command script at `script_path` as the host does and returns
    the module."""
    path = os.path.abspath(script_path)
    with open(path, "rb") as f:
        source = f.read()
    # The host's engine reads scripts as text: any line ends will do.
    source = source.replace("\r\n", "\n")
    name = "nimbrel_command_%d" % next(_counter)
    module = types.ModuleType(name)
    module.__file__ = path
    code = compile(source, path, "exec", 0, True)
    sys.modules[name] = module
    try:
        exec code in module.__dict__
    finally:
        sys.modules.pop(name, None)

    command_name = getattr(module, "__commandname__", None)
    if not isinstance(command_name, basestring) or not command_name:
        raise CommandLoadError("%s sets no __commandname__" % path)
    base = os.path.basename(path)
    if base.endswith("_cmd.py") and base[:-len("_cmd.py")] != command_name:
        raise CommandLoadError(
            "%s: __commandname__ is %r, but the file name says %r"
            % (path, command_name, base[:-len("_cmd.py")]))
    if not callable(getattr(module, "RunCommand", None)):
        raise CommandLoadError("%s defines no RunCommand" % path)
    return module


@contextlib.contextmanager
def presented_to(user):
    """Within the block, dialogs shown modally go to `user(screen)` (None:
    they are closed at once). Gives the ScriptedPerson, whose `dialog` is the
    last one shown."""
    person = ScriptedPerson(user)
    previous = forms.set_presenter(person)
    try:
        yield person
    finally:
        forms.set_presenter(previous)


def run_command(script_path, user, constants=None, before=None):
    """Runs the command script at `script_path` as the host would, with
    `user(screen)` answering its dialog (None: the dialog is closed at once).
    `constants` (name -> value) are set on the module after loading; each
    must already be defined by the script. The status bar's record and the
    message loop start afresh (this thread the interface thread), then
    `before(Rhino.MESSAGE_LOOP)` runs, if given. Exceptions are caught and
    reported in the result, as the host's engine reports them."""
    loop = Rhino.MESSAGE_LOOP
    status_bar = Rhino.UI.STATUS_BAR
    status_bar.reset()
    loop.reset()
    if before is not None:
        before(loop)
    capture = _Capture()
    saved_stdout = sys.stdout
    module = None
    error = None
    trace = None
    returned = None
    with presented_to(user) as person:
        sys.stdout = capture
        try:
            module = load_command(script_path)
            for name, value in sorted((constants or {}).items()):
                if not hasattr(module, name):
                    raise CommandLoadError("%s defines no %s to set"
                                           % (module.__file__, name))
                setattr(module, name, value)
            returned = module.RunCommand(True)
        except KeyboardInterrupt:
            raise
        except (BaseException, _JavaThrowable) as e:
            error = e
            trace = traceback.format_exc()
        finally:
            sys.stdout = saved_stdout
    return CommandResult(capture.lines(), error, trace, person.dialog, module,
                         returned, loop, status_bar)


def _spread(items, most):
    """At most `most` of `items`, evenly spread, the first and last
    included."""
    if len(items) <= most:
        return list(items)
    if most <= 1:
        return items[-1:]
    last = len(items) - 1
    picked = sorted(set(int(round(i * float(last) / (most - 1)))
                        for i in range(most)))
    return [items[i] for i in picked]


def progress_lines(course, most=PROGRESS_UPDATES):
    """The progress meter's course as lines (unicode): "progress: shown
    0..1000 "label"", "progress: 512/1000" (the position after an update,
    at most `most` of them for each meter shown, evenly spread), "progress:
    hidden"; "progress: none shown" for an empty course."""
    if not course:
        return [u"progress: none shown"]
    lines = []
    updates = []
    meter = {"shown": False, "upper": 0, "position": 0}

    def flush():
        lines.extend(_spread(updates, most))
        del updates[:]

    for step in course:
        if step[0] == "show":
            flush()
            _, lower, upper, label, _, _ = step
            if lower < upper:
                meter.update(shown=True, upper=upper, position=lower)
                lines.append(u'progress: shown %d..%d "%s"'
                             % (lower, upper, label))
            else:
                lines.append(u'progress: refused %d..%d "%s"'
                             % (lower, upper, label))
        elif step[0] == "update":
            _, position, absolute = step
            if not meter["shown"]:
                flush()
                lines.append(u"progress: update %d while none is shown"
                             % position)
                continue
            meter["position"] = position if absolute \
                else meter["position"] + position
            updates.append(u"progress: %d/%d" % (meter["position"],
                                                 meter["upper"]))
        else:
            flush()
            meter["shown"] = False
            lines.append(u"progress: hidden")
    flush()
    return lines


# -- command line -----------------------------------------------------------

def _user(actions, during=()):
    def act(screen):
        for when, group in during:
            screen.during(lambda screen, group=group: [
                screen.act(*action) for action in group], **when)
        for action in actions:
            screen.act(*action)
    return act


def _when(text):
    """WHEN of the command line ("after-seconds=S,after-waits=N") as the
    loop's schedule() keywords."""
    import argparse
    when = {}
    for part in text.split(","):
        name, _, value = part.partition("=")
        try:
            if name == "after-seconds":
                when["after_seconds"] = float(value)
            elif name == "after-waits":
                when["after_waits"] = int(value)
            else:
                raise ValueError(name)
        except ValueError:
            raise argparse.ArgumentTypeError(
                "expected after-seconds=S and/or after-waits=N, got %r"
                % text)
    return when


def main(argv):
    import argparse

    def text(value):
        if not isinstance(value, unicode):  # (the host's engine: it is)
            value = value.decode(sys.getfilesystemencoding() or "utf-8")
        return value

    def labelled(value):
        value = text(value)
        if u"=" not in value:
            raise argparse.ArgumentTypeError("expected LABEL=TEXT, got %r"
                                             % value)
        return tuple(value.split(u"=", 1))

    class Add(argparse.Action):
        def __call__(self, parser, namespace, value, option_string=None):
            kind = option_string.lstrip("-")
            # after a --during, actions belong to its group
            actions = namespace.during[-1][1] if namespace.during \
                else namespace.actions
            if kind == "during":
                namespace.during.append((value, []))
            elif kind in ("press", "key"):
                actions.append((kind, None, text(value)))
            elif kind == "close-window":
                actions.append((kind, None, None))
            elif kind == "demo":
                actions.extend(facts.usual_road())
            else:
                actions.append((kind,) + value)

    parser = argparse.ArgumentParser(
        prog="host.py", description="Runs a command script in the stand-in "
        "host, with a scripted user made of the actions given, in order.")
    parser.add_argument("script")
    parser.add_argument("--service-host", help="sets SERVICE_HOST")
    parser.add_argument("--timeout", type=float, help="sets REQUEST_TIMEOUT")
    parser.add_argument("--ca", help="trust this CA certificate (PEM)")
    parser.add_argument("--pick", type=labelled, action=Add,
                        metavar="LABEL=TEXT")
    parser.add_argument("--pick-index", type=labelled, action=Add,
                        metavar="LABEL=N")
    parser.add_argument("--type", type=labelled, action=Add,
                        metavar="LABEL=TEXT")
    parser.add_argument("--press", action=Add, metavar="TEXT")
    parser.add_argument("--key", action=Add, choices=sorted(forms.KEYS),
                        help="presses a key on the dialog")
    parser.add_argument("--close-window", action=Add, nargs=0,
                        help="closes the dialog's window as a person does")
    parser.add_argument("--demo", action=Add, nargs=0,
                        help=facts.USUAL_ROAD_TEXT)
    parser.add_argument("--during", action=Add, type=_when, metavar="WHEN",
                        help="the actions after it are done while the "
                        "command is busy, once WHEN (after-seconds=S, "
                        "after-waits=N) has come since the dialog showed")
    parser.add_argument("--host-escape", type=_when, metavar="WHEN",
                        help="presses Escape in the host once WHEN has come "
                        "since the command started")
    parser.add_argument("--show-progress", action="store_true",
                        help="prints the progress meter's course afterwards")
    parser.set_defaults(actions=[], during=[])
    args = parser.parse_args(argv)

    if args.ca:
        os.environ["SSL_CERT_FILE"] = os.path.abspath(args.ca)
        os.environ.pop("SSL_CERT_DIR", None)
    constants = {}
    if args.service_host:
        constants["SERVICE_HOST"] = args.service_host
    if args.timeout is not None:
        constants["REQUEST_TIMEOUT"] = (int(args.timeout)
                                        if args.timeout == int(args.timeout)
                                        else args.timeout)
    before = None
    if args.host_escape is not None:
        def before(loop):
            loop.schedule(loop.press_escape, **args.host_escape)
    result = run_command(args.script, _user(args.actions, args.during),
                         constants, before)
    for line in result.printed:
        print line.encode("utf-8")
    if args.show_progress:
        for line in progress_lines(result.status_bar_course):
            print line.encode("utf-8")
        for problem in result.status_bar_problems:
            print (u"progress problem: %s" % problem).encode("utf-8")
    status = 0
    for error, trace in zip(result.loop_errors, result.loop_error_traces):
        sys.stderr.write("host: while the command was busy: %s\n"
                         % (trace or error))
        status = 1
    if result.loop_pending:
        sys.stderr.write("host: %d action(s) meant for while the command "
                         "was busy never ran\n" % result.loop_pending)
    if result.error is not None:
        sys.stderr.write("host: the command ended with an error:\n%s"
                         % result.traceback)
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
