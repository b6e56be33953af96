#!/usr/bin/env bash
# setup.exe on a full disk: a 16 KiB tmpfs over the version folder, seen by a
# wine server of this test's own. Wine opens files in its server process, so
# the server must run inside the mount namespace that holds the small disk:
# a private /tmp/.wine-<uid> (where wine looks for a running server) makes
# wine start one there, and an overlay over the prefix keeps everything it
# writes out of the shared prefix. Only that folder is hidden, not all of
# /tmp, which may hold the checkout and so the prefix itself. Checks: status 1, the message names the script and the full
# disk, and no file is left (no cut script, no temporary file), listed from
# inside the namespace, since the small disk goes with it.
# Usage (as root): full_disk_under_wine.sh SETUP_EXE WINEPREFIX
# Exit 0 when every check holds, 1 when one fails, 77 when it cannot be tried.
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 SETUP_EXE WINEPREFIX" >&2
  exit 1
fi
setup=$1 prefix=$2
if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null || ! command -v wine >/dev/null; then
  echo "needs root, unshare and wine" >&2
  exit 77
fi
if [[ ! -f $prefix/system.reg ]]; then
  echo "no wine prefix at $prefix (tools/wine-env.sh makes it)" >&2
  exit 77
fi
login=nimbrel-full-disk
# Inside the namespace a tmpfs over this empty folder holds the overlay's
# writes, wine's server folder and the program's output; outside it stays
# empty and is removed.
scratch=$(mktemp -d)
trap 'rmdir "$scratch"' EXIT
wine_servers=/tmp/.wine-$(id -u)
mkdir -p "$wine_servers"

# What happened comes out on standard output: the scratch tmpfs goes with
# the namespace.
outcome=$(unshare --mount --fork -- /bin/bash -c '
  set -e
  setup=$1 prefix=$2 login=$3 scratch=$4 wine_servers=$5
  mount --make-rprivate /
  mount -t tmpfs tmpfs "$scratch"
  mkdir -p "$scratch/overlay/upper" "$scratch/overlay/work" "$scratch/servers"
  mount --bind "$scratch/servers" "$wine_servers"
  mount -t overlay overlay \
    -o "lowerdir=$prefix,upperdir=$scratch/overlay/upper,workdir=$scratch/overlay/work" "$prefix"
  version="$prefix/drive_c/users/$login/AppData/Roaming/McNeel/Rhinoceros/8.0"
  mkdir -p "$version"
  mount -t tmpfs -o size=16k tmpfs "$version"
  export WINEPREFIX=$prefix WINEDEBUG=-all LOGNAME=$login
  status=0
  wine "$setup" </dev/null >"$scratch/out" 2>"$scratch/err" || status=$?
  {
    echo "status $status"
    echo "out $(cat "$scratch/out")"
    echo "err $(tr -d "\r" <"$scratch/err")"
    find "$version" -mindepth 1 -printf "%y %P\n" | LC_ALL=C sort
  }
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
' full_disk_under_wine "$setup" "$prefix" "$login" "$scratch" "$wine_servers") || {
  echo "the namespace with the small disk could not be made" >&2
  exit 77
}

echo "$outcome"
failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    failed=1
  fi
}
id='[-0-9a-f]\{36\}'
plugin="Plug-ins/PythonPlugIns/Nimbrel4Rhino ($id)"
script="C:\\\\Users\\\\$login\\\\AppData\\\\Roaming\\\\McNeel\\\\Rhinoceros\\\\8.0\\\\Plug-ins\\\\PythonPlugIns\\\\Nimbrel4Rhino ($id)\\\\dev\\\\Nimbrel4Rhino_cmd.py"
check "exit status 1" grep -qx "status 1" <<<"$outcome"
check "nothing on standard output" grep -qx "out " <<<"$outcome"
check "the message names the script and the full disk" \
  grep -qx "err setup: cannot write file \"$script\": \(Disk full\.\|There is not enough space on the disk\.\)" <<<"$outcome"
check "the folders made stay, and no file is left" \
  diff <(grep -v '^\(status\|out\|err\) ' <<<"$outcome" | sed "s/($id)/(<id>)/") - <<LEFT
d Plug-ins
d Plug-ins/PythonPlugIns
d Plug-ins/PythonPlugIns/Nimbrel4Rhino (<id>)
d Plug-ins/PythonPlugIns/Nimbrel4Rhino (<id>)/dev
LEFT
exit $failed
