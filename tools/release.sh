#!/usr/bin/env bash
# Builds the two downloads from this checkout, each in a fresh build folder
# under build/release/, and writes them with their SHA-256 sums:
#   DIST/Nimbrel4Rhino-<version>-windows-x64.zip     setup.exe, README.txt, LICENSE
#   DIST/Nimbrel4Rhino-<version>-macos-universal.zip setup (arm64 + x86_64), README.txt, LICENSE
#   DIST/SHA256SUMS
# The version is the one in CMakeLists.txt's project(). The macOS binary is
# checked (tools/check_macos_binary.py) before it is packed.
# Usage: tools/release.sh [DIST]     (default: dist/; installs what is missing, as root)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=${1:-"$root/dist"}

step() { echo "== release: $1 (at $SECONDS s)" >&2; }

version=$(sed -n 's/^project(Nimbrel4Rhino VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$root/CMakeLists.txt")
if [[ -z "$version" ]]; then
  echo "release: no version in $root/CMakeLists.txt's project(Nimbrel4Rhino VERSION ...)" >&2
  exit 1
fi
if [[ -n "$(git -C "$root" status --porcelain 2>/dev/null)" ]]; then
  echo "release: note: $root has uncommitted changes; these archives include them" >&2
fi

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

# Every file in an archive gets the last commit's time, so the same commit
# packs the same way whenever it is released.
stamp=$(git -C "$root" log -1 --format=%cd --date=format:%Y%m%d%H%M.%S 2>/dev/null || date +%Y%m%d%H%M.%S)

# pack NAME PROGRAM: DIST/NAME.zip holding, in a folder NAME/, the program
# (executable), README.txt and LICENSE.
pack() {
  local name=$1 program=$2
  local folder="$work/stage/$name"
  mkdir -p "$folder"
  cp "$program" "$root/packaging/README.txt" "$root/LICENSE" "$folder/"
  chmod 755 "$folder/$(basename "$program")"
  chmod 644 "$folder/README.txt" "$folder/LICENSE"
  find "$folder" -exec touch -h -t "$stamp" {} +
  rm -f "$dist/$name.zip"
  # -X: no owner or extra timestamps; the Unix mode (setup's executable bit)
  # is kept in the archive, and unzip and macOS's Archive Utility restore it.
  (cd "$work/stage" && zip -q -X -r "$dist/$name.zip" "$name")
}

step "archives"
windows="Nimbrel4Rhino-$version-windows-x64"
macos="Nimbrel4Rhino-$version-macos-universal"
x86_64-w64-mingw32-strip -o "$work/setup.exe" "$work/windows/bin/setup/setup.exe"
pack "$windows" "$work/setup.exe"
# The macOS binary stays unstripped: stripping would break the arm64
# slice's code signature.
pack "$macos" "$work/macos/setup"

(cd "$dist" && sha256sum "$windows.zip" "$macos.zip" > SHA256SUMS)
step "done"
ls -l "$dist/$windows.zip" "$dist/$macos.zip" "$dist/SHA256SUMS" >&2
