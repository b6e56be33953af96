"""Stand-in for the host's command runner.

`load_command(path)` loads a command script the way the host does: as a
module from its file (not as "__main__", so the script's own
`if __name__ == "__main__"` block does not run), under a fresh module name,
and checks `__commandname__` against the file name ("<name>_cmd.py").
`run_command(path, user, constants)` loads it, sets the given module
constants, hands the dialog the command shows to `user` and calls
`RunCommand(True)`; it returns a `CommandResult`. Within
`presented_to(user)`, the host's presenter hands every dialog shown modally
to `user`.

Command line (for the demo):
  jython -B host.py SCRIPT [--service-host H] [--timeout S] [--ca CA.pem]
         [--pick LABEL=TEXT] [--pick-index LABEL=N] [--type LABEL=TEXT]
         [--press TEXT] [--key Enter|Escape] [--demo]
The actions run in the order given. `--demo` is the usual road: the first
city, "TMY", 1979, 2023, "EPW", an empty path, OK. It prints the command's own
lines; when the command ends with an error it prints the error on standard
error and exits with status 1.
"""

import contextlib
import itertools
import os
import sys
import traceback
import types

import Eto.Forms as forms
import facts
from scripted_user import ScriptedPerson

try:
    from java.lang import Throwable as _JavaThrowable
except ImportError:  # not on Jython
    class _JavaThrowable(Exception):
        pass

__all__ = ["CommandLoadError", "CommandResult", "load_command",
           "presented_to", "run_command"]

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
    """

    def __init__(self, printed, error, traceback_text, dialog, module,
                 returned):
        self.printed = printed
        self.error = error
        self.traceback = traceback_text
        self.dialog = dialog
        self.module = module
        self.returned = returned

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
        if isinstance(text, str):
            text = text.decode("latin-1")
        elif not isinstance(text, unicode):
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


def run_command(script_path, user, constants=None):
    """Runs the command script at `script_path` as the host would, with
    `user(screen)` answering its dialog (None: the dialog is closed at once).
    `constants` (name -> value) are set on the module after loading; each
    must already be defined by the script. Exceptions are caught and
    reported in the result, as the host's engine reports them."""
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
                         returned)


# -- command line -----------------------------------------------------------

def _user(actions):
    def act(screen):
        for action in actions:
            screen.act(*action)
    return act


def main(argv):
    import argparse

    def text(value):
        if isinstance(value, str):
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
            if kind in ("press", "key"):
                namespace.actions.append((kind, None, text(value)))
            elif kind == "demo":
                namespace.actions.extend(facts.usual_road())
            else:
                namespace.actions.append((kind,) + value)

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
    parser.add_argument("--demo", action=Add, nargs=0,
                        help=facts.USUAL_ROAD_TEXT)
    parser.set_defaults(actions=[])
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
    result = run_command(args.script, _user(args.actions), constants)
    for line in result.printed:
        print line.encode("utf-8")
    if result.error is not None:
        sys.stderr.write("host: the command ended with an error:\n%s"
                         % result.traceback)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
