/*
 * Tests verify_container_signature, the public key readers decode_pem_der and
 * read_rsa_public_key_der, read_der_length and hex_byte_list. The signature tests share two
 * 2048-bit RSA keys made once per suite. Their containers are signed by OpenSSL over header plus
 * payload, then altered in the raw bytes or in the parsed struct. This reaches each outcome:
 * acceptance, a digest mismatch quoting the first 16 decrypted bytes and the expected hash, the
 * range failure, an empty signature, and a signed span longer than raw. The key-file and
 * DER-length tests are tables of malformed encodings with exact error texts, and the last test
 * reads the key file shipped in data/.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "container_fixture.hpp"
#include "pn/station/container_parser.hpp"

namespace pn::station {
namespace {

using namespace pn::station::testing;

// Two uppercase hex digits per byte with no separators, the form the mismatch errors use after
// hash=.
std::string upper_hex(const Bytes& bytes) {
    std::string out;
    for (const auto b : bytes) {
        out += fmt::format("{:02X}", b);
    }
    return out;
}

// The suite shares two RSA keys through static raw pointers. SetUpTestSuite takes ownership from
// the Pkey holders, and TearDownTestSuite frees them.
class SignatureCheck : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // release() hands ownership to the static pointer, so the key outlives this call.
        key_ = generate_rsa(2048).release();
        other_key_ = generate_rsa(2048).release();
        // The other key's signatures must stay below this key's modulus, or the check stops at
        // the range test before it can compare digests.
        if (modulus_cmp(other_key_, key_) > 0) {
            // After the swap, key_ always has the larger modulus.
            std::swap(key_, other_key_);
        }
    }
    // The sign of BN_cmp: the result is positive when a's modulus is the larger.
    static int modulus_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
        BIGNUM* na = nullptr;
        BIGNUM* nb = nullptr;
        ::EVP_PKEY_get_bn_param(a, OSSL_PKEY_PARAM_RSA_N, &na);
        ::EVP_PKEY_get_bn_param(b, OSSL_PKEY_PARAM_RSA_N, &nb);
        const int cmp = ::BN_cmp(na, nb);
        ::BN_free(na);
        ::BN_free(nb);
        return cmp;
    }
    static void TearDownTestSuite() {
        ::EVP_PKEY_free(key_);
        ::EVP_PKEY_free(other_key_);
    }

    // A container whose signature covers everything up to the signature.
    static Bytes signed_container(EVP_PKEY* key, Bytes trailing = {}) {
        // The first build uses a 256-byte placeholder so that signature_len and every offset match
        // the final container. Everything before the placeholder is signed, 125 + 2 + 48 = 175
        // bytes. The second build then swaps in the real signature. Trailing bytes are added only
        // in the second build, so they stay outside the signed part.
        ContainerSpec s;
        s.between = {0x01, 0x02};
        s.payload = filled(48, 0x10);
        s.signature = Bytes(256, 0);
        const Bytes unsigned_raw = build_container(s);
        // Drops exactly the placeholder. No trailing bytes are present yet.
        const Bytes signed_part(unsigned_raw.begin(), unsigned_raw.end() - 256);
        s.signature = sign_pkcs1_sha256(key, signed_part);
        s.trailing = std::move(trailing);
        return build_container(s);
    }

    // value() throws on a parse failure, so a fixture mistake ends the test at once.
    static ParsedContainer parsed(const Bytes& raw) { return parse_container(raw).value(); }

    // The span the check hashes is header_len + payload_len bytes from the start of raw, for
    // example 127 + 48 = 175.
    static Bytes signed_part(const ParsedContainer& c) {
        return Bytes(c.raw.begin(), c.raw.begin() + c.header.header_len + c.header.payload_len);
    }

    static inline EVP_PKEY* key_ = nullptr;
    static inline EVP_PKEY* other_key_ = nullptr;
};

// A 2048-bit modulus has its top bit set, so its DER INTEGER carries a 00 sign byte, giving 257
// bytes.
TEST_F(SignatureCheck, AcceptsAPkcs1Sha256SignatureWithALeadingZeroModulus) {
    // OpenSSL writes a 2048-bit modulus with a leading 00 (L = 257); a good signature passes.
    const auto der = decode_pem_der(public_pem(key_)).value();
    ASSERT_EQ(read_rsa_public_key_der(der).value().modulus.size(), 257U);
    const auto c = parsed(signed_container(key_));
    const auto result = verify_container_signature(c, public_pem(key_));
    EXPECT_TRUE(result.has_value()) << result.error();
}

TEST_F(SignatureCheck, RejectsAChangedPayloadByteWithTheMismatchText) {
    Bytes raw = signed_container(key_);
    // header_len is 127, so the payload runs from 127 to 175 and offset 133 lies inside it.
    raw[128 + 5] ^= 0x01;  // inside the payload
    const auto c = parsed(raw);
    const auto result = verify_container_signature(c, public_pem(key_));
    ASSERT_FALSE(result.has_value());
    // The decrypted block is still a valid encoding, of the old digest: 00 (L - k), 00 01 FF...
    EXPECT_EQ(result.error(),
              "RSA mismatch: dec[0..16]=00 00 01 FF FF FF FF FF FF FF FF FF FF FF FF FF hash=" +
                  upper_hex(sha256(signed_part(c))));
}

TEST_F(SignatureCheck, RejectsAChangedHeaderByteBeforeThePayload) {
    Bytes raw = signed_container(key_);
    raw[125] ^= 0x80;  // uninterpreted byte between fixed header and payload: still signed
    const auto result = verify_container_signature(parsed(raw), public_pem(key_));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("RSA mismatch: ")) << result.error();
}

// The flipped byte is part of the trailing bytes, which lie past header_len + payload_len, so the
// signature still matches.
TEST_F(SignatureCheck, IgnoresChangedBytesAfterTheSignature) {
    const auto with_tail = parsed(signed_container(key_, {0x01, 0x02, 0x03}));
    Bytes changed_raw = with_tail.raw;
    changed_raw.back() ^= 0xFF;
    const auto result = verify_container_signature(parsed(changed_raw), public_pem(key_));
    EXPECT_TRUE(result.has_value()) << result.error();
}

// key_ has the larger modulus, so the other key's signature passes the range test. Decrypting it
// with key_ yields an unrelated block, and the check reaches the digest comparison.
TEST_F(SignatureCheck, RejectsTheSignatureOfAnotherKey) {
    const auto c = parsed(signed_container(other_key_));
    const auto result = verify_container_signature(c, public_pem(key_));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("RSA mismatch: dec[0..16]=")) << result.error();
    EXPECT_TRUE(result.error().ends_with(" hash=" + upper_hex(sha256(signed_part(c)))));
}

// The block is zeros except for the 32-byte digest at the end. It has no PKCS#1 padding and no
// DigestInfo, and the check accepts it.
TEST_F(SignatureCheck, AcceptsTheBareDigestAsANumber) {
    auto c = parsed(signed_container(key_));
    Bytes block(256, 0);
    const Bytes digest = sha256(signed_part(c));
    std::copy(digest.begin(), digest.end(), block.end() - 32);
    // The raw private operation on the chosen block means the public operation in the check gives
    // that same block back.
    c.signature = rsa_raw_private(key_, block);
    const auto result = verify_container_signature(c, public_pem(key_));
    EXPECT_TRUE(result.has_value()) << result.error();
}

// Zero raised to e is zero, so the decrypted block is all zeros and its first 16 bytes print as
// zeros.
TEST_F(SignatureCheck, AllZeroSignatureShowsSixteenZeroGroups) {
    auto c = parsed(signed_container(key_));
    c.signature.assign(256, 0);
    const auto result = verify_container_signature(c, public_pem(key_));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "RSA mismatch: dec[0..16]=00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 hash=" +
                  upper_hex(sha256(signed_part(c))));
}

// n, and n behind 00 00, are equal to the modulus. 01 followed by n and 256 FF bytes are larger.
// The 00 00 case shows that the range test compares values, not byte lengths.
TEST_F(SignatureCheck, RefusesASignatureValueNotBelowTheModulus) {
    auto c = parsed(signed_container(key_));
    const Bytes n = rsa_modulus(key_);
    for (const Bytes& sig :
         {n, cat({Bytes{0x00, 0x00}, n}), cat({Bytes{0x01}, n}), Bytes(256, 0xFF)}) {
        c.signature = sig;
        const auto result = verify_container_signature(c, public_pem(key_));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "RSA signature value is not below the modulus");
    }
    // One below the modulus is a number the check works on (and rejects as a mismatch).
    Bytes below = n;
    // An RSA modulus is odd, so its last byte is nonzero and subtracting one needs no borrow.
    below.back() = static_cast<std::uint8_t>(below.back() - 1);
    c.signature = below;
    const auto result = verify_container_signature(c, public_pem(key_));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("RSA mismatch: ")) << result.error();
}

TEST(SignatureCheckEmpty, EmptySignatureFailsBeforeTheKeyIsRead) {
    // An empty signature is reported even when the key file is not PEM at all.
    ContainerSpec s;
    s.payload = filled(16, 0x01);
    const auto c = parse_container(build_container(s)).value();
    const auto result = verify_container_signature(c, "not a key file");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Container signature is empty \u2014 cannot verify");
}

TEST(SignatureCheckSmallKey, ShowsAllOfAShortBlock) {
    // n = 0x00C5 (L = 2): M is two bytes, both shown.
    ContainerSpec s;
    s.payload = filled(16, 0x01);
    s.signature = {0x00};
    const auto c = parse_container(build_container(s)).value();
    const auto result = verify_container_signature(c, pem_of(rsa_spki({0x00, 0xC5}, {0x03})));
    ASSERT_FALSE(result.has_value());
    // The block is as long as the modulus INTEGER, L = 2 bytes here. The signed span is 125 + 16 =
    // 141 bytes.
    EXPECT_EQ(result.error(), "RSA mismatch: dec[0..16]=00 00 hash=" +
                                  upper_hex(sha256(Bytes(c.raw.begin(), c.raw.begin() + 141))));
}

TEST(SignatureCheckHandBuilt, RejectsASignedPartBeyondTheRawBytes) {
    // A container assembled by hand must not make the digest read past its bytes.
    ParsedContainer c;
    c.header.header_len = 100;
    c.header.payload_len = 50;
    c.raw = filled(120, 0);
    c.signature = {0x01};
    const auto result = verify_container_signature(c, "");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "signed part of 150 bytes exceeds the container (120 bytes)");
}

// ---- Key files -------------------------------------------------------------------------------

struct KeyFileCase {
    const char* name;
    std::string pem;
    std::string error;
};

void PrintTo(const KeyFileCase& row, std::ostream* os) {
    *os << row.name;
}

class KeyFiles : public ::testing::TestWithParam<KeyFileCase> {};

// The two-byte signature is nonzero, which gets past the empty-signature test, so each row fails
// on its key text.
TEST_P(KeyFiles, RejectMalformedKeys) {
    ContainerSpec s;
    s.payload = filled(16, 0x01);
    s.signature = {0x01, 0x02};
    const auto c = parse_container(build_container(s)).value();
    const auto result = verify_container_signature(c, GetParam().pem);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().error);
}

// A 64-byte INTEGER content with a 00 before C5, so the top bit needs the sign byte.
const Bytes kN = cat({Bytes{0x00, 0xC5}, filled(62, 0x11)});
const Bytes kE = {0x01, 0x00, 0x01};
// kRsaKey is 73 bytes. rsa_spki(kN, kE) is 93 bytes: a two-byte header plus 91 bytes of content,
// the 91 that the length-mismatch rows quote against 92 and 90.
const Bytes kRsaKey = der(0x30, cat({der(0x02, kN), der(0x02, kE)}));

// Puts any bytes into the BIT STRING: no unused-bits byte, a nonzero one, or a broken inner key.
Bytes spki_with_bit_string(const Bytes& bit_string_content) {
    return der(0x30, cat({rsa_algorithm_id(), der(0x03, bit_string_content)}));
}

// A real SubjectPublicKeyInfo from OpenSSL for a P-256 key. It gets past the AlgorithmIdentifier,
// and the failure comes from the BIT STRING content, which is not a SEQUENCE.
std::string ec_public_pem() {
    Pkey key(::EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    return public_pem(key.get());
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyFiles,
    ::testing::Values(
        // PEM and the outer element.
        KeyFileCase{"not_pem", "hello", "parse PEM: no start line"},
        KeyFileCase{"end_label_differs",
                    "-----BEGIN PUBLIC KEY-----\nMAA=\n-----END PRIVATE KEY-----\n",
                    "parse PEM: bad end line"},
        KeyFileCase{"pem_headers",
                    "-----BEGIN PUBLIC KEY-----\nProc-Type: 4,ENCRYPTED\n\nMAA=\n-----END PUBLIC "
                    "KEY-----\n",
                    "parse PEM: PEM headers are not allowed"},
        KeyFileCase{"two_blocks", pem_of(rsa_spki(kN, kE)) + pem_of(rsa_spki(kN, kE)),
                    "parse PEM: more than one PEM block"},
        KeyFileCase{"integer_body", pem_of(der(0x02, {0x05})),
                    "parse PEM: body is not a DER SEQUENCE (tag 0x02)"},
        KeyFileCase{"sequence_then_more", pem_of(cat({rsa_spki(kN, kE), Bytes{0x00}})),
                    "parse PEM: DER length 91 does not match the body (92 bytes after the header)"},
        KeyFileCase{"sequence_cut_short",
                    [] {
                        // Drops the last byte, so 90 content bytes follow the header that
                        // announces 91.
                        Bytes key = rsa_spki(kN, kE);
                        key.pop_back();
                        return pem_of(key);
                    }(),
                    "parse PEM: DER length 91 does not match the body (90 bytes after the header)"},
        KeyFileCase{"non_canonical_long_length", pem_of({0x30, 0x81, 0x03, 0x02, 0x01, 0x00}),
                    "parse PEM: non-canonical DER length"},
        KeyFileCase{"length_with_leading_zero", pem_of({0x30, 0x82, 0x00, 0x01, 0x00}),
                    "parse PEM: non-canonical DER length"},
        KeyFileCase{"indefinite_length", pem_of({0x30, 0x80, 0x00, 0x00}),
                    "parse PEM: indefinite DER length"},
        KeyFileCase{"outer_length_nine_bytes", pem_of({0x30, 0x89, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}),
                    "parse PEM: DER length too large"},
        KeyFileCase{"outer_header_truncated", pem_of({0x30, 0x84, 0x01}),
                    "parse PEM: DER header truncated"},
        // The walk.
        KeyFileCase{"bare_pkcs1_key", pem_of(kRsaKey), "expected AlgorithmIdentifier SEQUENCE"},
        KeyFileCase{"elliptic_curve_key", ec_public_pem(), "expected inner SEQUENCE"},
        KeyFileCase{"unused_bits_one", pem_of(spki_with_bit_string(cat({Bytes{0x01}, kRsaKey}))),
                    "expected zero unused bits"},
        KeyFileCase{"length_84_with_two_bytes", pem_of({0x30, 0x04, 0x30, 0x84, 0x00, 0x00}),
                    "ASN.1 length truncated"},
        KeyFileCase{"tag_as_last_byte", pem_of({0x30, 0x01, 0x30}), "unexpected end of ASN.1"},
        KeyFileCase{"nine_length_bytes_inside",
                    pem_of({0x30, 0x0B, 0x30, 0x89, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}),
                    "ASN.1 length too large"},
        KeyFileCase{"algorithm_id_past_the_end", pem_of({0x30, 0x04, 0x30, 0x7F, 0x03, 0x00}),
                    "expected BIT STRING tag"},
        KeyFileCase{"algorithm_id_huge_length",
                    pem_of({0x30, 0x0C, 0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0,
                            0x03, 0x00}),
                    "expected BIT STRING tag"},
        KeyFileCase{"no_bit_string", pem_of(der(0x30, rsa_algorithm_id())),
                    "expected BIT STRING tag"},
        KeyFileCase{"bit_string_empty", pem_of(spki_with_bit_string({})),
                    "ASN.1 BIT STRING length out of bounds"},
        KeyFileCase{"bit_string_past_the_end",
                    pem_of(der(0x30, cat({rsa_algorithm_id(), Bytes{0x03, 0x05, 0x00, 0x30}}))),
                    "ASN.1 BIT STRING length out of bounds"},
        KeyFileCase{
            "bit_string_huge_length",
            pem_of(der(0x30, cat({rsa_algorithm_id(), Bytes{0x03, 0x88, 0xFF, 0xFF, 0xFF, 0xFF,
                                                            0xFF, 0xFF, 0xFF, 0xFF, 0x00}}))),
            "ASN.1 BIT STRING length out of bounds"},
        KeyFileCase{"bit_string_only_unused_bits", pem_of(spki_with_bit_string({0x00})),
                    "expected inner SEQUENCE"},
        KeyFileCase{"inner_sequence_without_length", pem_of(spki_with_bit_string({0x00, 0x30})),
                    "unexpected end of ASN.1"},
        KeyFileCase{"no_modulus", pem_of(spki_with_bit_string({0x00, 0x30, 0x00})),
                    "expected INTEGER (n)"},
        KeyFileCase{"modulus_past_the_end",
                    pem_of(spki_with_bit_string({0x00, 0x30, 0x04, 0x02, 0x05, 0x01, 0x02})),
                    "INTEGER (n) length out of bounds"},
        KeyFileCase{"modulus_huge_length",
                    pem_of(spki_with_bit_string({0x00, 0x30, 0x0A, 0x02, 0x88, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})),
                    "INTEGER (n) length out of bounds"},
        KeyFileCase{"modulus_length_truncated",
                    pem_of(spki_with_bit_string({0x00, 0x30, 0x03, 0x02, 0x82, 0x01})),
                    "ASN.1 length truncated"},
        KeyFileCase{"no_exponent",
                    pem_of(spki_with_bit_string(cat({Bytes{0x00}, der(0x30, der(0x02, kN))}))),
                    "expected INTEGER (e)"},
        KeyFileCase{"exponent_wrong_tag",
                    pem_of(spki_with_bit_string(
                        cat({Bytes{0x00}, der(0x30, cat({der(0x02, kN), der(0x04, kE)}))}))),
                    "expected INTEGER (e)"},
        KeyFileCase{"exponent_past_the_end",
                    pem_of(spki_with_bit_string(cat(
                        {Bytes{0x00}, der(0x30, cat({der(0x02, kN), Bytes{0x02, 0x09, 0x01}}))}))),
                    "INTEGER (e) length out of bounds"},
        KeyFileCase{"zero_modulus", pem_of(rsa_spki({0x00}, kE)), "RSA modulus is zero"},
        KeyFileCase{"empty_modulus", pem_of(rsa_spki({}, kE)), "RSA modulus is zero"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- DER lengths ------------------------------------------------------------------------------

struct DerLengthCase {
    const char* name;
    Bytes der;
    // pos is where the length octets start. end_pos is where read_der_length must leave pos on
    // success.
    std::size_t pos;
    std::uint64_t length;  // when error is empty
    std::size_t end_pos;
    std::string error;
};

void PrintTo(const DerLengthCase& row, std::ostream* os) {
    *os << row.name;
}

class DerLengths : public ::testing::TestWithParam<DerLengthCase> {};

// pos is passed by reference and advanced past the length octets. In the table, 0x80 reads as
// length 0, whereas decode_pem_der rejects the same byte as indefinite. Eight FF bytes give
// UINT64_MAX. 0xFF announces 127 length bytes, and 0x89 announces nine, one more than a 64-bit
// value holds.
TEST_P(DerLengths, ReadOrFail) {
    std::size_t pos = GetParam().pos;
    const auto length = read_der_length(GetParam().der, pos);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(length.has_value()) << length.error();
        EXPECT_EQ(*length, GetParam().length);
        EXPECT_EQ(pos, GetParam().end_pos);
    } else {
        ASSERT_FALSE(length.has_value());
        EXPECT_EQ(length.error(), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DerLengths,
    ::testing::Values(
        DerLengthCase{"short_form", {0x30, 0x7F}, 1, 0x7F, 2, ""},
        DerLengthCase{"x80_is_zero", {0x80}, 0, 0, 1, ""},
        DerLengthCase{"two_bytes", {0x82, 0x01, 0x00}, 0, 0x100, 3, ""},
        DerLengthCase{"eight_bytes",
                      {0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                      0,
                      UINT64_MAX,
                      9,
                      ""},
        DerLengthCase{"at_the_end", {0x30}, 1, 0, 0, "unexpected end of ASN.1"},
        DerLengthCase{"beyond_the_end", {0x30}, 5, 0, 0, "unexpected end of ASN.1"},
        DerLengthCase{"truncated", {0x84, 0x00, 0x00}, 0, 0, 0, "ASN.1 length truncated"},
        DerLengthCase{
            "nine_bytes", {0x89, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, "ASN.1 length too large"},
        DerLengthCase{"x_ff_announces_127", {0xFF, 0x01}, 0, 0, 0, "ASN.1 length truncated"}),
    [](const auto& row) { return std::string(row.param.name); });

// Each byte becomes its own two-digit uppercase group, and empty input gives an empty list.
TEST(HexByteList, OneUpperCaseGroupPerByte) {
    EXPECT_EQ(hex_byte_list(Bytes{0x00, 0x0A, 0xFF}), (std::vector<std::string>{"00", "0A", "FF"}));
    EXPECT_TRUE(hex_byte_list(Bytes{}).empty());
}

}  // namespace
}  // namespace pn::station

namespace pn::station {
namespace {

// Reads the whole file as binary through its stream buffer.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The path is built from PN_SOURCE_DIR. A 257-byte modulus means 2048 bits plus the sign byte, and
// the exponent must be 01 00 01.
TEST(ShippedSigningKey, IsAnRsaKeyTheCheckCanRead) {
    // The default key file in data/ decodes and walks to a 2048-bit modulus.
    const auto der = decode_pem_der(read_file(PN_SOURCE_DIR "/data/corvane_signing_pubkey.pem"));
    ASSERT_TRUE(der.has_value()) << der.error();
    const auto key = read_rsa_public_key_der(*der);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->modulus.size(), 257U);
    EXPECT_EQ(bytes::to_hex(key->exponent), "010001");
}

}  // namespace
}  // namespace pn::station
