#!/usr/bin/env bash
# Generates the stand-in service's certificates into DIR with openssl:
#   DIR/trusted/ca.pem               the CA the tests trust (SSL_CERT_FILE)
#   DIR/trusted/server.{pem,key}     its server certificate for 127.0.0.1 and
#                                    localhost (127.0.0.1 also as a DNS name:
#                                    CPython 2.7 matches no IP entries), and
#                                    service.nimbrel.test, a name that only a
#                                    test proxy's own hosts file leads to
#   DIR/untrusted/ca.pem, server.{pem,key}  the same from a CA nobody trusts
# Fresh keys on every run; nothing here is ever committed.
# Usage: standin/make_certs.sh DIR
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 DIR" >&2; exit 2; }
out=$1

# Runs openssl quietly; on failure shows what it said.
ossl() {
  local said
  if ! said=$(openssl "$@" 2>&1); then
    echo "make_certs: openssl $1 failed:" >&2
    echo "$said" >&2
    exit 1
  fi
}

make_set() {
  local dir=$1 name=$2
  rm -rf "$dir"
  mkdir -p "$dir"
  ossl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj "/CN=$name" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
  ossl req -newkey rsa:2048 -nodes -sha256 \
    -keyout "$dir/server.key" -out "$dir/server.csr" \
    -subj "/CN=localhost"
  printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1,DNS:service.nimbrel.test" \
    "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" >"$dir/server.ext"
  ossl x509 -req -sha256 -days 30 -in "$dir/server.csr" \
    -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -extfile "$dir/server.ext" -out "$dir/server.pem"
  rm -f "$dir/server.csr" "$dir/ca.srl"
}

mkdir -p "$out"
make_set "$out/trusted" "Nimbrel stand-in test CA"
make_set "$out/untrusted" "Nimbrel stand-in untrusted CA"
