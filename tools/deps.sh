#!/usr/bin/env bash
# Installs, as root on Debian, every package that building, testing, the demo
# and the benchmarks need. Does nothing when all of them are already there.
# Recommended packages are left out, so a needed one is named here (clang's
# sanitizer runtime, libclang-rt-14-dev, is only recommended by clang).
set -euo pipefail

packages=(
  build-essential cmake googletest libbenchmark-dev
  clang libclang-rt-14-dev libc++-dev libc++abi-dev
  g++-mingw-w64-x86-64 wine wine64
  jython libbcpkix-java
  python3 openssl util-linux
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "deps: missing packages (${missing[*]}); run as root or install them first" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -q >&2
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" >&2
