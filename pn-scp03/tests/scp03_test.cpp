/*
 * Exercises SCP03 session-key and cryptogram derivation, Scp03Channel wrapping at several security
 * levels, its size and counter limits, wiping of key material, and INITIALIZE UPDATE parsing.
 * Known answers come from fixed keys and challenges. Tests that skip the handshake build a channel
 * from known session keys with with_session_keys, or from a hand-made Scp03Session with resume.
 * Wrapped commands are compared as hex of the full encoding, so header, length, data and MAC bytes
 * all take part. Several tests depend on call order, because each MAC chains on the one before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>

#include "pn/scp03/channel.hpp"
#include "pn/scp03/derive.hpp"
#include "pn/scp03/wire.hpp"

namespace pn::scp03 {
namespace {

using bytes::Bytes;
using bytes::to_hex;
using transport::CommandApdu;

// Converts pairs of hex digits into bytes. A trailing odd digit is dropped, and std::stoul throws
// on a pair that is not hex.
bytes::Bytes unhex(std::string_view hex) {
    bytes::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Copies the first N decoded bytes, so callers pass exactly 2N hex digits.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view hex) {
    const auto b = unhex(hex);
    std::array<std::uint8_t, N> out{};
    std::copy_n(b.begin(), N, out.begin());
    return out;
}

// Builds a Key16 from 32 hex digits through a fixed-size span, so the size is checked at compile
// time.
bytes::Key16 key(std::string_view hex) {
    return bytes::Key16(std::span<const std::uint8_t, 16>(arr<16>(hex)));
}

// Throws when the channel has no session, so a test fails with an exception instead of
// dereferencing null.
const Scp03Session& session_of(const Scp03Channel& channel) {
    const auto* session = channel.session();
    if (session == nullptr) {
        throw std::logic_error("channel not established");
    }
    return *session;
}

// Hex of the encoded command, including Lc and Le, which the expected strings are written against.
std::string hex(const CommandApdu& c) {
    return bytes::to_hex(*c.encode());
}

// Known answers computed by pn-scp03/tests/vectors/scp03_vectors.py with python3-cryptography
// (an independent implementation) from the fixed inputs below.
const bytes::Key16 kKEnc = key("404142434445464748494a4b4c4d4e4f");
const bytes::Key16 kKMac = key("505152535455565758595a5b5c5d5e5f");
const Challenge kHost = arr<8>("0102030405060708");
const Challenge kCard = arr<8>("a1a2a3a4a5a6a7a8");
// Expected S-ENC, S-MAC and S-RMAC session keys and both cryptograms for kKEnc, kKMac, kHost and
// kCard.
constexpr const char* kSEnc = "77ab873f813a0d647eab50f7380b769b";
constexpr const char* kSMac = "ec354205b44c5865537927838ab2450e";
constexpr const char* kSRmac = "3d0f221177f114dd63eb829bad337af5";
constexpr const char* kCardCryptogram = "ec7baa7a71641f18";
constexpr const char* kHostCryptogram = "b41366999632a7e1";

// Session keys matching the fixed inputs, so a channel built from them MACs like one that
// completed the handshake.
SessionKeys known_keys() {
    return SessionKeys{key(kSEnc), key(kSMac), key(kSRmac)};
}

// CLA 0x80, INS 0xE2 with data and no Le, so the wrapped length depends only on the data and the
// level.
CommandApdu store_data(std::uint8_t p1, std::uint8_t p2, bytes::Bytes data) {
    CommandApdu c(0x80, 0xE2, p1, p2);
    c.data = std::move(data);
    return c;
}

// A 13-byte payload: three fixed bytes followed by 0 to 9.
bytes::Bytes sample_block() {
    bytes::Bytes b = unhex("a0010a");
    for (std::uint8_t i = 0; i < 10; ++i) {
        b.push_back(i);
    }
    return b;
}

// Both cryptograms are computed with the derived S-MAC, not the static MAC key.
TEST(Scp03Derivation, SessionKeysAndCryptogramsMatchIndependentImplementation) {
    const auto keys = derive_session_keys(kKEnc.view(), kKMac.view(), kHost, kCard);
    EXPECT_EQ(bytes::to_hex(keys.s_enc), kSEnc);
    EXPECT_EQ(bytes::to_hex(keys.s_mac), kSMac);
    EXPECT_EQ(bytes::to_hex(keys.s_rmac), kSRmac);
    EXPECT_EQ(bytes::to_hex(compute_card_cryptogram(keys.s_mac.view(), kHost, kCard)),
              kCardCryptogram);
    EXPECT_EQ(bytes::to_hex(compute_host_cryptogram(keys.s_mac.view(), kHost, kCard)),
              kHostCryptogram);
}

// In the full layout the 16 challenge bytes come last, kHost then kCard. The second check compares
// only bytes 11 to 15, the five bytes just before the challenges, for other first and second
// arguments.
TEST(Scp03Derivation, KdfInputLayout) {
    EXPECT_EQ(bytes::to_hex(kdf_input(0x06, 0x0080, kHost, kCard)),
              "0000000000000000000000060000800101020304050607"
              "08a1a2a3a4a5a6a7a8");
    EXPECT_EQ(bytes::to_hex(kdf_input(0x00, 0x0040, kHost, kCard)).substr(22, 10), "0000004001");
}

// A failed draw stops the test before the values are compared.
TEST(Scp03Derivation, RandomHostChallengesDiffer) {
    const auto a = random_host_challenge();
    const auto b = random_host_challenge();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

// Level 1: EXTERNAL AUTHENTICATE on a zero chaining value, then commands chained on its MAC.
TEST(Scp03Channel, EstablishAndChainAtLevel1MatchIndependentImplementation) {
    Scp03Channel channel;
    auto ext =
        channel.establish(kKEnc.view(), kKMac.view(), kHost, kCard, arr<8>(kCardCryptogram), 0x01);
    // At level 1 establish succeeds only because the card cryptogram matches the one derived from
    // the same inputs.
    ASSERT_TRUE(ext);
    EXPECT_EQ(hex(*ext), "8482010008b41366999632a7e1");
    // wrap_c_mac appends an 8-byte MAC to the EXTERNAL AUTHENTICATE, which establish returns
    // without one.
    auto maced = channel.wrap_c_mac(std::move(*ext));
    ASSERT_TRUE(maced);
    EXPECT_EQ(hex(*maced), "8482010010b41366999632a7e1d37e4432b82daa48");

    // This command chains on the EXTERNAL AUTHENTICATE MAC and the next on this one, so the
    // expected bytes hold only for this call order.
    auto get_config =
        channel.wrap(CommandApdu(0x80, 0xCA, 0x00, 0xFE).with_data(unhex("df2b0210c8")).with_le(0));
    ASSERT_TRUE(get_config);
    EXPECT_EQ(hex(*get_config), "84ca00fe0ddf2b0210c8a607444bc6f0a13c00");
    auto block = channel.wrap(store_data(0x00, 0x00, sample_block()));
    ASSERT_TRUE(block);
    EXPECT_EQ(hex(*block), "84e2000015a0010a00010203040506070809467b45b3d31018d2");
    // Level 1 never encrypts, so the counter stays at 0 after MACed commands.
    EXPECT_EQ(session_of(channel).enc_counter, 0u);
}

// Level 3: a command without data is only MACed; encrypted commands use counters 1, 2.
TEST(Scp03Channel, EncryptionAtLevel3MatchesIndependentImplementation) {
    Scp03Channel channel;
    auto ext =
        channel.establish(kKEnc.view(), kKMac.view(), kHost, kCard, arr<8>(kCardCryptogram), 0x03);
    ASSERT_TRUE(ext);
    auto maced = channel.wrap_c_mac(std::move(*ext));
    ASSERT_TRUE(maced);
    EXPECT_EQ(hex(*maced), "8482030010b41366999632a7e1608e6f524d21821f");

    // A command without data is only MACed, and the counter is not advanced.
    auto no_data = channel.wrap(store_data(0x80, 0x01, {}));
    ASSERT_TRUE(no_data);
    EXPECT_EQ(hex(*no_data), "84e2800108d0c6978619efb139");
    EXPECT_EQ(session_of(channel).enc_counter, 0u);

    // 13 bytes pad to 16, and the 8-byte MAC makes a 24-byte data field; this first encryption
    // moves the counter to 1.
    auto first = channel.wrap(store_data(0x00, 0x00, sample_block()));
    ASSERT_TRUE(first);
    EXPECT_EQ(hex(*first), "84e2000018b2b681611cfb5fb712e35367f4642a6b61f8154c96a0fdce");
    EXPECT_EQ(session_of(channel).enc_counter, 1u);

    bytes::Bytes sixteen;
    for (std::uint8_t i = 0x10; i < 0x20; ++i) {
        sixteen.push_back(i);
    }
    // Sixteen bytes pad to 32 because padding adds at least one byte; with the MAC the data field
    // is 40 bytes, and the counter reaches 2.
    auto second = channel.wrap(store_data(0x00, 0x01, sixteen));
    ASSERT_TRUE(second);
    EXPECT_EQ(hex(*second),
              "84e2000128812acd56356a5706f75ea65245759083c9c01507de9d24cd1d5d0f39cfe235df83ad9c6d32"
              "b440f9");
    EXPECT_EQ(session_of(channel).enc_counter, 2u);
}

// A row sets exactly one of lc and too_large; counter_after is checked in both outcomes.
struct SizeCase {
    const char* name;
    std::uint8_t level;
    std::size_t data_len;
    std::optional<std::size_t> lc;         // expected Lc on success
    std::optional<std::size_t> too_large;  // expected CommandTooLarge length
    std::uint64_t counter_after;
};

void PrintTo(const SizeCase& row, std::ostream* os) {
    *os << row.name;
}

class WrapSizes : public ::testing::TestWithParam<SizeCase> {};

// On refusal the MAC chaining value must be unchanged, so a command that was never sent does not
// shift the chain for the next one.
TEST_P(WrapSizes, AcceptsWhatFitsOneByteLc) {
    const auto& row = GetParam();
    auto channel = Scp03Channel::with_session_keys(known_keys(), row.level);
    const auto chaining_before = session_of(channel).mac_chaining;
    auto wrapped = channel.wrap(store_data(0x00, 0x00, bytes::Bytes(row.data_len, 0x5A)));
    if (row.lc) {
        ASSERT_TRUE(wrapped) << wrapped.error().display();
        EXPECT_EQ(wrapped->data.size(), *row.lc);
        EXPECT_EQ(wrapped->cla, 0x84);
    } else {
        ASSERT_FALSE(wrapped);
        EXPECT_EQ(wrapped.error(), Scp03Error::command_too_large(*row.too_large));
        EXPECT_EQ(session_of(channel).mac_chaining, chaining_before);
    }
    EXPECT_EQ(session_of(channel).enc_counter, row.counter_after);
}

// Level 1: 247 + 8 = 255 fits one Lc byte, while 248 would make 256 and is reported as 248, the
// length before the MAC. Level 3: 239 pads to 240, plus 8 gives 248. 240 pads to 256 and is
// reported as 256, the padded length, and the counter still reads 1 after that refusal. Empty data
// at level 3 is not encrypted, so Lc is 8 and the counter stays 0.
INSTANTIATE_TEST_SUITE_P(
    Limits, WrapSizes,
    ::testing::Values(SizeCase{"level1_247_fits", 1, 247, 255, std::nullopt, 0},
                      SizeCase{"level1_248_too_large", 1, 248, std::nullopt, 248, 0},
                      SizeCase{"level1_empty_gets_mac_only", 1, 0, 8, std::nullopt, 0},
                      SizeCase{"level3_239_pads_to_240", 3, 239, 248, std::nullopt, 1},
                      SizeCase{"level3_240_pads_to_256_too_large", 3, 240, std::nullopt, 256, 1},
                      SizeCase{"level3_15_pads_to_16", 3, 15, 24, std::nullopt, 1},
                      SizeCase{"level3_16_pads_to_32", 3, 16, 40, std::nullopt, 1},
                      SizeCase{"level3_empty_not_encrypted", 3, 0, 8, std::nullopt, 0}),
    [](const auto& row) { return std::string(row.param.name); });

struct PassCase {
    const char* name;
    std::uint8_t level;
};

void PrintTo(const PassCase& row, std::ostream* os) {
    *os << row.name;
}
class WrapWithoutMac : public ::testing::TestWithParam<PassCase> {};

// Levels 0 and 2 apply no C-MAC, so wrap returns the command as given with zero chaining and
// counter 0.
TEST_P(WrapWithoutMac, LeavesCommandAndStateUntouched) {
    auto channel = Scp03Channel::with_session_keys(known_keys(), GetParam().level);
    const auto command =
        CommandApdu(0x80, 0xCA, 0x00, 0xFE).with_data(unhex("df2b0210c8")).with_le(0);
    auto wrapped = channel.wrap(command);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(*wrapped, command);
    EXPECT_EQ(session_of(channel).mac_chaining, bytes::SecureArray<16>{});
    EXPECT_EQ(session_of(channel).enc_counter, 0u);
}

// Level 2 is listed alone: without the 0x01 bit, encryption is not applied either.
INSTANTIATE_TEST_SUITE_P(Levels, WrapWithoutMac,
                         ::testing::Values(PassCase{"level0", 0}, PassCase{"level2_alone", 2}),
                         [](const auto& row) { return std::string(row.param.name); });

// resume builds the channel from a session whose counter is already at the largest uint64 value.
TEST(Scp03Channel, CounterAtMaximumFailsWithoutChange) {
    Scp03Session session;
    session.keys = known_keys();
    session.security_level = 3;
    session.enc_counter = std::numeric_limits<std::uint64_t>::max();
    auto channel = Scp03Channel::resume(session);
    // An encrypted wrap here fails with counter_overflow, leaving both counter and chaining as
    // they were.
    auto wrapped = channel.wrap(store_data(0x00, 0x00, bytes::Bytes(4, 1)));
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error(), Scp03Error::counter_overflow());
    EXPECT_EQ(session_of(channel).enc_counter, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(session_of(channel).mac_chaining, bytes::SecureArray<16>{});
    // Without data nothing is encrypted, so the counter does not matter.
    EXPECT_TRUE(channel.wrap(store_data(0x80, 0x00, {})));
}

// max - 1 is still usable; afterwards the counter reads max, so the next encrypted wrap would fail
// as in the test above.
TEST(Scp03Channel, CounterOneBelowMaximumStillEncrypts) {
    Scp03Session session;
    session.keys = known_keys();
    session.security_level = 3;
    session.enc_counter = std::numeric_limits<std::uint64_t>::max() - 1;
    auto channel = Scp03Channel::resume(session);
    ASSERT_TRUE(channel.wrap(store_data(0x00, 0x00, bytes::Bytes(4, 1))));
    EXPECT_EQ(session_of(channel).enc_counter, std::numeric_limits<std::uint64_t>::max());
}

// After an earlier wrap, wrap_c_mac still gives the level-1 EXTERNAL AUTHENTICATE bytes, so it
// starts from zero chaining. The next wrap matches the first wrapped command of the level-1 test,
// so wrap_c_mac leaves the chaining at its own MAC.
TEST(Scp03Channel, WrapCMacIgnoresStoredChainingAndNextWrapChainsOnIt) {
    auto channel = Scp03Channel::with_session_keys(known_keys(), 1);
    ASSERT_TRUE(channel.wrap(store_data(0x00, 0x00, sample_block())));
    // Same bytes as the known EXTERNAL AUTHENTICATE, although the channel has MACed before.
    auto ext =
        channel.wrap_c_mac(CommandApdu(0x80, 0x82, 0x01, 0x00).with_data(unhex(kHostCryptogram)));
    ASSERT_TRUE(ext);
    EXPECT_EQ(hex(*ext), "8482010010b41366999632a7e1d37e4432b82daa48");
    auto next =
        channel.wrap(CommandApdu(0x80, 0xCA, 0x00, 0xFE).with_data(unhex("df2b0210c8")).with_le(0));
    ASSERT_TRUE(next);
    EXPECT_EQ(hex(*next), "84ca00fe0ddf2b0210c8a607444bc6f0a13c00");
}

// A default-constructed channel has no session, and both wrap calls return not_established.
TEST(Scp03Channel, EmptyChannelRefusesToWrap) {
    Scp03Channel channel;
    EXPECT_EQ(channel.wrap(CommandApdu(0x80, 0xCA, 0, 0)).error(), Scp03Error::not_established());
    EXPECT_EQ(channel.wrap_c_mac(CommandApdu(0x80, 0x82, 0, 0)).error(),
              Scp03Error::not_established());
    EXPECT_FALSE(channel.is_established());
}

// The second establish uses a cryptogram with one flipped bit, another host challenge and level 3.
// After it fails, the keys and level from the first establish remain.
TEST(Scp03Channel, WrongCardCryptogramLeavesOldSessionUsable) {
    Scp03Channel channel;
    ASSERT_TRUE(
        channel.establish(kKEnc.view(), kKMac.view(), kHost, kCard, arr<8>(kCardCryptogram), 0x01));
    auto bad = arr<8>(kCardCryptogram);
    bad[7] ^= 0x01;
    const Challenge other_host = arr<8>("1111111111111111");
    auto failed = channel.establish(kKEnc.view(), kKMac.view(), other_host, kCard, bad, 0x03);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Scp03Error::card_cryptogram_mismatch());
    EXPECT_EQ(session_of(channel).keys, known_keys());
    EXPECT_EQ(session_of(channel).security_level, 0x01);
    // CLA 0x84 as input yields the same bytes as 0x80 did in the level-1 test.
    auto ext =
        channel.wrap_c_mac(CommandApdu(0x84, 0x82, 0x01, 0x00).with_data(unhex(kHostCryptogram)));
    ASSERT_TRUE(ext);
    EXPECT_EQ(hex(*ext), "8482010010b41366999632a7e1d37e4432b82daa48");
}

// After the move the source holds no session, while the target holds it.
TEST(Scp03Channel, MoveLeavesSourceEmpty) {
    auto a = Scp03Channel::with_session_keys(known_keys(), 1);
    Scp03Channel b = std::move(a);
    EXPECT_FALSE(a.is_established());  // NOLINT(bugprone-use-after-move): the contract under test
    EXPECT_TRUE(b.is_established());
}

// Byte search for the 16 key bytes anywhere in the raw storage.
bool contains(std::span<const std::uint8_t> haystack, const bytes::Key16& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// Destroying a channel in place leaves no copy of its session keys in its storage.
TEST(Scp03Wipe, ChannelDestroyedInPlaceLeavesNoKeyBytes) {
    // Placement new into a zeroed byte array lets the test read the object's bytes after
    // destroy_at, which runs the destructor without releasing the memory.
    alignas(Scp03Channel) std::array<std::uint8_t, sizeof(Scp03Channel)> storage{};
    auto* channel = new (storage.data()) Scp03Channel();
    ASSERT_TRUE(
        channel->establish(kKEnc.view(), kKMac.view(), kHost, kCard, arr<8>(kCardCryptogram), 1));
    const auto keys = known_keys();
    // The keys are first shown to be present, so their later absence comes from the destructor.
    ASSERT_TRUE(contains(storage, keys.s_enc));
    ASSERT_TRUE(contains(storage, keys.s_mac));
    ASSERT_TRUE(contains(storage, keys.s_rmac));
    std::destroy_at(channel);
    EXPECT_FALSE(contains(storage, keys.s_enc));
    EXPECT_FALSE(contains(storage, keys.s_mac));
    EXPECT_FALSE(contains(storage, keys.s_rmac));
}

TEST(Scp03Wipe, SessionKeysDestroyedInPlaceAreZero) {
    alignas(SessionKeys) std::array<std::uint8_t, sizeof(SessionKeys)> storage{};
    // The storage starts all zero, so a non-zero byte after destruction can only come from the
    // object.
    auto* keys = new (storage.data()) SessionKeys(known_keys());
    ASSERT_TRUE(contains(storage, key(kSMac)));
    std::destroy_at(keys);
    EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](std::uint8_t b) { return b == 0; }));
}

// After the move the source's storage must hold neither S-ENC nor S-MAC, while the target keeps a
// working session.
TEST(Scp03Wipe, MovedFromChannelStorageHoldsNoKeys) {
    alignas(Scp03Channel) std::array<std::uint8_t, sizeof(Scp03Channel)> storage{};
    auto* channel =
        new (storage.data()) Scp03Channel(Scp03Channel::with_session_keys(known_keys(), 1));
    Scp03Channel taken = std::move(*channel);
    EXPECT_FALSE(contains(storage, key(kSEnc)));
    EXPECT_FALSE(contains(storage, key(kSMac)));
    std::destroy_at(channel);
    EXPECT_TRUE(taken.is_established());
}

// sequence_counter is the expected hex when ok is true; it is unused otherwise.
struct ParseCase {
    const char* name;
    std::size_t length;
    bool ok;
    const char* sequence_counter;
};

void PrintTo(const ParseCase& row, std::ostream* os) {
    *os << row.name;
}
class InitializeUpdateParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(InitializeUpdateParse, TakesFieldsByOffset) {
    const auto& row = GetParam();
    bytes::Bytes data(row.length);
    // Each byte equals its index, so the parsed fields reveal their offsets: key version 10,
    // challenge bytes 13 to 20 (0x0d to 0x14), cryptogram bytes 21 to 28.
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    const auto parsed = InitializeUpdateResponse::parse(data);
    if (!row.ok) {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().display(),
                  "malformed initialize-update response: response too short: " +
                      std::to_string(row.length) + " bytes");
        return;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->key_version, 10);
    EXPECT_EQ(bytes::to_hex(parsed->card_challenge), "0d0e0f1011121314");
    EXPECT_EQ(bytes::to_hex(parsed->card_cryptogram), "15161718191a1b1c");
    EXPECT_EQ(bytes::to_hex(parsed->sequence_counter), row.sequence_counter);
}

// 28 bytes are refused and 29 is the minimum. Lengths 29 and 31 lack a full counter and read
// zeros. Lengths 32 and 40 read bytes 29 to 31, and any bytes beyond are ignored.
INSTANTIATE_TEST_SUITE_P(Lengths, InitializeUpdateParse,
                         ::testing::Values(ParseCase{"len0", 0, false, ""},
                                           ParseCase{"len28", 28, false, ""},
                                           ParseCase{"len29", 29, true, "000000"},
                                           ParseCase{"len31", 31, true, "000000"},
                                           ParseCase{"len32", 32, true, "1d1e1f"},
                                           ParseCase{"len40", 40, true, "1d1e1f"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pn::scp03
