"""One download in a fresh engine process, for the memory figures: the
caller measures the process's peak resident memory; this records how the run
ended and how long the download took.

Usage:
  jython -B fresh_run.py --out RESULT.json command -- HOST_ARGS...
      the command through the stand-in host's command line (standin/host.py)
  jython -B fresh_run.py --out RESULT.json loop URL
      the bare read loop, 64 KiB at a time into /dev/null
  jython -B fresh_run.py --out RESULT.json whole URL
      the whole body read at once (response.read())
Exit status 0 when the download succeeded, 1 when it did not (the result
file says why).
"""

import sys
import traceback
import urllib2

import bench_support as support

def read_whole(url):
    response = urllib2.urlopen(url, timeout=120)
    try:
        return len(response.read())
    finally:
        response.close()


def run_host(host_args):
    import host
    return host.main(host_args)


def describe(error):
    text = "%s: %s" % (type(error).__name__, error)
    return text.strip().splitlines()[0] if text.strip() else type(error).__name__


def main(argv):
    from java.lang import Throwable
    if len(argv) < 4 or argv[0] != "--out":
        sys.stderr.write(__doc__)
        return 2
    out, mode, rest = argv[1], argv[2], argv[3:]
    if rest and rest[0] == "--":
        rest = rest[1:]
    result = {"mode": mode, "ok": False}
    start = support.now()
    try:
        if mode == "command":
            status = run_host(rest)
            result["ok"] = status == 0
            if status != 0:
                result["error"] = "the host exited with status %s" % status
        elif mode == "loop":
            result["bytes"] = support.read_to_null(rest[0])
            result["ok"] = True
        elif mode == "whole":
            result["bytes"] = read_whole(rest[0])
            result["ok"] = True
        else:
            sys.stderr.write("fresh_run: unknown mode %r\n" % mode)
            return 2
    except (Exception, Throwable) as error:
        result["error"] = describe(error)
        result["trace"] = traceback.format_exc()
    result["seconds"] = support.now() - start
    result["engine"] = support.engine_info()
    support.write_result(out, result)
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
