#!/usr/bin/env bash
# Makes the throwaway test PKI of the key-service fixture in OUTDIR: a test CA, the service's
# server certificate (127.0.0.1 and localhost), a client certificate with its key in every form the
# station must read, a second CA with a rogue client, and the service's container-signing key.
# Everything is made fresh per OUTDIR at test time and never committed. Running it again on a
# complete OUTDIR changes nothing; an incomplete one is made anew.
set -euo pipefail

out=${1:?usage: make-pki.sh OUTDIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

files=(ca.pem server.pem server-key.pem client.pem client-key-pkcs8.pem client-key-pbkdf2.pem
       client-key-scrypt.pem client-key-pkcs1.pem passphrase.txt other-ca.pem rogue-client.pem
       rogue-client-key.pem signing-key.pem signing-pubkey.pem other-signing-pubkey.pem
       signing-pubkey-pkcs1.pem ec-pubkey.pem client-key-legacy.pem)

complete=1
[ -f "$out/.pki-complete" ] || complete=0
for f in "${files[@]}"; do [ -s "$out/$f" ] || complete=0; done
if [ "$complete" = 1 ]; then
  exit 0
fi

umask 077
work=$(mktemp -d "$out/.pki.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

days=3650

new_ca() { # name subject
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1-key.pem" 2>/dev/null
  openssl req -x509 -new -key "$1-key.pem" -sha256 -days "$days" -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -out "$1.pem"
}

issue() { # name subject ca-name extfile
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1-key.pem" 2>/dev/null
  openssl req -new -key "$1-key.pem" -subj "$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3-key.pem" -CAcreateserial -sha256 \
    -days "$days" -extfile "$4" -out "$1.pem" 2>/dev/null
}

new_ca ca "/O=Pellanor Test/CN=Pellanor Test CA"
new_ca other-ca "/O=Elsewhere Test/CN=Elsewhere Test CA"

cat >server.ext <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
cat >client.ext <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF

issue server "/O=Pellanor Test/CN=localhost" ca server.ext
issue client "/O=Pellanor Test/CN=TPS-01 test station" ca client.ext
issue rogue-client "/O=Elsewhere Test/CN=rogue station" other-ca client.ext

# The client key in each form: plain PKCS#8, PBES2 with PBKDF2 and with scrypt, and PKCS#1.
openssl rand -hex 16 | tr -d '\n' >passphrase.txt
cp client-key.pem client-key-pkcs8.pem
openssl pkcs8 -topk8 -in client-key.pem -v2 aes-256-cbc -v2prf hmacWithSHA256 \
  -passout file:passphrase.txt -out client-key-pbkdf2.pem
openssl pkcs8 -topk8 -in client-key.pem -scrypt -passout file:passphrase.txt -out client-key-scrypt.pem
openssl rsa -in client-key.pem -traditional -out client-key-pkcs1.pem 2>/dev/null
# The old encrypted PEM form (Proc-Type and DEK-Info lines in the block), passphrase "pw".
openssl rsa -in client-key.pem -traditional -aes256 -passout pass:pw \
  -out client-key-legacy.pem 2>/dev/null

# The service's container-signing key; the station reads the public half as SubjectPublicKeyInfo.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out signing-key.pem 2>/dev/null
openssl pkey -in signing-key.pem -pubout -out signing-pubkey.pem
# Key files the signature check must refuse: another service's key (signatures do not match), the
# same key as a bare PKCS#1 RSAPublicKey, and an elliptic-curve public key.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other-signing-key.pem 2>/dev/null
openssl pkey -in other-signing-key.pem -pubout -out other-signing-pubkey.pem
openssl rsa -in signing-key.pem -RSAPublicKey_out -out signing-pubkey-pkcs1.pem 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec-key.pem 2>/dev/null
openssl pkey -in ec-key.pem -pubout -out ec-pubkey.pem

grep -q 'BEGIN ENCRYPTED PRIVATE KEY' client-key-pbkdf2.pem
grep -q 'BEGIN ENCRYPTED PRIVATE KEY' client-key-scrypt.pem
grep -q 'BEGIN RSA PRIVATE KEY' client-key-pkcs1.pem
grep -q 'Proc-Type:' client-key-legacy.pem
grep -q 'BEGIN PUBLIC KEY' signing-pubkey.pem
grep -q 'BEGIN RSA PUBLIC KEY' signing-pubkey-pkcs1.pem
openssl verify -CAfile ca.pem server.pem client.pem >/dev/null

# The CAs' own keys are not needed by anything after this point.
for f in "${files[@]}"; do mv -f "$f" "$out/$f"; done
chmod 644 "$out"/ca.pem "$out"/other-ca.pem "$out"/server.pem "$out"/client.pem \
  "$out"/rogue-client.pem "$out"/signing-pubkey.pem "$out"/other-signing-pubkey.pem \
  "$out"/signing-pubkey-pkcs1.pem "$out"/ec-pubkey.pem
touch "$out/.pki-complete"
