#!/usr/bin/env bash
# The main job, on this machine's stand-ins: installs what is missing, builds
# the native and the Windows setup, runs setup.exe under wine and the native
# setup as on macOS, then the installed command in the stand-in host against
# the stand-in weather service, and checks the saved weather file.
# Usage (as root on Debian): bash tools/demo.sh [--quiet] [--keep] ...
#   (all options: bash tools/demo.sh --help; the road itself is tools/demo.py)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The demo is written for Debian's python3; on a machine without it, the
# demo's packages come first.
if [[ ! -x /usr/bin/python3 ]]; then
  bash "$root/tools/deps.sh" demo
fi
exec /usr/bin/python3 "$root/tools/demo.py" "$@"
