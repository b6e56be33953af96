#!/usr/bin/env bash
# Benchmarks: builds what they need in build/bench (native, with the Google
# Benchmark target) and build/bench/windows (setup.exe, run under a warm
# wine), runs every figure against its floor and prints one table on
# standard output (progress goes to standard error). Takes about twenty
# minutes on a quiet 2-core machine. Exits 0 whatever the figures; not a
# test, not in CI.
# Usage: bash bench/run.sh        (installs what is missing, as root)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/bench"
win="$build/windows"

bash "$root/tools/deps.sh"

echo "bench: building in $build" >&2
# The tests are configured (not built) for their install_plugin_into, which
# lays out the plug-in folder of the dialog and download figures.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BENCHMARKS=ON \
  -DBUILD_TESTING=ON >&2
cmake --build "$build" -j 2 --target setup installer_bench install_plugin_into >&2
cmake -S "$root" -B "$win" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake" >&2
cmake --build "$win" -j 2 --target setup >&2

echo "bench: warming up wine" >&2
source "$root/tools/wine-env.sh" "$win"
trap wine_stop EXIT
wine_start

/usr/bin/python3 "$root/bench/run.py" --build "$build" --windows-build "$win" || \
  echo "bench: the runner stopped with status $?" >&2
exit 0
