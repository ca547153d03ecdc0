#!/bin/sh
# Makes, in DIR, the authorities and server certificates that the TLS tests
# and the benchmark use (EC P-256 keys, PEM files):
#   ca.pem              the test's own authority, trusted through SSL_CERT_FILE
#   good.pem/.key       localhost and 127.0.0.1, signed by ca
#   wronghost.pem/.key  other.test only, signed by ca
#   expired.pem/.key    localhost, signed by ca, valid only during 2020
#   selfsigned.pem/.key localhost, signed by itself
#   untrusted.pem/.key  localhost, signed by stranger (an authority nobody trusts)
#   wildcard.pem/.key   *.x.test, signed by ca
#   partialwild.pem/.key t*.x.test (a partial wildcard), signed by ca
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
exec 2>make-test-certs.log

key() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"
}
authority() {
    key "$1"
    openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -out "$1.pem"
}
request() {
    key "$1"
    openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" \
        >"$1.ext"
}
leaf() {  # name, common name, subjectAltName, issuer
    request "$1" "$2" "$3"
    openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial -days 825 \
        -extfile "$1.ext" -out "$1.pem"
}

authority ca "Adjust Test CA"
authority stranger "Stranger CA"
leaf good localhost "DNS:localhost,IP:127.0.0.1" ca
leaf wronghost other.test "DNS:other.test" ca
leaf untrusted localhost "DNS:localhost,IP:127.0.0.1" stranger
leaf wildcard "*.x.test" "DNS:*.x.test" ca
leaf partialwild "t*.x.test" "DNS:t*.x.test" ca

# A certificate whose validity ended long ago needs `openssl ca` for its dates.
request expired localhost "DNS:localhost,IP:127.0.0.1"
mkdir -p cadb
: >cadb/index.txt
echo 1000 >cadb/serial
cat >ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = cadb/index.txt
serial = cadb/serial
new_certs_dir = cadb
default_md = sha256
policy = any
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
subjectAltName = DNS:localhost,IP:127.0.0.1
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
CNF
openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
    -out expired.pem -startdate 20200101000000Z -enddate 20201231000000Z

key selfsigned
openssl req -x509 -new -key selfsigned.key -subj /CN=localhost -days 825 \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -out selfsigned.pem
