#!/usr/bin/env bash
# Builds the two downloads from this checkout, each in a fresh build folder
# under build/release/, and writes them with their SHA-256 sums:
#   DIST/Nimbrel4Rhino-<version>-windows-x64.zip     setup.exe, README.txt, LICENSE
#   DIST/Nimbrel4Rhino-<version>-macos-universal.zip setup (arm64 + x86_64), README.txt, LICENSE
#   DIST/SHA256SUMS
# The version is the one in CMakeLists.txt's project(). The macOS binary is
# checked (tools/check_macos_binary.py) before it is packed.
# The same commit gives the same bytes, in any folder and at any time, on a
# machine with the same packages (tools/deps.sh) and the pinned Zig: where a
# file needs a time (the archives' entries, setup.exe's time stamp) it takes
# the commit's, SOURCE_DATE_EPOCH, which the linker and strip also read.
# Usage: tools/release.sh [DIST]     (default: dist/; installs what is missing, as root)
# Environment: SOURCE_DATE_EPOCH (default: the last commit's time, in seconds;
#   required where there is no commit), NIMBREL_ZIG_CACHE_DIR (see
#   tools/build_macos.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=${1:-"$root/dist"}
# Modes in the archives are set one by one below; this keeps every other
# file made here readable whatever the caller's umask.
umask 022

step() { echo "== release: $1 (at $SECONDS s)" >&2; }

version=$(sed -n 's/^project(Nimbrel4Rhino VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$root/CMakeLists.txt")
if [[ -z "$version" ]]; then
  echo "release: no version in $root/CMakeLists.txt's project(Nimbrel4Rhino VERSION ...)" >&2
  exit 1
fi
if [[ -n "$(git -C "$root" status --porcelain 2>/dev/null)" ]]; then
  echo "release: note: $root has uncommitted changes; these archives include them" >&2
fi
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) || SOURCE_DATE_EPOCH=""
  if [[ -z "$SOURCE_DATE_EPOCH" ]]; then
    echo "release: $root has no commit to take the archives' time from; set" \
      "SOURCE_DATE_EPOCH (seconds since 1970)" >&2
    exit 1
  fi
fi
if [[ ! "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]]; then
  echo "release: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH is not a number of seconds" >&2
  exit 1
fi
export SOURCE_DATE_EPOCH

bash "$root/tools/deps.sh"

work="$root/build/release"
rm -rf "$work"
mkdir -p "$work" "$dist"
dist=$(cd "$dist" && pwd)

step "windows build"
cmake -S "$root" -B "$work/windows" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
cmake --build "$work/windows" --target setup -j 2 >/dev/null

step "macOS build and checks"
bash "$root/tools/build_macos.sh" "$work" >/dev/null
python3 -B "$root/tools/check_macos_binary.py" "$work/macos/setup" "$root/plugin/Nimbrel4Rhino_cmd.py"

# pack NAME PROGRAM: WORK/NAME.zip holding, in a folder NAME/, the program
# (executable), README.txt and LICENSE. The same files pack to the same
# bytes: every entry has the commit's time (a zip entry holds a local time
# without a zone: UTC here, whatever the machine's zone), set modes and a
# fixed order.
pack() {
  local name=$1 program=$2
  local folder="$work/stage/$name"
  mkdir -p "$folder"
  cp "$program" "$root/packaging/README.txt" "$root/LICENSE" "$folder/"
  chmod 755 "$folder" "$folder/$(basename "$program")"
  chmod 644 "$folder/README.txt" "$folder/LICENSE"
  find "$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  local entries=("$name/")
  mapfile -t -O 1 entries < <(cd "$work/stage" && find "$name" -type f | LC_ALL=C sort)
  # -X: no owner or extra timestamps; the Unix mode (setup's executable bit)
  # is kept in the archive, and unzip and macOS's Archive Utility restore it.
  # Listed, not -r: zip -r takes a folder's files in the file system's order.
  (cd "$work/stage" && TZ=UTC0 zip -q -X "$work/$name.zip" "${entries[@]}")
}

step "archives"
windows="Nimbrel4Rhino-$version-windows-x64"
macos="Nimbrel4Rhino-$version-macos-universal"
x86_64-w64-mingw32-strip -o "$work/setup.exe" "$work/windows/bin/setup/setup.exe"
pack "$windows" "$work/setup.exe"
# The macOS binary stays unstripped: stripping would break the arm64
# slice's code signature.
pack "$macos" "$work/macos/setup"

(cd "$work" && sha256sum "$windows.zip" "$macos.zip" > SHA256SUMS)
# Into DIST only once all three are whole.
for file in "$windows.zip" "$macos.zip" SHA256SUMS; do
  mv -f "$work/$file" "$dist/$file"
done
step "done"
ls -l "$dist/$windows.zip" "$dist/$macos.zip" "$dist/SHA256SUMS" >&2
