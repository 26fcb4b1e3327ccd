// The TLS client identity: reading the files, decoding and decrypting the private key, and the
// HTTPS client built from them. Every buffer that holds the key, in any form, wipes itself.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pn/bytes/bytes.hpp"
#include "pn/bytes/secure.hpp"
#include "pn/station/vopa_connect_params.hpp"
#include "pn/station/vopa_http.hpp"

namespace pn::station {

// Where the bytes stop being UTF-8, as a text; nullopt when they are valid.
std::optional<std::string> utf8_error(pn::bytes::ByteView bytes);

struct PemBlock {
    std::string label;
    pn::bytes::SecureBytes der;
};

// The first PEM block of the text; header lines inside it are refused.
std::expected<PemBlock, std::string> decode_pem_block(pn::bytes::ByteView text);

// PKCS#8 EncryptedPrivateKeyInfo DER -> the structure's fault, if any.
std::optional<std::string> check_encrypted_key_der(pn::bytes::ByteView der);

// Decrypts a PBES2 (PBKDF2 or scrypt) EncryptedPrivateKeyInfo to the PrivateKeyInfo DER.
std::expected<pn::bytes::SecureBytes, std::string> decrypt_private_key(
    pn::bytes::ByteView der, const pn::bytes::SecureBytes& passphrase);

// "decrypt private key: {}" around the decryption's error.
std::expected<pn::bytes::SecureBytes, std::string> decrypt_error_text(
    std::expected<pn::bytes::SecureBytes, std::string> result);

// "-----BEGIN PRIVATE KEY-----\n", base64 in lines of 64, "-----END PRIVATE KEY-----\n".
// Without padding the text is the identity's form; libcurl is given the padded form.
pn::bytes::SecureBytes private_key_pem(pn::bytes::ByteView der, bool padded);

// True when the URL's scheme is https (in any case).
bool is_https_url(std::string_view url);

// Steps of the connection set-up up to the built client (log events included). Fails with the
// set-up's texts, and before reading any file when the token or service URL is not https.
std::expected<std::unique_ptr<HttpTransport>, std::string> build_https_client(
    const VopaConnectParams& params);

}  // namespace pn::station
