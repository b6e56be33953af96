#!/usr/bin/env bash
# Builds everything and runs every test: the native build (installer, command
# script in the stand-in host), the Windows build under wine, and two more
# builds of the installer and its native tests: clang with libc++ (the
# closest here to Apple's toolchain) with warnings as errors, and one with
# AddressSanitizer and UndefinedBehaviorSanitizer.
# Usage: tools/test.sh            (installs what is missing, as root)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

# Each step's start, with the time since the run began.
step() { echo "== $1 (at $SECONDS s)" >&2; }

bash "$root/tools/deps.sh"

status=0

step "native build"
cmake -S "$root" -B "$root/build/native" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/native" -j "$jobs"

step "windows build"
win="$root/build/windows"
cmake -S "$root" -B "$win" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
cmake --build "$win" -j "$jobs"

# Both builds come before the tests: the native tests include the demo, which
# also runs the Windows build's setup.exe under wine.
step "native tests"
(cd "$root/build/native" && ctest --output-on-failure -j "$jobs") || status=1

step "windows tests (under wine)"
source "$root/tools/wine-env.sh" "$win"
wine_start
(cd "$win" && ctest --output-on-failure -j "$jobs") || status=1
wine_stop

# The installer's own tests (label "setup") only: the command script's suites
# do not depend on the C++ toolchain.
step "clang + libc++ build (warnings as errors)"
libcxx="$root/build/clang-libcxx"
cmake -S "$root" -B "$libcxx" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="-stdlib=libc++" \
  -DNIMBREL_WARNINGS_AS_ERRORS=ON -DNIMBREL_SCRIPT_TESTS=OFF >/dev/null
cmake --build "$libcxx" -j "$jobs"
step "clang + libc++ tests"
(cd "$libcxx" && ctest --output-on-failure -j "$jobs" -L setup) || status=1

# clang links the sanitizers' runtime into each program, so the macOS
# stand-in's LD_PRELOAD shim (loaded first) does not upset it as it does
# GCC's shared runtime.
step "sanitizer build (ASan + UBSan)"
sanitizers="$root/build/sanitizers"
cmake -S "$root" -B "$sanitizers" -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all" \
  -DNIMBREL_SCRIPT_TESTS=OFF >/dev/null
cmake --build "$sanitizers" -j "$jobs"
step "sanitizer tests"
(cd "$sanitizers" && ctest --output-on-failure -j "$jobs" -L setup) || status=1

step "done"
exit $status
