#!/usr/bin/env bash
# Runs every test_*.py in DIR in one engine process (Jython starts slowly),
# with the stand-in host on the engine's path and a freshly generated test CA
# trusted.
# Usage: standin/run_suite.sh DIR
# Environment (all optional): JYTHON (default: jython on PATH),
#   SERVICE_PYTHON (default /usr/bin/python3), NIMBREL_SOURCE_DIR,
#   NIMBREL_SCRATCH_DIR (certificates and temporary folders go there; default
#   a temporary folder removed afterwards), NIMBREL_INSTALL_TOOL.
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 DIR" >&2; exit 2; }
standin=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
suite=$(cd "$1" && pwd)

jython=${JYTHON:-$(command -v jython || true)}
[[ -n "$jython" && -x "$jython" ]] || {
  echo "run_suite: jython not found (install: jython libbcpkix-java)" >&2
  exit 1
}
for jar in /usr/share/java/bcprov.jar /usr/share/java/bcpkix.jar; do
  [[ -f "$jar" ]] || {
    echo "run_suite: $jar missing; Jython has no HTTPS without it" \
      "(install: libbcpkix-java)" >&2
    exit 1
  }
done

if [[ -n "${NIMBREL_SCRATCH_DIR:-}" ]]; then
  mkdir -p "$NIMBREL_SCRATCH_DIR"
  scratch=$(cd "$NIMBREL_SCRATCH_DIR" && pwd)
else
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-suite.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
fi
export NIMBREL_SCRATCH_DIR=$scratch
export NIMBREL_SOURCE_DIR=${NIMBREL_SOURCE_DIR:-$(dirname "$standin")}
export SERVICE_PYTHON=${SERVICE_PYTHON:-/usr/bin/python3}

# Each run gets its own certificates, so parallel suites never share them.
certs="$scratch/certs-$$"
rm -rf "$certs"
bash "$standin/make_certs.sh" "$certs"
export NIMBREL_CERT_DIR=$certs

# The engine's TLS trusts exactly the test CA: it reads SSL_CERT_FILE on each
# new connection; with SSL_CERT_DIR set it would re-read the system store
# every time (seconds each).
export SSL_CERT_FILE="$certs/trusted/ca.pem"
unset SSL_CERT_DIR
jars=/usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar
export JYTHONPATH="$jars:$standin:$suite"
export PYTHONDONTWRITEBYTECODE=1
# Another Python 2.7 engine (JYTHON=python2.7) finds the modules through
# PYTHONPATH; only then is it set, so that the service's python3 never sees it.
if [[ "$(basename "$jython")" != jython* ]]; then
  export PYTHONPATH="$standin:$suite"
fi
# Loopback only: no proxy for the stand-in service.
export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"
export NO_PROXY=$no_proxy

status=0
"$jython" -B -m unittest discover -s "$suite" -p 'test_*.py' -v || status=$?
rm -rf "$certs"
exit $status
