#!/usr/bin/env bash
# make_tls.sh DIR: the certificates and keys of the backend's TLS tests, made with the openssl
# command into DIR (created; keys mode 0600 unless the test needs otherwise):
#   ca.pem                 the test CA
#   leaf.pem, leaf.key     localhost, 127.0.0.1 and ::1, valid now
#   expired.pem            the same key, validity ended in 2020
#   future.pem             the same key, validity starting in 2090
#   encrypted.key          a key under a password
#   other.key              a key that does not match leaf.pem
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
umask 077
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -subj /CN=zarno-test-ca -days 3650 -out ca.pem 2>/dev/null
key leaf.key
key other.key
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-256-cbc -pass pass:secret \
  -out encrypted.key 2>/dev/null
openssl req -new -key leaf.key -subj /CN=localhost -out leaf.csr 2>/dev/null
mkdir -p db
: > db/index.txt
echo 1000 > db/serial
cat > ca.cnf <<'CNF'
[ca]
default_ca = test
[test]
dir = .
database = ./db/index.txt
serial = ./db/serial
new_certs_dir = ./db
certificate = ./ca.pem
private_key = ./ca.key
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
x509_extensions = leaf
[anything]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
CNF
sign() {
  openssl ca -batch -config ca.cnf -in leaf.csr -out "$1" -startdate "$2" -enddate "$3" \
    -notext 2>/dev/null
}
sign leaf.pem 20200101000000Z 20991231000000Z
sign expired.pem 20190101000000Z 20200101000000Z
sign future.pem 20900101000000Z 20991231000000Z
