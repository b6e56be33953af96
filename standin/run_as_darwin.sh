#!/usr/bin/env bash
# Runs the native `setup` as if on macOS, for the installer's tests and the demo:
# uname() reports "Darwin" (LD_PRELOAD shim) and /Users is USERS_DIR, seen
# through a private mount namespace and a scratch root, so that nothing is
# ever created in the machine's own /Users.
# Usage (as root):
#   standin/run_as_darwin.sh [--small-disk DIR SIZE] [--list-after FILE] LOGIN USERS_DIR SETUP_BINARY
#   The shim is DARWIN_UNAME_SHIM, else libdarwin_uname.so in the build's
#   standin/ folder (beside bin/ of SETUP_BINARY's build).
#   --small-disk: a tmpfs of SIZE (mount's size=, e.g. 16k) covers the folder
#     DIR (relative to USERS_DIR; it must exist), as a full disk would.
#   --list-after: FILE (outside) gets, once setup has ended, one line
#     "<type> <size> <path>" (type f, d, l; path relative to USERS_DIR) for
#     every entry below USERS_DIR as seen inside the namespace: the small disk
#     goes with the namespace, so this is the only look at what setup left on it.
# Exit status and output are setup's own; 125 when the stand-in cannot be made.
set -euo pipefail

small_disk_dir="" small_disk_size="" list_file=""
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --small-disk)
      [[ $# -ge 3 ]] || { echo "run_as_darwin: --small-disk DIR SIZE" >&2; exit 125; }
      small_disk_dir=$2 small_disk_size=$3
      shift 3 ;;
    --list-after)
      [[ $# -ge 2 ]] || { echo "run_as_darwin: --list-after FILE" >&2; exit 125; }
      list_file=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
      shift 2 ;;
    *) echo "run_as_darwin: unknown option $1" >&2; exit 125 ;;
  esac
done
if [[ $# -ne 3 ]]; then
  echo "usage: $0 [--small-disk DIR SIZE] [--list-after FILE] LOGIN USERS_DIR SETUP_BINARY" >&2
  exit 125
fi
login=$1
users_dir=$(cd "$2" && pwd)
setup=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
shim=${DARWIN_UNAME_SHIM:-$(dirname "$setup")/../../standin/libdarwin_uname.so}
for file in "$setup" "$shim"; do
  [[ -f $file ]] || { echo "run_as_darwin: no such file: $file" >&2; exit 125; }
done
if [[ -n $small_disk_dir && ! -d $users_dir/$small_disk_dir ]]; then
  echo "run_as_darwin: no such folder: $users_dir/$small_disk_dir" >&2
  exit 125
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "run_as_darwin: needs root (mount namespace and chroot)" >&2
  exit 125
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-darwin-root.XXXXXX")
# Mount points and copies only: the mounts live in the private namespace and
# are gone when it ends, so cleaning up never reaches into a mounted folder.
cleanup() {
  rm -f "$scratch/setup" "$scratch/darwin_uname.so"
  for entry in "$scratch"/*; do
    if [[ -L $entry ]]; then rm -f "$entry"; elif [[ -d $entry ]]; then rmdir "$entry"; fi
  done
  rmdir "$scratch"
}
trap cleanup EXIT

for entry in bin lib lib32 lib64 sbin libx32; do
  [[ -L /$entry ]] && ln -s "$(readlink "/$entry")" "$scratch/$entry"
done
for folder in usr etc dev proc tmp Users; do
  mkdir "$scratch/$folder"
done
cp "$setup" "$scratch/setup"
cp "$shim" "$scratch/darwin_uname.so"

status=0
unshare --mount --fork -- /bin/bash -c '
  set -e
  scratch=$1 users_dir=$2 login=$3 small_disk_dir=$4 small_disk_size=$5 list_file=$6
  mount --make-rprivate /
  for folder in usr etc; do
    mount --bind "/$folder" "$scratch/$folder"
    mount -o remount,bind,ro "$scratch/$folder"
  done
  mount --rbind /dev "$scratch/dev"
  mount -t proc proc "$scratch/proc"
  mount -t tmpfs tmpfs "$scratch/tmp"
  mount --bind "$users_dir" "$scratch/Users"
  if [[ -n $small_disk_dir ]]; then
    mount -t tmpfs -o "size=$small_disk_size" tmpfs "$scratch/Users/$small_disk_dir" || exit 125
  fi
  cd "$scratch/Users"
  status=0
  chroot "$scratch" /usr/bin/env -i PATH=/usr/bin:/bin LOGNAME="$login" \
    HOME="/Users/$login" LD_PRELOAD=/darwin_uname.so /setup || status=$?
  if [[ -n $list_file ]]; then
    find "$scratch/Users" -mindepth 1 -printf "%y %s %P\n" | LC_ALL=C sort -k3 >"$list_file" ||
      exit 125
  fi
  exit $status
' run_as_darwin "$scratch" "$users_dir" "$login" "$small_disk_dir" "$small_disk_size" \
  "$list_file" || status=$?
exit $status
