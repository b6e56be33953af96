#!/usr/bin/env bash
# Runs every test_*.py in DIR in one engine process (Jython starts slowly),
# with the stand-in host on the engine's path and a freshly generated test CA
# trusted; the exit status is the suite's. The work is standin/launcher.py's.
# Usage: standin/run_suite.sh DIR
# Environment (all optional): NIMBREL_ENGINE (another Python 2.7 engine,
#   e.g. an IronPython's ipy; see standin/README.md), JYTHON (default: jython
#   on PATH; used when NIMBREL_ENGINE is unset),
#   SERVICE_PYTHON (default /usr/bin/python3), NIMBREL_SOURCE_DIR,
#   NIMBREL_SCRATCH_DIR (certificates and temporary folders go there; default
#   a temporary folder removed afterwards), NIMBREL_INSTALL_TOOL.
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 DIR" >&2; exit 2; }
standin=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec "${SERVICE_PYTHON:-/usr/bin/python3}" "$standin/launcher.py" suite "$1"
