#include "vopa_identity.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "file_read.hpp"
#include "http_client.hpp"
#include "openssl_support.hpp"
#include "pn/bytes/codec.hpp"
#include "pn/log/log.hpp"
#include "pn/station/vopa_config.hpp"

namespace pn::station {
namespace {

constexpr std::string_view kTarget = "pn_dev_station::vopa_client";

struct X509Deleter {
    void operator()(X509* cert) const { ::X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct X509SigDeleter {
    void operator()(X509_SIG* sig) const { ::X509_SIG_free(sig); }
};
using X509SigPtr = std::unique_ptr<X509_SIG, X509SigDeleter>;
struct P8InfoDeleter {
    void operator()(PKCS8_PRIV_KEY_INFO* info) const { ::PKCS8_PRIV_KEY_INFO_free(info); }
};
using P8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8InfoDeleter>;
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { ::EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

pn::bytes::ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void append(pn::bytes::SecureBytes& out, std::string_view text) {
    out.append(as_bytes(text));
}

// Certificates of a PEM text, or the reader's fault.
std::expected<std::vector<X509Ptr>, std::string> read_certificates(pn::bytes::ByteView pem) {
    ::ERR_clear_error();
    auto bio = memory_bio(pem);
    std::vector<X509Ptr> certs;
    while (true) {
        X509Ptr cert(::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            if (last_error_is_no_start_line()) {
                ::ERR_clear_error();
                break;
            }
            return std::unexpected(openssl_error("unreadable certificate"));
        }
        certs.push_back(std::move(cert));
    }
    return certs;
}

}  // namespace

bool is_https_url(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    return url.size() >= kScheme.size() &&
           std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

std::optional<std::string> utf8_error(pn::bytes::ByteView bytes) {
    const std::size_t valid = bytes::utf8_valid_up_to(bytes);
    if (valid == bytes.size()) {
        return std::nullopt;
    }
    return fmt::format("invalid UTF-8 sequence at byte offset {}", valid);
}

std::expected<PemBlock, std::string> decode_pem_block(pn::bytes::ByteView text) {
    ::ERR_clear_error();
    auto bio = memory_bio(text);
    auto read = read_pem(bio.get(), PemLines::Exact);
    if (!read) {
        std::string error =
            last_error_is_no_start_line() ? "no PEM block found" : openssl_error("malformed PEM");
        ::ERR_clear_error();
        return std::unexpected(std::move(error));
    }
    if (read->has_headers) {
        return std::unexpected(std::string("header lines inside a PEM block are not supported"));
    }
    return PemBlock{std::move(read->label), std::move(read->der)};
}

std::optional<std::string> check_encrypted_key_der(pn::bytes::ByteView der) {
    ::ERR_clear_error();
    const unsigned char* p = der.data();
    X509SigPtr sig(::d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) {
        return openssl_error("not an EncryptedPrivateKeyInfo");
    }
    if (p != der.data() + der.size()) {
        return std::string("trailing bytes after the EncryptedPrivateKeyInfo");
    }
    return std::nullopt;
}

std::expected<pn::bytes::SecureBytes, std::string> decrypt_private_key(
    pn::bytes::ByteView der, const pn::bytes::SecureBytes& passphrase) {
    ::ERR_clear_error();
    const unsigned char* p = der.data();
    X509SigPtr sig(::d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) {
        return std::unexpected(openssl_error("not an EncryptedPrivateKeyInfo"));
    }
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* digest = nullptr;
    ::X509_SIG_get0(sig.get(), &algorithm, &digest);
    const ASN1_OBJECT* oid = nullptr;
    ::X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    if (::OBJ_obj2nid(oid) != NID_pbes2) {
        std::array<char, 80> name{};
        ::OBJ_obj2txt(name.data(), static_cast<int>(name.size()), oid, 0);
        return std::unexpected(
            fmt::format("unsupported encryption scheme {} (only PBES2 is supported)", name.data()));
    }
    if (passphrase.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(std::string("passphrase too long"));
    }
    P8InfoPtr info(::PKCS8_decrypt_ex(sig.get(), reinterpret_cast<const char*>(passphrase.data()),
                                      static_cast<int>(passphrase.size()), nullptr, nullptr));
    if (!info) {
        return std::unexpected(fmt::format("wrong passphrase or unsupported key encryption ({})",
                                           openssl_error("decryption failed")));
    }
    const int length = ::i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (length <= 0) {
        return std::unexpected(openssl_error("cannot encode the decrypted key"));
    }
    pn::bytes::SecureBytes plain(static_cast<std::size_t>(length));
    unsigned char* out = plain.data();
    if (::i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != length) {
        return std::unexpected(openssl_error("cannot encode the decrypted key"));
    }
    return plain;
}

std::expected<pn::bytes::SecureBytes, std::string> decrypt_error_text(
    std::expected<pn::bytes::SecureBytes, std::string> result) {
    if (!result) {
        return std::unexpected(fmt::format("decrypt private key: {}", result.error()));
    }
    return result;
}

pn::bytes::SecureBytes private_key_pem(pn::bytes::ByteView der, bool padded) {
    pn::bytes::SecureBytes base64(4 * ((der.size() + 2) / 3) + 1);
    const int written = ::EVP_EncodeBlock(base64.data(), der.data(), static_cast<int>(der.size()));
    std::size_t length = written > 0 ? static_cast<std::size_t>(written) : 0;
    if (!padded) {
        while (length > 0 && base64[length - 1] == '=') {
            --length;
        }
    }
    pn::bytes::SecureBytes pem;
    append(pem, "-----BEGIN PRIVATE KEY-----\n");
    for (std::size_t at = 0; at < length; at += 64) {
        pem.append(std::span<const std::uint8_t>(base64.data() + at,
                                                 std::min<std::size_t>(64, length - at)));
        append(pem, "\n");
    }
    append(pem, "-----END PRIVATE KEY-----\n");
    return pem;
}

std::expected<std::unique_ptr<HttpTransport>, std::string> build_https_client(
    const VopaConnectParams& params) {
    using pn::bytes::SecureBytes;
    if (params.accept_invalid_certs) {
        PN_WARN(
            kTarget,
            "TLS: server certificate validation is DISABLED (accept_invalid_certs=true) \u2014 dev "
            "configuration only");
    }
    // The client refuses any other scheme too; this names the setting to correct.
    if (!is_https_url(params.token_url)) {
        return std::unexpected(
            std::string("token URL must start with https:// (iam_base_url): only https is used"));
    }
    if (!is_https_url(params.base_url)) {
        return std::unexpected(std::string(
            "key service URL must start with https:// ([vopa] url): only https is used"));
    }
    auto ca = platform::read_small_file(params.ca_certificate_path);
    if (!ca) {
        return std::unexpected(
            fmt::format("read CA cert {}: {}", params.ca_certificate_path, ca.error()));
    }
    PN_INFO(kTarget, "CA cert loaded ({} bytes)", ca->size());
    auto cert = platform::read_small_file(params.client_certificate_path);
    if (!cert) {
        return std::unexpected(fmt::format("read client cert: {}", cert.error()));
    }
    auto key_file = platform::read_small_file(params.client_key_path);
    if (!key_file) {
        return std::unexpected(fmt::format("read key: {}", key_file.error()));
    }
    if (auto bad = utf8_error(key_file->view())) {
        return std::unexpected(fmt::format("key is not valid UTF-8: {}", *bad));
    }
    auto block = decode_pem_block(key_file->view());
    key_file->clear();
    if (!block) {
        return std::unexpected(fmt::format("parse key PEM: {}", block.error()));
    }
    SecureBytes key_der;
    if (block->label == "ENCRYPTED PRIVATE KEY") {
        if (params.passphrase.empty()) {
            return std::unexpected(
                std::string("private key is encrypted but no passphrase provided"));
        }
        if (auto bad = check_encrypted_key_der(block->der.view())) {
            return std::unexpected(fmt::format("parse encrypted key DER: {}", *bad));
        }
        auto plain = decrypt_error_text(decrypt_private_key(block->der.view(), params.passphrase));
        if (!plain) {
            return std::unexpected(std::move(plain.error()));
        }
        key_der = std::move(*plain);
    } else {
        key_der = std::move(block->der);
    }
    block->der.clear();

    // The identity text: certificate file, a line feed, the key re-labelled as PKCS#8.
    {
        SecureBytes identity(cert->view());
        append(identity, "\n");
        identity.append(private_key_pem(key_der.view(), false).view());
        PN_INFO(kTarget, "client identity: {} bytes", identity.size());
    }
    auto client_certs = read_certificates(cert->view());
    if (!client_certs) {
        return std::unexpected(fmt::format("load client identity: {}", client_certs.error()));
    }
    if (client_certs->empty()) {
        return std::unexpected(
            std::string("load client identity: no certificate in the client certificate file"));
    }

    auto roots = read_certificates(ca->view());
    if (!roots) {
        return std::unexpected(
            fmt::format("build HTTP client: invalid CA certificate: {}", roots.error()));
    }
    if (roots->empty()) {
        return std::unexpected(std::string("build HTTP client: no certificate in the CA file"));
    }
    ::ERR_clear_error();
    const unsigned char* p = key_der.data();
    P8InfoPtr info(::d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der.size())));
    if (!info || p != key_der.data() + key_der.size()) {
        ::ERR_clear_error();
        return std::unexpected(
            std::string("build HTTP client: the private key is not a PKCS#8 PrivateKeyInfo"));
    }
    PkeyPtr pkey(::EVP_PKCS82PKEY(info.get()));
    if (!pkey) {
        return std::unexpected(fmt::format("build HTTP client: unusable private key: {}",
                                           openssl_error("unknown key type")));
    }
    if (::X509_check_private_key(client_certs->front().get(), pkey.get()) != 1) {
        ::ERR_clear_error();
        return std::unexpected(std::string(
            "build HTTP client: the private key does not match the client certificate"));
    }

    TlsMaterial material;
    material.ca_pem.assign(reinterpret_cast<const char*>(ca->data()), ca->size());
    material.client_certificate_pem.assign(reinterpret_cast<const char*>(cert->data()),
                                           cert->size());
    material.client_key_pem = private_key_pem(key_der.view(), true);
    material.timeout = params.timeout.count() > 0 ? params.timeout : kDefaultHttpTimeout;
    material.accept_invalid_certs = params.accept_invalid_certs;
    auto transport = make_curl_transport(std::move(material));
    if (!transport) {
        return std::unexpected(fmt::format("build HTTP client: {}", transport.error()));
    }
    return std::move(*transport);
}

}  // namespace pn::station
