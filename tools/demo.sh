#!/usr/bin/env bash
# The main job: builds the installer and runs it. (Grows into the whole road.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/deps.sh"
cmake -S "$root" -B "$root/build/native" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/native" -j "$(nproc)" --target setup
"$root/build/native/bin/setup/setup" || echo "(setup exited $?)"
