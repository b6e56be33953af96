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
# A failed step does not end the run; a step whose input a failed step
# should have made is skipped, saying so. The run ends with each step's
# outcome and time, and the failed steps by name (tools/steps.sh).
# Usage: tools/test.sh            (installs what is missing, as root)
#   To see that ending without the long run: NIMBREL_STEPS_DRY_RUN=1 runs no
#   step, and NIMBREL_FAIL_STEPS names steps that fail at once, e.g.
#   NIMBREL_STEPS_DRY_RUN=1 NIMBREL_FAIL_STEPS=macos-build bash tools/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
win="$root/build/windows"
libcxx="$root/build/clang-libcxx"
sanitizers="$root/build/sanitizers"
dist="$root/build/release-dist"
dist_again="$root/build/release-dist-again"
source "$root/tools/steps.sh"

deps() { bash "$root/tools/deps.sh"; }

native_build() {
  cmake -S "$root" -B "$root/build/native" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/native" -j "$jobs"
}

windows_build() {
  cmake -S "$root" -B "$win" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
  cmake --build "$win" -j "$jobs"
}

native_tests() {
  cd "$root/build/native" && ctest --output-on-failure -j "$jobs"
}

windows_tests() {
  source "$root/tools/wine-env.sh" "$win"
  wine_start
  # A failing test runs once more: once in about 16 runs one wine process ended
  # in 0.03 s with no output, before the test program started. A failure of
  # the program itself fails both times and is reported as before.
  local status=0
  (cd "$win" && ctest --output-on-failure -j "$jobs" --repeat until-pass:2) || status=1
  wine_stop
  return $status
}

# The installer's own tests (label "setup") only: the command script's suites
# do not depend on the C++ toolchain.
libcxx_build() {
  cmake -S "$root" -B "$libcxx" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="-stdlib=libc++" \
    -DNIMBREL_WARNINGS_AS_ERRORS=ON -DNIMBREL_SCRIPT_TESTS=OFF >/dev/null
  cmake --build "$libcxx" -j "$jobs"
}

libcxx_tests() {
  cd "$libcxx" && ctest --output-on-failure -j "$jobs" -L setup
}

# clang links the sanitizers' runtime into each program, so the macOS
# stand-in's LD_PRELOAD shim (loaded first) does not upset it as it does
# GCC's shared runtime.
sanitizer_build() {
  cmake -S "$root" -B "$sanitizers" -DCMAKE_BUILD_TYPE= \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all" \
    -DNIMBREL_SCRIPT_TESTS=OFF >/dev/null
  cmake --build "$sanitizers" -j "$jobs"
}

sanitizer_tests() {
  cd "$sanitizers" && ctest --output-on-failure -j "$jobs" -L setup
}

# A compile error against macOS's headers (a Linux-only call) fails here.
macos_build() {
  bash "$root/tools/build_macos.sh" "$root/build"
}

macos_checks() {
  local status=0
  python3 -B "$root/tools/check_macos_binary.py" "$root/build/macos/setup" \
    "$root/plugin/Nimbrel4Rhino_cmd.py" || status=1
  NIMBREL_MACOS_BUILD="$root/build" \
    python3 -B -m unittest discover -s "$root/tests/release" -p 'test_macos_binary.py' -v || status=1
  return $status
}

release() {
  rm -rf "$dist"
  bash "$root/tools/release.sh" "$dist"
}

release_tests() {
  NIMBREL_DIST="$dist" \
    python3 -B -m unittest discover -s "$root/tests/release" -p 'test_release.py' -v
}

# The same commit gives the same bytes in another folder. The copy holds the
# checkout's files as they are (uncommitted changes too, as the release above
# took them) under another, longer path, and is released in another time
# zone under umask 077, given the commit's time; git above it is out of its
# reach. Its compiler package is ours by hard links under its own path, and
# Zig's cache is shared: Zig keys what it caches (the libc++ it compiles for
# each architecture, minutes each) by the compiler and its inputs, not by
# the folder, while every compile and link of the installer itself still
# runs in the copy.
release_again() {
  local again="$root/build/reproduce/a-copy-of-the-checkout-in-another-folder"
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
  local epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
  local status=0
  (umask 077 && cd "$again" &&
    GIT_CEILING_DIRECTORIES="$root/build" SOURCE_DATE_EPOCH="$epoch" TZ=XST-13 \
    NIMBREL_ZIG_CACHE_DIR="$root/build/zig-cache" bash tools/release.sh "$dist_again") || status=1
  rm -rf "$root/build/reproduce"
  return $status
}

reproducible_test() {
  NIMBREL_DIST="$dist" NIMBREL_DIST_AGAIN="$dist_again" \
    python3 -B -m unittest discover -s "$root/tests/release" -p 'test_reproducible.py' -v
}

# In order; after each step, the steps that make its input. Both builds come
# before the tests: the native tests include the demo, which also runs the
# Windows build's setup.exe under wine (when it is there: a failed Windows
# build leaves that road out, not the native tests).
add_step deps "packages (tools/deps.sh)" deps
add_step native-build "native build" native_build deps
add_step windows-build "windows build" windows_build deps
add_step native-tests "native tests" native_tests native-build
add_step windows-tests "windows tests (under wine)" windows_tests windows-build
add_step libcxx-build "clang + libc++ build (warnings as errors)" libcxx_build deps
add_step libcxx-tests "clang + libc++ tests" libcxx_tests libcxx-build
add_step sanitizer-build "sanitizer build (ASan + UBSan)" sanitizer_build deps
add_step sanitizer-tests "sanitizer tests" sanitizer_tests sanitizer-build
add_step macos-build "macOS build (zig: arm64, x86_64, universal)" macos_build deps
add_step macos-checks "macOS binary checks" macos_checks macos-build
add_step release "release archives" release deps
add_step release-tests "release archive tests" release_tests release
add_step release-again "release again, from a copy of the checkout in another folder" \
  release_again deps
add_step reproducible-test "reproducible release test" reproducible_test release release-again
run_steps
