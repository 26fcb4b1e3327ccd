// Builds crypto containers for the tests with OpenSSL directly (not with the station's code):
// payload plaintext, AES-256-CBC, outer header, RSA PKCS#1 v1.5 SHA-256 signature.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pn/bytes/bytes.hpp"

namespace pn::station::testing {

using bytes::Bytes;

// Appends the least significant byte first, so kWord4 = 0x11223344 becomes 44 33 22 11. All five
// words of the container header except the start code are written this way.
inline void put_le32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}
// Appends the most significant byte first, so 0x01020304 becomes 01 02 03 04. This is used for the
// start codes and the payload header words.
inline void put_be32(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}
// The 16-bit big-endian prefix in front of each payload field, so a 300-byte field gets 01 2C.
inline void put_be16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Counts up from first and wraps modulo 256, so filled(4, 0xFE) is FE FF 00 01. The tests give
// each region a different start value so the regions can be told apart when read back.
inline Bytes filled(std::size_t n, std::uint8_t first) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(first + i);
    }
    return out;
}

// Checksum length for algorithm bytes 0 to 3. It sets where the post-checksum word and the CID
// land; alg 2 puts the word at 25 + 48 = 73.
inline constexpr std::array<std::size_t, 4> kChecksumLen = {32, 64, 48, 64};

// Each optional length, when set, is written into the header in place of the real size. This lets
// a test make the header disagree with the bytes that follow.
struct ContainerSpec {
    // Written to offset 24 as given. Values of 4 and above still get the checksum length of
    // algorithm 0.
    std::uint8_t checksum_alg = 0;
    Bytes between;  // bytes after the fixed header, before the payload
    Bytes payload;
    // Appended right after the payload. The trailing bytes come after it and are counted by no
    // length field.
    Bytes signature;
    Bytes trailing;
    std::optional<std::uint32_t> header_len;  // default: end of the fixed header + between
    // Written at offset 12 in place of payload.size().
    std::optional<std::uint32_t> payload_len;
    std::optional<std::uint32_t> signature_len;
};

// Fixed header values the tests read back.
inline constexpr std::uint32_t kWord4 = 0x11223344;
inline constexpr std::uint8_t kByte20 = 0xA0;
// Stored little-endian, so bytes 21 and 22 are B1 B2.
inline constexpr std::uint16_t kU16At21 = 0xB2B1;
inline constexpr std::uint8_t kByte23 = 0xC3;
inline constexpr std::uint32_t kPostWord = 0x55667788;

// The header is laid out as: the big-endian start code at 0, then little-endian words at 4
// (kWord4), 8 (header_len), 12 (payload_len) and 16 (signature_len). Bytes 20 to 23 are fixed, and
// the algorithm byte is at 24. Next come the checksum from 25, the post-checksum word, and the
// 64-byte CID. For alg 0 with nothing in between, the fixed part ends at 25 + 32 + 68 = 125.
inline Bytes build_container(const ContainerSpec& s) {
    // Out-of-range algorithm bytes use the layout of index 0, which keeps the array index in
    // bounds. The raw byte at 24 is still written as given, so tests can supply unknown
    // algorithms.
    const std::size_t alg_index = s.checksum_alg < 4 ? s.checksum_alg : 0;
    // 68 is the 4-byte post-checksum word plus the 64-byte CID.
    const std::size_t fixed_end = 25 + kChecksumLen[alg_index] + 68;
    Bytes out;
    put_be32(out, 0x53454301);
    put_le32(out, kWord4);
    // By default header_len points just past between, where the payload starts.
    put_le32(out, s.header_len.value_or(static_cast<std::uint32_t>(fixed_end + s.between.size())));
    put_le32(out, s.payload_len.value_or(static_cast<std::uint32_t>(s.payload.size())));
    put_le32(out, s.signature_len.value_or(static_cast<std::uint32_t>(s.signature.size())));
    out.push_back(kByte20);
    out.push_back(static_cast<std::uint8_t>(kU16At21 & 0xFF));
    out.push_back(static_cast<std::uint8_t>(kU16At21 >> 8));
    out.push_back(kByte23);
    out.push_back(s.checksum_alg);
    // Not a real digest: a counting pattern from 0x40 that the parser tests compare back.
    const Bytes checksum = filled(kChecksumLen[alg_index], 0x40);
    out.insert(out.end(), checksum.begin(), checksum.end());
    put_le32(out, kPostWord);
    const Bytes cid = filled(64, 0x80);
    out.insert(out.end(), cid.begin(), cid.end());
    // The four parts are joined with no padding. Only the header lengths mark where one part ends.
    for (const Bytes* part : {&s.between, &s.payload, &s.signature, &s.trailing}) {
        out.insert(out.end(), part->begin(), part->end());
    }
    return out;
}

// build_payload extends trailer in place, so after a build the spec holds the trailer that was
// actually used.
struct PayloadSpec {
    std::vector<Bytes> fields;
    Bytes trailer;  // extended with EE bytes up to a whole number of blocks
    std::uint32_t start_code = 0x50415901;
    // Written as the area length at offset 16 in place of the real size.
    std::optional<std::uint32_t> tlv_len;
    Bytes raw_area;  // used instead of the fields when not empty
};

// Returns the plaintext; the trailer is filled up so the length is a multiple of 16.
inline Bytes build_payload(PayloadSpec& s) {
    // A non-empty raw_area is used verbatim. Otherwise each field is written as a big-endian
    // 16-bit length followed by its bytes.
    Bytes area = s.raw_area;
    if (area.empty()) {
        for (const auto& f : s.fields) {
            put_be16(area, static_cast<std::uint16_t>(f.size()));
            area.insert(area.end(), f.begin(), f.end());
        }
    }
    // The start code and three fixed words come first, then the area length at offset 16, so the
    // area always starts at byte 20.
    Bytes out;
    put_be32(out, s.start_code);
    put_be32(out, 0x01020304);
    put_be32(out, 0x05060708);
    put_be32(out, 0x090A0B0C);
    put_be32(out, s.tlv_len.value_or(static_cast<std::uint32_t>(area.size())));
    out.insert(out.end(), area.begin(), area.end());
    // The padding goes into the trailer itself. A 27-byte start with an empty trailer gets five EE
    // bytes and ends at 32.
    while ((out.size() + s.trailer.size()) % 16 != 0) {
        s.trailer.push_back(0xEE);
    }
    out.insert(out.end(), s.trailer.begin(), s.trailer.end());
    return out;
}

// Frees the context on every exit, including the throw below.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { ::EVP_CIPHER_CTX_free(c); }
};

// One call does a whole AES-256-CBC pass with an IV of zeros and padding turned off. The input
// must therefore be whole 16-byte blocks, or a step fails and this throws. Encrypt and decrypt use
// the same routine, chosen by the flag.
inline Bytes aes256_cbc(const std::array<std::uint8_t, 32>& key, const Bytes& data, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(::EVP_CIPHER_CTX_new());
    const std::array<std::uint8_t, 16> iv{};
    // 16 spare bytes of room for the final call.
    Bytes out(data.size() + 16);
    int n = 0;
    int f = 0;
    if (::EVP_CipherInit_ex(ctx.get(), ::EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                            encrypt ? 1 : 0) != 1 ||
        ::EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        ::EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) !=
            1 ||
        ::EVP_CipherFinal_ex(ctx.get(), out.data() + n, &f) != 1) {
        throw std::runtime_error("test AES-256-CBC failed");
    }
    // With padding off, n + f equals data.size().
    out.resize(static_cast<std::size_t>(n + f));
    return out;
}

// Key bytes 0x30 through 0x4F. Both sides use it, so decrypt_payload with this key recovers what
// build_payload produced.
inline std::array<std::uint8_t, 32> test_container_key() {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(0x30 + i);
    }
    return key;
}

// ---- RSA ---------------------------------------------------------------------------------

struct PkeyFree {
    // Deleters for Pkey and Bio, so OpenSSL objects are freed when their holder goes out of scope.
    void operator()(EVP_PKEY* k) const { ::EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
    void operator()(BIO* b) const { ::BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The caller owns the returned key. A null result from OpenSSL becomes an exception.
inline Pkey generate_rsa(std::size_t bits) {
    Pkey key(::EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits));
    if (!key) {
        throw std::runtime_error("test RSA key generation failed");
    }
    return key;
}

// Drains the memory BIO in 512-byte reads until BIO_read returns 0 or less.
inline std::string bio_text(BIO* bio) {
    std::string out;
    std::array<char, 512> buf{};
    int n = 0;
    while ((n = ::BIO_read(bio, buf.data(), static_cast<int>(buf.size()))) > 0) {
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

// SubjectPublicKeyInfo as PEM, written by OpenSSL.
inline std::string public_pem(EVP_PKEY* key) {
    Bio bio(::BIO_new(::BIO_s_mem()));
    if (::PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        throw std::runtime_error("test PEM write failed");
    }
    return bio_text(bio.get());
}

// Wraps any bytes, well-formed DER or not, in PEM lines with the given label and no headers. The
// key-file tests feed hand-made encodings through it.
inline std::string pem_of(const Bytes& der, const char* label = "PUBLIC KEY") {
    Bio bio(::BIO_new(::BIO_s_mem()));
    if (::PEM_write_bio(bio.get(), label, "", der.data(), static_cast<long>(der.size())) <= 0) {
        throw std::runtime_error("test PEM write failed");
    }
    return bio_text(bio.get());
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { ::EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { ::EVP_PKEY_CTX_free(c); }
};

// RSASSA-PKCS1-v1_5 with SHA-256.
inline Bytes sign_pkcs1_sha256(EVP_PKEY* key, const Bytes& data) {
    // Signs in two passes. The first call with a null buffer reports the size, the second writes
    // the signature, and the resize keeps only what was written.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(::EVP_MD_CTX_new());
    std::size_t len = 0;
    if (::EVP_DigestSignInit(ctx.get(), nullptr, ::EVP_sha256(), nullptr, key) != 1 ||
        ::EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
        throw std::runtime_error("test sign failed");
    }
    Bytes sig(len);
    if (::EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
        throw std::runtime_error("test sign failed");
    }
    sig.resize(len);
    return sig;
}

// The raw private operation on a block as long as the modulus.
inline Bytes rsa_raw_private(EVP_PKEY* key, const Bytes& block) {
    // With RSA_NO_PADDING the block must be exactly as long as the modulus and lower in value. The
    // private exponent is applied directly, so a test chooses the block that verification will
    // recover.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(::EVP_PKEY_CTX_new(key, nullptr));
    std::size_t len = 0;
    if (::EVP_PKEY_sign_init(ctx.get()) != 1 ||
        ::EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        ::EVP_PKEY_sign(ctx.get(), nullptr, &len, block.data(), block.size()) != 1) {
        throw std::runtime_error("test raw RSA failed");
    }
    Bytes out(len);
    if (::EVP_PKEY_sign(ctx.get(), out.data(), &len, block.data(), block.size()) != 1) {
        throw std::runtime_error("test raw RSA failed");
    }
    out.resize(len);
    return out;
}

// Big-endian minimal bytes of n with no sign byte, 256 bytes for a 2048-bit key. The DER INTEGER
// of the same key is 257 bytes.
inline Bytes rsa_modulus(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    if (::EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
        throw std::runtime_error("test modulus read failed");
    }
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    ::BN_bn2bin(n, out.data());
    ::BN_free(n);
    return out;
}

inline Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned int len = 0;
    ::EVP_Digest(data.data(), data.size(), out.data(), &len, ::EVP_sha256(), nullptr);
    return out;
}

// A DER element with a definite length (short or long form).
inline Bytes der(std::uint8_t tag, const Bytes& content) {
    // Short form below 128. Otherwise 0x80 ORed with the byte count, followed by the big-endian
    // length with no leading zero, so 200 gives 81 C8 and 300 gives 82 01 2C.
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        Bytes len;
        // Prepends the low byte on each pass until the value is used up.
        for (std::size_t v = n; v != 0; v >>= 8) {
            len.insert(len.begin(), static_cast<std::uint8_t>(v));
        }
        out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Joins the parts in order.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// rsaEncryption AlgorithmIdentifier.
inline Bytes rsa_algorithm_id() {
    // A SEQUENCE of the OID and a NULL parameter.
    return der(0x30, cat({der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}),
                          der(0x05, {})}));
}

// SubjectPublicKeyInfo around an RSAPublicKey with the given INTEGER contents.
inline Bytes rsa_spki(const Bytes& n, const Bytes& e) {
    // The INTEGER contents go in as given, with no sign byte added and nothing trimmed. This lets
    // tests supply zero, empty or oversized moduli. The BIT STRING gets a leading 00 unused-bits
    // byte.
    const Bytes rsa_key = der(0x30, cat({der(0x02, n), der(0x02, e)}));
    return der(0x30, cat({rsa_algorithm_id(), der(0x03, cat({Bytes{0x00}, rsa_key}))}));
}

}  // namespace pn::station::testing
