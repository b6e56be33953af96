#!/usr/bin/env bash
# Cross-builds the macOS installer with the pinned Zig (cmake/toolchain-zig-
# macos.cmake): one build per architecture, then one universal `setup` from
# both with llvm-lipo-14. Warnings are errors here: this is the only build
# that compiles against macOS's own headers.
# Usage: tools/build_macos.sh [BUILD_ROOT]   (default: build/)
#   BUILD_ROOT/macos-arm64, BUILD_ROOT/macos-x86_64: the two builds
#   BUILD_ROOT/macos/setup: the universal installer
# Environment: NIMBREL_ZIG_CACHE_DIR, Zig's cache (default: build/zig-cache
#   in this checkout), where Zig keeps the libc++ it compiles for each
#   architecture (minutes the first time)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_root=${1:-"$root/build"}
mkdir -p "$build_root"
build_root=$(cd "$build_root" && pwd)
cache=()
if [[ -n "${NIMBREL_ZIG_CACHE_DIR:-}" ]]; then
  cache=(-DNIMBREL_ZIG_CACHE_DIR="$NIMBREL_ZIG_CACHE_DIR")
fi

slices=()
for arch in arm64 x86_64; do
  dir="$build_root/macos-$arch"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-zig-macos.cmake" \
    -DNIMBREL_MACOS_ARCH="$arch" -DNIMBREL_WARNINGS_AS_ERRORS=ON "${cache[@]}" >/dev/null
  cmake --build "$dir" --target setup -j 2
  slices+=("$dir/bin/setup/setup")
done

mkdir -p "$build_root/macos"
llvm-lipo-14 -create "${slices[@]}" -output "$build_root/macos/setup.tmp"
chmod 755 "$build_root/macos/setup.tmp"
mv -f "$build_root/macos/setup.tmp" "$build_root/macos/setup"
archs=$(llvm-lipo-14 -archs "$build_root/macos/setup")
echo "build_macos: $build_root/macos/setup (${archs% })" >&2
