#!/bin/sh
# Makes the throw-away test PKI used by the certificate and DTLS tests:
#   ca.pem / ca.key            test root "Pelk Test Root CA" (EC P-256)
#   other_ca.pem               a root the tests never trust
#   <name>.pem / <name>.key    leaf certificates signed by the test root
#     wild        SAN DNS:*.example.com, CN wild.example.com
#     dns         SAN DNS:a.example.com, DNS:WWW.Test.Example.org; CN cn-only.example.com
#     rsa         RSA-2048 key, SAN DNS:rsa.example.com
#     expired     SAN DNS:a.example.com, valid 2000-01-01 .. 2001-01-01
#     premature   SAN DNS:a.example.com, valid 2090-01-01 .. 2190-01-01
#     two_cn      no SAN, subject CN first.example.com + CN second.example.com
#     no_dot      no SAN, CN localhost
#     ip_only     SAN IP:127.0.0.1, IP:::1 (no DNS names), CN 127.0.0.1
#     unknown     SAN DNS:a.example.com, signed by other_ca
#   self_signed.pem / .key     a self-signed leaf, SAN DNS:a.example.com
# Unless stated otherwise certificates are valid from 2000-01-01 to 2125-01-01,
# so the tests pass whatever the machine's clock says this century.
# Run from anywhere; writes next to this script. Needs the openssl command.
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

start=20000101000000Z
end=21250101000000Z
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

cat > "$work/ca.cnf" <<CNF
[ req ]
distinguished_name = dn
[ dn ]
[ v3_ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ ca ]
default_ca = test_ca
[ test_ca ]
database = $work/index.txt
new_certs_dir = $work
serial = $work/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[ any ]
commonName = optional
CNF

# selfsign name subject extension-section
selfsign() {
  ec "$1.key"
  openssl req -new -key "$1.key" -out "$work/$1.csr" -subj "$2" -config "$work/ca.cnf"
  : > "$work/index.txt"
  [ -f "$work/serial" ] || echo 1000 > "$work/serial"
  openssl ca -batch -selfsign -config "$work/ca.cnf" -keyfile "$1.key" -in "$work/$1.csr" \
    -out "$work/$1.full" -extfile "$work/ext.cnf" -extensions "$3" -notext \
    -startdate $start -enddate $end -preserveDN 2>/dev/null
  openssl x509 -in "$work/$1.full" -out "$1.pem"
}
cat > "$work/ext.cnf" <<CNF
[ v3_ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ v3_self ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyCertSign
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
subjectAltName = DNS:a.example.com
CNF
make_root() { selfsign "$1" "/O=Pelk Test/CN=$2" v3_ca; }
make_root ca "Pelk Test Root CA"
make_root other_ca "Pelk Untrusted Root CA"

# leaf name subject san ca [startdate enddate] [rsa]
leaf() {
  name=$1 subj=$2 san=$3 issuer=$4 from=${5:-$start} to=${6:-$end} alg=${7:-ec}
  if [ "$alg" = rsa ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$name.key" 2>/dev/null
  else
    ec "$name.key"
  fi
  openssl req -new -key "$name.key" -out "$work/$name.csr" -subj "$subj" -config "$work/ca.cnf"
  {
    echo "basicConstraints = critical, CA:FALSE"
    echo "keyUsage = critical, digitalSignature, keyEncipherment"
    echo "extendedKeyUsage = serverAuth"
    echo "subjectKeyIdentifier = hash"
    echo "authorityKeyIdentifier = keyid"
    [ -n "$san" ] && echo "subjectAltName = $san"
  } > "$work/$name.ext"
  : > "$work/index.txt"
  [ -f "$work/serial" ] || echo 1000 > "$work/serial"
  openssl ca -batch -config "$work/ca.cnf" -cert "$issuer.pem" -keyfile "$issuer.key" \
    -in "$work/$name.csr" -out "$work/$name.full" -extfile "$work/$name.ext" -notext \
    -startdate "$from" -enddate "$to" -preserveDN 2>/dev/null
  openssl x509 -in "$work/$name.full" -out "$name.pem"
}

leaf wild "/O=Pelk Test/CN=wild.example.com" "DNS:*.example.com" ca
leaf dns "/L=Springfield/O=Pelk Test/C=US/ST=Oregon/CN=cn-only.example.com" \
  "DNS:a.example.com, DNS:WWW.Test.Example.org" ca
leaf rsa "/O=Pelk Test/CN=rsa.example.com" "DNS:rsa.example.com" ca "" "" rsa
leaf expired "/O=Pelk Test/CN=a.example.com" "DNS:a.example.com" ca 20000101000000Z 20010101000000Z
leaf premature "/O=Pelk Test/CN=a.example.com" "DNS:a.example.com" ca 20900101000000Z 21900101000000Z
leaf two_cn "/CN=first.example.com/O=Pelk Test/CN=second.example.com" "" ca
leaf no_dot "/O=Pelk Test/CN=localhost" "" ca
leaf ip_only "/O=Pelk Test/CN=127.0.0.1" "IP:127.0.0.1, IP:::1" ca
leaf unknown "/O=Pelk Test/CN=a.example.com" "DNS:a.example.com" other_ca

selfsign self_signed "/O=Pelk Test/CN=a.example.com" v3_self
rm -f other_ca.key
