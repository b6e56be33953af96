#!/usr/bin/env bash
# Builds everything and runs every test: the native build (installer, command
# script in the stand-in host), the Windows build under wine, and two more
# builds of the installer and its native tests: clang with libc++ (the
# closest here to Apple's toolchain) with warnings as errors, and one with
# AddressSanitizer and UndefinedBehaviorSanitizer. Then the macOS installer,
# cross-built with the pinned Zig for arm64 and x86_64 and joined into one
# universal binary, which cannot run here and is checked with LLVM's Mach-O
# tools instead; and the release archives, unpacked and checked, the Windows
# one's setup.exe run under wine, then made again from a copy of the checkout
# in another folder and compared byte for byte.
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
# A failing test runs once more: once in about 16 runs one wine process ended
# in 0.03 s with no output, before the test program started. A failure of
# the program itself fails both times and is reported as before.
(cd "$win" && ctest --output-on-failure -j "$jobs" --repeat until-pass:2) || status=1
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

# A compile error against macOS's headers (a Linux-only call) fails here.
step "macOS build (zig: arm64, x86_64, universal)"
bash "$root/tools/build_macos.sh" "$root/build" || status=1
step "macOS binary checks"
python3 -B "$root/tools/check_macos_binary.py" "$root/build/macos/setup" \
  "$root/plugin/Nimbrel4Rhino_cmd.py" || status=1
NIMBREL_MACOS_BUILD="$root/build" \
  python3 -B -m unittest discover -s "$root/tests/release" -p 'test_macos_binary.py' -v || status=1

step "release archives"
dist="$root/build/release-dist"
rm -rf "$dist"
bash "$root/tools/release.sh" "$dist" || status=1
step "release archive tests"
NIMBREL_DIST="$dist" \
  python3 -B -m unittest discover -s "$root/tests/release" -p 'test_release.py' -v || status=1

# The same commit gives the same bytes in another folder. The copy holds the
# checkout's files as they are (uncommitted changes too, as the release above
# took them) under another, longer path, and is released in another time
# zone under umask 077, given the commit's time; git above it is out of its
# reach. Its compiler package is ours by hard links under its own path, and
# Zig's cache is shared: Zig keys what it caches (the libc++ it compiles for
# each architecture, minutes each) by the compiler and its inputs, not by
# the folder, while every compile and link of the installer itself still
# runs in the copy.
step "release again, from a copy of the checkout in another folder"
again="$root/build/reproduce/a-copy-of-the-checkout-in-another-folder"
dist_again="$root/build/release-dist-again"
rm -rf "$root/build/reproduce" "$dist_again"
mkdir -p "$again/tools/zig/node_modules"
(
  cd "$root"
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
      if [[ -e $file ]]; then printf '%s\0' "$file"; fi
    done |
    tar --null -T - -cf -
) | tar -C "$again" -xf -
cp -al "$root/tools/zig/node_modules/." "$again/tools/zig/node_modules/" 2>/dev/null ||
  cp -a "$root/tools/zig/node_modules/." "$again/tools/zig/node_modules/"
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
(umask 077 && cd "$again" &&
  GIT_CEILING_DIRECTORIES="$root/build" SOURCE_DATE_EPOCH="$epoch" TZ=XST-13 \
  NIMBREL_ZIG_CACHE_DIR="$root/build/zig-cache" bash tools/release.sh "$dist_again") || status=1
rm -rf "$root/build/reproduce"
step "reproducible release test"
NIMBREL_DIST="$dist" NIMBREL_DIST_AGAIN="$dist_again" \
  python3 -B -m unittest discover -s "$root/tests/release" -p 'test_reproducible.py' -v || status=1

step "done"
exit $status
