#!/usr/bin/env bash
# Runs every test_*.py in DIR, or the one test file FILE, in one engine
# process (Jython starts slowly), with the stand-in host on the engine's path
# and a freshly generated test CA trusted; the exit status is the tests'.
# The work is standin/launcher.py's.
# Usage: standin/run_suite.sh DIR|FILE [NAME...]
#   With NAMEs, only the tests that one of them selects run. A test's full
#   name is module.Class.method (test_download.DownloadTest.test_x); a NAME
#   selects each test of which it is one or more whole, consecutive parts:
#   the module, the class, the method, Class.method, or the full name (so
#   test_x selects test_x in every class, but not test_x_more). A NAME
#   holding *, ? or [...] is a shell pattern of the whole full name instead
#   (quote it). Case counts.
#     standin/run_suite.sh tests/script/command/test_download.py
#     standin/run_suite.sh tests/script/command DownloadTest.test_road_into_the_default_folder
#     standin/run_suite.sh tests/script/command '*default_folder*'
#   A NAME that selects no test ends the run before any test, with status 1
#   and the line "run_suite: no test in ... matches 'NAME'".
# Environment (all optional): NIMBREL_ENGINE (another Python 2.7 engine,
#   e.g. an IronPython's ipy; see standin/README.md), JYTHON (default: jython
#   on PATH; used when NIMBREL_ENGINE is unset),
#   SERVICE_PYTHON (default /usr/bin/python3), NIMBREL_SOURCE_DIR,
#   NIMBREL_SCRATCH_DIR (certificates and temporary folders go there; default
#   a temporary folder removed afterwards), NIMBREL_INSTALL_TOOL.
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: $0 DIR|FILE [NAME...]" >&2; exit 2; }
standin=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec "${SERVICE_PYTHON:-/usr/bin/python3}" "$standin/launcher.py" suite "$@"
