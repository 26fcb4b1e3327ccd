// The service's signature over a container: SHA-256 of the signed part, the RSA public
// operation with the key from the signing-key file, and the comparison with the digest's encoding.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "openssl_support.hpp"
#include "pn/station/container_parser.hpp"

namespace pn::station {
namespace {

// Deleters so that big numbers and their scratch context are freed on every early return.
struct BnFree {
    void operator()(BIGNUM* bn) const { ::BN_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { ::BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// DigestInfo of SHA-256 (RFC 8017, section 9.2, note 1).
constexpr std::array<std::uint8_t, 19> kSha256DigestInfo = {
    0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// The body must be one DER SEQUENCE with a canonical header whose length covers it exactly.
std::expected<void, std::string> check_single_sequence(bytes::ByteView der) {
    if (der.empty()) {
        return std::unexpected(std::string("empty body"));
    }
    if (der[0] != 0x30) {
        return std::unexpected(fmt::format("body is not a DER SEQUENCE (tag 0x{:02X})", der[0]));
    }
    if (der.size() < 2) {
        return std::unexpected(std::string("DER header truncated"));
    }
    std::uint64_t length = der[1];
    std::size_t header = 2;
    // 0x80 is the indefinite-length form, which DER forbids.
    if (der[1] == 0x80) {
        return std::unexpected(std::string("indefinite DER length"));
    }
    // Long form: the low seven bits count the length bytes. Example: 30 82 01 22 gives count 2,
    // length 0x0122 = 290 and a 4-byte header, so the body must be exactly 294 bytes.
    if (der[1] > 0x80) {
        const std::size_t count = der[1] & 0x7Fu;
        if (count > 8) {
            return std::unexpected(std::string("DER length too large"));
        }
        if (count > der.size() - 2) {
            return std::unexpected(std::string("DER header truncated"));
        }
        // A leading zero length byte, or a long-form length below 0x80, has a shorter encoding and
        // is rejected as non-canonical.
        if (der[2] == 0) {
            return std::unexpected(std::string("non-canonical DER length"));
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = length << 8 | der[2 + i];
        }
        if (length < 0x80) {
            return std::unexpected(std::string("non-canonical DER length"));
        }
        header += count;
    }
    if (length != der.size() - header) {
        return std::unexpected(
            fmt::format("DER length {} does not match the body ({} bytes after the header)", length,
                        der.size() - header));
    }
    return {};
}

Bn bn_from(bytes::ByteView bytes) {
    return Bn(::BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

bytes::ByteView strip_leading_zeros(bytes::ByteView bytes) {
    const auto first =
        std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
    return bytes.subspan(static_cast<std::size_t>(first - bytes.begin()));
}

bool all_zero(bytes::ByteView bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// Reads the length octets at pos and advances pos past them; the caller must already have stepped
// past the tag. Short form returns the byte itself, so 0x45 gives 69. Long form reads count
// big-endian bytes, so 82 01 00 gives 256.
std::expected<std::uint64_t, std::string> read_der_length(bytes::ByteView der, std::size_t& pos) {
    if (pos >= der.size()) {
        return std::unexpected(std::string("unexpected end of ASN.1"));
    }
    const std::uint8_t first = der[pos++];
    if (first < 0x80) {
        return first;
    }
    const std::size_t count = first & 0x7Fu;
    if (count > der.size() - pos) {
        return std::unexpected(std::string("ASN.1 length truncated"));
    }
    // More than eight bytes would silently wrap a 64-bit length.
    if (count > 8) {
        return std::unexpected(std::string("ASN.1 length too large"));
    }
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        length = length << 8 | der[pos + i];
    }
    pos += count;
    return length;
}

// Walks the layout of an X.509 SubjectPublicKeyInfo. The outer tag at index 0 is skipped unchecked
// and the AlgorithmIdentifier is skipped by its length. The BIT STRING's unused-bits byte must be
// zero, and the inner SEQUENCE must hold INTEGER n and then INTEGER e.
std::expected<RsaPublicKeyDer, std::string> read_rsa_public_key_der(bytes::ByteView d) {
    // Lengths are 64-bit; every comparison is written as `length > size - position`.
    std::size_t p = 1;
    // The outer length is read only to move p past it.
    if (auto outer = read_der_length(d, p); !outer) {
        return std::unexpected(std::move(outer.error()));
    }
    if (p >= d.size() || d[p] != 0x30) {
        return std::unexpected(std::string("expected AlgorithmIdentifier SEQUENCE"));
    }
    ++p;
    const auto algorithm_len = read_der_length(d, p);
    if (!algorithm_len) {
        return std::unexpected(algorithm_len.error());
    }
    // An AlgorithmIdentifier longer than the remaining data moves p to the end, so the BIT STRING
    // check below fails.
    p = *algorithm_len > d.size() - p ? d.size() : p + static_cast<std::size_t>(*algorithm_len);
    if (p >= d.size() || d[p] != 0x03) {
        return std::unexpected(std::string("expected BIT STRING tag"));
    }
    ++p;
    const auto bit_len = read_der_length(d, p);
    if (!bit_len) {
        return std::unexpected(bit_len.error());
    }
    if (*bit_len == 0 || *bit_len > d.size() - p) {
        return std::unexpected(std::string("ASN.1 BIT STRING length out of bounds"));
    }
    if (d[p] != 0x00) {
        return std::unexpected(std::string("expected zero unused bits"));
    }
    // The first content byte held the unused-bit count; the rest is the key SEQUENCE.
    const bytes::ByteView inner = d.subspan(p + 1, static_cast<std::size_t>(*bit_len) - 1);
    if (inner.empty() || inner[0] != 0x30) {
        return std::unexpected(std::string("expected inner SEQUENCE"));
    }
    std::size_t q = 1;
    if (auto inner_len = read_der_length(inner, q); !inner_len) {
        return std::unexpected(std::move(inner_len.error()));
    }
    RsaPublicKeyDer key;
    for (const bool modulus : {true, false}) {
        if (q >= inner.size() || inner[q] != 0x02) {
            return std::unexpected(
                std::string(modulus ? "expected INTEGER (n)" : "expected INTEGER (e)"));
        }
        ++q;
        const auto len = read_der_length(inner, q);
        if (!len) {
            return std::unexpected(len.error());
        }
        if (*len > inner.size() - q) {
            return std::unexpected(std::string(modulus ? "INTEGER (n) length out of bounds"
                                                       : "INTEGER (e) length out of bounds"));
        }
        // n and e are views into `d`, not copies, so the key is usable only while that buffer
        // lives. The INTEGER bytes keep any leading zero sign byte.
        const auto value = inner.subspan(q, static_cast<std::size_t>(*len));
        q += value.size();
        (modulus ? key.modulus : key.exponent) = value;
    }
    return key;
}

// Accepts exactly one PEM block without headers whose DER is a single canonical SEQUENCE.
std::expected<bytes::Bytes, std::string> decode_pem_der(std::string_view pem_text) {
    if (pem_text.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(std::string("key file too large"));
    }
    ::ERR_clear_error();
    const auto bio = memory_bio(
        bytes::ByteView(reinterpret_cast<const std::uint8_t*>(pem_text.data()), pem_text.size()));
    if (!bio) {
        return std::unexpected(openssl_reason("cannot open memory buffer"));
    }
    const auto block = read_pem(bio.get(), PemLines::TrimTrailing);
    if (!block) {
        return std::unexpected(openssl_reason("no PEM block"));
    }
    if (block->has_headers) {
        return std::unexpected(std::string("PEM headers are not allowed"));
    }
    // A second read must find nothing. Its expected failure leaves entries in the error queue,
    // which are cleared next.
    const bool another = read_pem(bio.get(), PemLines::TrimTrailing).has_value();
    ::ERR_clear_error();
    if (another) {
        return std::unexpected(std::string("more than one PEM block"));
    }
    bytes::Bytes der(block->der.begin(), block->der.end());
    if (auto checked = check_single_sequence(der); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return der;
}

std::vector<std::string> hex_byte_list(bytes::ByteView bytes) {
    std::vector<std::string> out;
    out.reserve(bytes.size());
    for (const auto b : bytes) {
        out.push_back(fmt::format("{:02X}", b));
    }
    return out;
}

std::expected<void, std::string> verify_container_signature(const ParsedContainer& container,
                                                            std::string_view pem_text) {
    if (container.signature.empty()) {
        return std::unexpected(std::string("Container signature is empty \u2014 cannot verify"));
    }
    // The signed part is the first header_len + payload_len bytes of raw; the signature bytes
    // after it are excluded.
    const std::uint64_t signed_len =
        std::uint64_t{container.header.header_len} + container.header.payload_len;
    if (signed_len > container.raw.size()) {
        return std::unexpected(
            fmt::format("signed part of {} bytes exceeds the container ({} bytes)", signed_len,
                        container.raw.size()));
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int digest_len = 0;
    if (::EVP_Digest(container.raw.data(), static_cast<std::size_t>(signed_len), digest.data(),
                     &digest_len, ::EVP_sha256(), nullptr) != 1) {
        return std::unexpected(std::string("SHA-256 failed"));
    }

    const auto der = decode_pem_der(pem_text);
    if (!der) {
        return std::unexpected(fmt::format("parse PEM: {}", der.error()));
    }
    const auto key = read_rsa_public_key_der(*der);
    if (!key) {
        return std::unexpected(key.error());
    }

    const auto modulus = strip_leading_zeros(key->modulus);
    if (modulus.empty()) {
        return std::unexpected(std::string("RSA modulus is zero"));
    }
    // Compare lengths before converting: a signature may be up to 4 GiB long.
    const auto sig = strip_leading_zeros(container.signature);
    const BnCtx ctx(::BN_CTX_new());
    const Bn n = bn_from(modulus);
    const Bn e = bn_from(strip_leading_zeros(key->exponent));
    if (!ctx || !n || !e) {
        return std::unexpected(std::string("RSA: out of memory"));
    }
    Bn s;
    // A signature with more significant bytes than the modulus is never converted. s then stays
    // null and is rejected as not below the modulus.
    if (sig.size() <= modulus.size()) {
        s = bn_from(sig);
        if (!s) {
            return std::unexpected(std::string("RSA: out of memory"));
        }
    }
    if (!s || ::BN_cmp(s.get(), n.get()) >= 0) {
        return std::unexpected(std::string("RSA signature value is not below the modulus"));
    }
    const Bn m(::BN_new());
    // m = s^e mod n, the RSA public operation.
    if (!m || ::BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get()) != 1) {
        return std::unexpected(std::string("RSA public operation failed"));
    }

    // M: m big-endian, left-padded to the encoded modulus length L.
    const std::size_t l = key->modulus.size();
    // l counts the encoded INTEGER bytes, which may include a leading zero sign byte, so l can
    // exceed k by that byte. m fits because m < n.
    bytes::Bytes big_m(l, 0);
    if (::BN_bn2binpad(m.get(), big_m.data(), static_cast<int>(l)) < 0) {
        return std::unexpected(std::string("RSA public operation failed"));
    }

    const std::size_t k = modulus.size();
    // EMSA-PKCS1-v1_5 needs at least eight 0xFF bytes, so 62 bytes is the shortest modulus that
    // can hold the encoding.
    constexpr std::size_t kMinEncoded = 2 + 8 + 1 + kSha256DigestInfo.size() + 32;
    if (k >= kMinEncoded) {
        // Example with a 2048-bit key: l = 257 with the sign byte and k = 256. expected is then 00
        // 01, 202 bytes of FF at indices 2 to 203, 00 at 204, the 19 DigestInfo bytes and the
        // 32-byte digest.
        bytes::Bytes expected(k, 0xFF);
        expected[0] = 0x00;
        expected[1] = 0x01;
        const std::size_t tail = kSha256DigestInfo.size() + digest.size();
        expected[k - tail - 1] = 0x00;
        std::copy(kSha256DigestInfo.begin(), kSha256DigestInfo.end(),
                  expected.end() - static_cast<std::ptrdiff_t>(tail));
        std::copy(digest.begin(), digest.end(), expected.end() - 32);
        const auto mv = bytes::ByteView(big_m);
        // Leading bytes of big_m beyond k must be zero, and the last k bytes are compared with
        // CRYPTO_memcmp.
        if (all_zero(mv.first(l - k)) &&
            ::CRYPTO_memcmp(mv.data() + (l - k), expected.data(), k) == 0) {
            return {};
        }
    }
    // Also accepted: a decoded value that is just the digest, left-padded with zeros.
    if (l >= 32) {
        const auto mv = bytes::ByteView(big_m);
        if (all_zero(mv.first(l - 32)) &&
            ::CRYPTO_memcmp(mv.data() + (l - 32), digest.data(), 32) == 0) {
            return {};
        }
    }
    // On a mismatch, the error shows up to the first 16 decoded bytes and the digest in hex.
    const auto shown = bytes::ByteView(big_m).first(std::min<std::size_t>(16, l));
    std::string hash;
    for (const auto b : digest) {
        hash += fmt::format("{:02X}", b);
    }
    return std::unexpected(fmt::format("RSA mismatch: dec[0..16]={} hash={}",
                                       fmt::join(hex_byte_list(shown), " "), hash));
}

}  // namespace pn::station
