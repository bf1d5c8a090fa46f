#!/usr/bin/env bash
# Makes the tests' PKI in DIR, once: later calls find it complete and only print DIR.
# Several test programs may call it at once; the first one to finish puts its folder
# in place (one rename) and the others drop theirs. Every key is ECDSA P-256 and
# mode 0600; certificates are PEM, valid for ten years unless said otherwise.
#
#   proxy-ca.pem / proxy-ca.key        the CA a TLS-intercepting proxy signs its
#                                      leaves with (clients trust proxy-ca.pem)
#   origin-ca.pem / origin-ca.key      the CA of the test origins (the proxy trusts it)
#   origin.pem / origin.key            leaf by the origin CA for origin.test,
#                                      *.origin.test, localhost and 127.0.0.1
#   wrong-name.pem / wrong-name.key    leaf by the origin CA for wrong-name.test only
#   expired.pem / expired.key          leaf by the origin CA for the names of
#                                      origin.pem, expired in 2020
#   self-signed.pem / self-signed.key  self-signed leaf for the names of origin.pem
#
# Usage: make-test-pki.sh DIR   (prints DIR)
set -euo pipefail

dir=${1:?usage: make-test-pki.sh DIR}
mkdir -p "$(dirname "$dir")"
dir=$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")

# A complete folder is kept while its origin leaf is valid for another day.
valid() { [ -f "$dir/complete" ] && openssl x509 -checkend 86400 -noout -in "$dir/origin.pem" >/dev/null 2>&1; }
if valid; then
  echo "$dir"
  exit 0
fi

work=$(mktemp -d "$dir.new.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
umask 077

names="DNS:origin.test,DNS:*.origin.test,DNS:localhost,IP:127.0.0.1"
curve=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)

# ca NAME SUBJECT: a CA certificate and key.
ca() {
  openssl req -x509 "${curve[@]}" -keyout "$1.key" -out "$1.pem" -days 3650 -subj "$2" \
    -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
ca proxy-ca "/O=Torvane tests/CN=Torvane test proxy CA"
ca origin-ca "/O=Torvane tests/CN=Torvane test origin CA"

# The origin CA signs with `openssl ca`, which alone can date a certificate in the past.
mkdir signed
: >index.txt
cat >ca.conf <<CONF
[ca]
default_ca = origin_ca
[origin_ca]
database = index.txt
new_certs_dir = signed
certificate = origin-ca.pem
private_key = origin-ca.key
rand_serial = yes
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
[any_name]
commonName = supplied
CONF

# leaf NAME CN SAN [openssl ca dates...]: a server leaf signed by the origin CA.
leaf() {
  local name=$1 cn=$2 san=$3
  shift 3
  openssl req -new "${curve[@]}" -keyout "$name.key" -out "$name.csr" -subj "/CN=$cn" 2>/dev/null
  printf 'basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\nsubjectAltName = %s\n' \
    "$san" >"$name.ext"
  openssl ca -batch -notext -config ca.conf -extfile "$name.ext" -in "$name.csr" \
    -out "$name.pem" "$@" 2>/dev/null
}
leaf origin origin.test "$names" -days 3650
leaf wrong-name wrong-name.test DNS:wrong-name.test -days 3650
leaf expired origin.test "$names" -startdate 20200101000000Z -enddate 20200201000000Z

openssl req -x509 "${curve[@]}" -keyout self-signed.key -out self-signed.pem -days 3650 \
  -subj /CN=origin.test -addext basicConstraints=critical,CA:FALSE \
  -addext subjectAltName="$names" 2>/dev/null

rm -rf signed index.txt* ca.conf ./*.csr ./*.ext
chmod 0600 ./*.key
chmod 0644 ./*.pem
chmod 0755 .
touch complete

# Put in place at once. One that another caller put there meanwhile stays (tests may
# use it already); a stale one is moved aside first.
if ! valid; then
  if [ -e "$dir" ]; then mv -T "$dir" "$dir.old.$$" 2>/dev/null && rm -rf "$dir.old.$$"; fi
  mv -T "$work" "$dir" 2>/dev/null || true
fi
valid || { echo "make-test-pki: $dir was not made" >&2; exit 1; }
echo "$dir"
