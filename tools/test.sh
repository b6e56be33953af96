#!/usr/bin/env bash
# Builds everything and runs every test: the native build (installer, command
# script in the stand-in host) and the Windows build under wine.
# Usage: tools/test.sh            (installs what is missing, as root)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$root/tools/deps.sh"

status=0

echo "== native build" >&2
cmake -S "$root" -B "$root/build/native" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/native" -j "$jobs"

echo "== windows build" >&2
win="$root/build/windows"
cmake -S "$root" -B "$win" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
cmake --build "$win" -j "$jobs"

# Both builds come before the tests: the native tests include the demo, which
# also runs the Windows build's setup.exe under wine.
echo "== native tests" >&2
(cd "$root/build/native" && ctest --output-on-failure -j "$jobs") || status=1

echo "== windows tests (under wine)" >&2
source "$root/tools/wine-env.sh" "$win"
wine_start
(cd "$win" && ctest --output-on-failure -j "$jobs") || status=1
wine_stop

exit $status
