/*
 * Checks the AES-128 helpers against published NIST examples: CMAC through both the one-shot
 * aes128_cmac and a keyed Cmac128 object, CBC encryption, ISO 9797-1 method 2 padding and the byte
 * comparison helper. The CMAC cases are rows of one parameterized suite, and each row's name field
 * becomes its test name.
 */
#include "pn/scp03/aes.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace pn::scp03 {
namespace {

// Converts pairs of hex digits into bytes. A trailing odd digit is dropped, an empty string gives
// an empty vector, and std::stoul throws on a pair that is not hex.
bytes::Bytes unhex(std::string_view hex) {
    bytes::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// NIST SP 800-38B, appendix D.1 (AES-128).
struct CmacCase {
    const char* name;
    const char* message;
    const char* tag;
};

// Makes gtest print a row by its name in failure messages instead of dumping its raw pointers.
void PrintTo(const CmacCase& row, std::ostream* os) {
    *os << row.name;
}

class NistCmac : public ::testing::TestWithParam<CmacCase> {};

// Uses the fixed NIST key for every row; only the message and expected tag vary.
TEST_P(NistCmac, MatchesPublishedExample) {
    const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto tag =
        aes128_cmac(std::span<const std::uint8_t, 16>(key.data(), 16), unhex(GetParam().message));
    EXPECT_EQ(bytes::to_hex(tag), GetParam().tag);
}

// Both calls on the same message must match the tag, so a second call on one keyed object may not
// depend on the first.
TEST_P(NistCmac, KeyedOnceMatchesPublishedExampleOnEveryCall) {
    const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const Cmac128 cmac(std::span<const std::uint8_t, 16>(key.data(), 16));
    // Another message first: every MAC must start afresh from the key.
    (void)cmac.mac(unhex("6bc1bee22e409f96e93d7e117393172aae2d"));
    const auto message = unhex(GetParam().message);
    EXPECT_EQ(bytes::to_hex(cmac.mac(message)), GetParam().tag);
    EXPECT_EQ(bytes::to_hex(cmac.mac(message)), GetParam().tag);
}

// The generator turns each row's name into the test name, so names must be unique and made of
// identifier characters.
INSTANTIATE_TEST_SUITE_P(
    SP800_38B, NistCmac,
    ::testing::Values(
        CmacCase{"empty", "", "bb1d6929e95937287fa37d129b756746"},
        CmacCase{"one_block", "6bc1bee22e409f96e93d7e117393172a",
                 "070a16b46b4d4144f79bdd9dd04a287c"},
        CmacCase{"forty_bytes",
                 "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411",
                 "dfa66747de9ae63030ca32611497c827"},
        CmacCase{"four_blocks",
                 "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                 "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
                 "51f0bebf7e3b9d92fc49741779363cfe"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Aes, CbcMatchesSp80038aExample) {
    // NIST SP 800-38A F.2.1, first two blocks.
    const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = unhex("000102030405060708090a0b0c0d0e0f");
    const auto plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const auto out = aes128_cbc_encrypt(std::span<const std::uint8_t, 16>(key.data(), 16),
                                        std::span<const std::uint8_t, 16>(iv.data(), 16), plain);
    EXPECT_EQ(bytes::to_hex(out),
              "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
    // A one-byte input is not a whole 16-byte block, and the function returns an empty result
    // instead of padding it.
    EXPECT_TRUE(aes128_cbc_encrypt(std::span<const std::uint8_t, 16>(key.data(), 16),
                                   std::span<const std::uint8_t, 16>(iv.data(), 16), unhex("00"))
                    .empty());
}

// Padding appends 0x80 and then zeros up to the next multiple of 16. In the cases shown, 0 bytes
// become 16, 2 become 16, 16 become 32, and 15 become 16 ending in 0x80.
TEST(Aes, PaddingAlwaysAddsAByte) {
    EXPECT_EQ(pad_iso9797_m2(bytes::Bytes{}).size(), 16U);
    EXPECT_EQ(bytes::to_hex(pad_iso9797_m2(unhex("0102"))), "01028000000000000000000000000000");
    EXPECT_EQ(pad_iso9797_m2(bytes::Bytes(16, 0xAA)).size(), 32U);
    EXPECT_EQ(pad_iso9797_m2(bytes::Bytes(15, 0xAA)).back(), 0x80);
}

TEST(Aes, ConstantTimeCompare) {
    const std::array<std::uint8_t, 8> a{1, 2, 3, 4, 5, 6, 7, 8};
    auto b = a;
    EXPECT_TRUE(constant_time_eq(a, b));
    // Flipping a bit in only the last byte checks that a difference in the final position is still
    // detected.
    b[7] ^= 1;
    EXPECT_FALSE(constant_time_eq(a, b));
}

}  // namespace
}  // namespace pn::scp03
