#include "vopa_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace pn::station {
namespace {

using ::testing::HasSubstr;

pn::transport::Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string text_of(const pn::scp03::SecureBytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(PrivateKeyPemTest, IdentityKeyBlockHasTheDocumentedSize) {
    // A 1,218-byte key: 1,624 base64 characters in 25 lines of 64 and one of 24, plus begin and end
    // lines.
    const pn::transport::Bytes der(1218, 0xA5);
    const auto pem = text_of(private_key_pem(der, false));
    EXPECT_EQ(pem.size(), 28u + 1624u + 26u + 26u);
    EXPECT_EQ(1000u + 1u + pem.size(), 2705u);
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pem.ends_with("\n-----END PRIVATE KEY-----\n"));
}

TEST(PrivateKeyPemTest, PaddingOnlyInTheFormGivenToTheClient) {
    // 1,217 bytes need one '=': the identity text leaves it out, libcurl's copy keeps it; both
    // decode back.
    pn::transport::Bytes der(1217);
    for (std::size_t i = 0; i < der.size(); ++i) {
        der[i] = static_cast<std::uint8_t>(i * 7);
    }
    const auto unpadded = text_of(private_key_pem(der, false));
    const auto padded = text_of(private_key_pem(der, true));
    EXPECT_EQ(padded.size(), unpadded.size() + 1);
    EXPECT_THAT(padded, HasSubstr("=\n-----END"));
    const auto block = decode_pem_block(bytes_of(padded));
    ASSERT_TRUE(block.has_value()) << block.error();
    EXPECT_EQ(block->label, "PRIVATE KEY");
    EXPECT_TRUE(std::equal(der.begin(), der.end(), block->der.begin(), block->der.end()));
}

TEST(DecodePemBlockTest, RefusesHeaderLinesAndTextWithoutBlock) {
    // Legacy encrypted PEM carries header lines inside the block: refused; no block at all is
    // refused too.
    const std::string legacy =
        "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
        "AES-256-CBC,00112233445566778899AABBCCDDEEFF\n\n"
        "AAECAwQFBgcICQoLDA0ODw==\n-----END RSA PRIVATE KEY-----\n";
    const auto with_headers = decode_pem_block(bytes_of(legacy));
    ASSERT_FALSE(with_headers.has_value());
    EXPECT_THAT(with_headers.error(), HasSubstr("header"));
    EXPECT_EQ(decode_pem_block(bytes_of("not a key")).error(), "no PEM block found");
}

TEST(Utf8ErrorTest, NamesTheOffsetOfTheFirstBadSequence) {
    EXPECT_FALSE(utf8_error(bytes_of("-----BEGIN\xC3\xA9")).has_value());
    EXPECT_EQ(utf8_error(bytes_of("abc\xFFxyz")), "invalid UTF-8 sequence at byte offset 3");
}

TEST(EncryptedKeyTest, GarbageIsNoEncryptedPrivateKeyInfo) {
    // DER that is not an EncryptedPrivateKeyInfo fails the structure check and the decryption
    // alike.
    const auto junk = bytes_of("\x30\x03\x02\x01\x01");
    EXPECT_TRUE(check_encrypted_key_der(junk).has_value());
    EXPECT_THAT(decrypt_error_text(decrypt_private_key(junk, pn::scp03::SecureBytes{'p'})).error(),
                ::testing::StartsWith("decrypt private key: "));
}

}  // namespace
}  // namespace pn::station
