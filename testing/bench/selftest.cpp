// Self-test of the card bench: drives the simulated fob through raw pcsc-lite calls, the way
// a station would, and checks what the fob answers and records. The SCP03 values here are
// computed with OpenSSL directly, independently of the fob and of the station.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <winscard.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pn/testing/fob_bench.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Drives a simulated fob on a bench through raw PC/SC calls, then checks its answers against the
// state and log the bench records. Hex helpers turn the test's byte strings into commands, and
// turn results back into text that can be compared. OpenSSL helpers compute AES-CMAC, the SCP03
// key derivation, AES-CBC key wrapping and ECDSA P-256 checks without using the fob. Pcsc owns one
// context and one card handle. CardBench gives each test a bench connection and a test fob
// description, waits for the reader to empty before inserting a card, and removes the card in
// TearDown. open_session and wrap build MACed commands, and the chaining value they return must be
// passed through every wrap call in the order the commands are sent.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    // Reads two digits at a time in base 16, so an odd trailing digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string to_hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        // Writes the high nibble first in lowercase, which matches the lowercase hex in the fob
        // descriptions and in the bench log.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Returns a 16-byte AES-128 CMAC. On failure it records a test failure and still returns the
// zero-filled buffer, so the caller carries on with a value that will not match.
Bytes aes_cmac(const Bytes& key, const Bytes& data) {
    std::unique_ptr<EVP_MAC, decltype(&::EVP_MAC_free)> mac(
        ::EVP_MAC_fetch(nullptr, "CMAC", nullptr), &::EVP_MAC_free);
    std::unique_ptr<EVP_MAC_CTX, decltype(&::EVP_MAC_CTX_free)> ctx(::EVP_MAC_CTX_new(mac.get()),
                                                                    &::EVP_MAC_CTX_free);
    // The array is not const because the OpenSSL call takes a char pointer. A size of 0 makes
    // OpenSSL take the string length.
    char cipher[] = "AES-128-CBC";
    const std::array<OSSL_PARAM, 2> params{
        ::OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
        ::OSSL_PARAM_construct_end()};
    Bytes out(16);
    std::size_t len = 0;
    if (!ctx || ::EVP_MAC_init(ctx.get(), key.data(), key.size(), params.data()) != 1 ||
        ::EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        ::EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) {
        ADD_FAILURE() << "CMAC failed";
    }
    return out;
}

// SCP03 KDF, one block: 11 zero bytes, constant, 00, L, counter 01, context.
Bytes kdf(const Bytes& key, std::uint8_t constant, std::uint16_t bits, const Bytes& context) {
    // For constant 0x06, 0x80 bits and a 16-byte context, the input is 11 zeros, 06, 00, 00 80, 01
    // and then the context: 32 bytes in all.
    Bytes input(11, 0);
    input.push_back(constant);
    input.push_back(0);
    input.push_back(static_cast<std::uint8_t>(bits >> 8));
    input.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    input.push_back(1);
    input.insert(input.end(), context.begin(), context.end());
    Bytes out = aes_cmac(key, input);
    // Keeps bits/8 bytes of the single CMAC block: 16 for a session key, 8 for a cryptogram. bits
    // must therefore be at most 128.
    out.resize(bits / 8);
    return out;
}

// AES-128-CBC without padding (the data is a block multiple).
Bytes aes_cbc_encrypt(const Bytes& key, const Bytes& iv, const Bytes& data) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&::EVP_CIPHER_CTX_free)> ctx(::EVP_CIPHER_CTX_new(),
                                                                          &::EVP_CIPHER_CTX_free);
    // One extra block of room for EncryptFinal. With padding off it adds nothing, and the buffer
    // is cut back to len + tail. Input that is not a multiple of 16 makes EncryptFinal fail.
    Bytes out(data.size() + 16);
    int len = 0;
    int tail = 0;
    if (!ctx ||
        ::EVP_EncryptInit_ex(ctx.get(), ::EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        ::EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        ::EVP_EncryptUpdate(ctx.get(), out.data(), &len, data.data(),
                            static_cast<int>(data.size())) != 1 ||
        ::EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
        ADD_FAILURE() << "AES-CBC failed";
    }
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

// ECDSA P-256 / SHA-256 check of a raw r || s signature against an uncompressed point.
bool ecdsa_p256_verifies(const Bytes& point, const Bytes& message, const Bytes& rs) {
    // Builds the public key from the group name and the 65-byte uncompressed point. The raw r and
    // s are then turned into a DER ECDSA_SIG, the form EVP_DigestVerify takes for EC keys.
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&::OSSL_PARAM_BLD_free)> build(::OSSL_PARAM_BLD_new(),
                                                                            &::OSSL_PARAM_BLD_free);
    ::OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    ::OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size());
    std::unique_ptr<OSSL_PARAM, decltype(&::OSSL_PARAM_free)> params(
        ::OSSL_PARAM_BLD_to_param(build.get()), &::OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&::EVP_PKEY_CTX_free)> from(
        ::EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &::EVP_PKEY_CTX_free);
    EVP_PKEY* raw_key = nullptr;
    if (!from || ::EVP_PKEY_fromdata_init(from.get()) != 1 ||
        ::EVP_PKEY_fromdata(from.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ADD_FAILURE() << "public key not accepted";
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> key(raw_key, &::EVP_PKEY_free);
    std::unique_ptr<ECDSA_SIG, decltype(&::ECDSA_SIG_free)> sig(::ECDSA_SIG_new(),
                                                                &::ECDSA_SIG_free);
    // A signature of any length other than 64 bytes counts as not verifying. On success, set0
    // hands both BIGNUMs to sig.
    if (rs.size() != 64 || ::ECDSA_SIG_set0(sig.get(), ::BN_bin2bn(rs.data(), 32, nullptr),
                                            ::BN_bin2bn(rs.data() + 32, 32, nullptr)) != 1) {
        return false;
    }
    unsigned char* der = nullptr;
    const int der_len = ::i2d_ECDSA_SIG(sig.get(), &der);
    const auto free_der = [](unsigned char* p) { ::OPENSSL_free(p); };
    const std::unique_ptr<unsigned char, decltype(free_der)> der_owner(der, free_der);
    std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> md(::EVP_MD_CTX_new(),
                                                                 &::EVP_MD_CTX_free);
    // SHA-256 is applied inside the verify call, so message is the raw challenge, not its hash.
    return der_len > 0 &&
           ::EVP_DigestVerifyInit(md.get(), nullptr, ::EVP_sha256(), nullptr, key.get()) == 1 &&
           ::EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len), message.data(),
                              message.size()) == 1;
}

// A response split into its data and the status word taken from the last two bytes. sw stays 0
// when the exchange failed.
struct Answer {
    Bytes data;
    std::uint16_t sw = 0;
};

// One raw PC/SC connection to a reader.
class Pcsc {
  public:
    // Connects in shared mode and accepts T=0 or T=1. A failed connect releases the context before
    // throwing, because the destructor does not run for an object whose constructor threw.
    explicit Pcsc(const std::string& reader) {
        if (::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) !=
            SCARD_S_SUCCESS) {
            throw std::runtime_error("SCardEstablishContext failed");
        }
        const LONG rv = ::SCardConnect(context_, reader.c_str(), SCARD_SHARE_SHARED,
                                       SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &protocol_);
        if (rv != SCARD_S_SUCCESS) {
            ::SCardReleaseContext(context_);
            throw std::runtime_error("SCardConnect failed: " + std::to_string(rv));
        }
    }
    // Not copyable, so each handle and context is released exactly once.
    Pcsc(const Pcsc&) = delete;
    Pcsc& operator=(const Pcsc&) = delete;
    ~Pcsc() {
        ::SCardDisconnect(card_, SCARD_LEAVE_CARD);
        ::SCardReleaseContext(context_);
    }

    // The raw exchange: the result code and the bytes returned.
    LONG exchange(const Bytes& command, Bytes& response) {
        // The request header must match the protocol that connect or reset negotiated.
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        // 300 bytes leaves room for 256 data bytes plus the status word. On failure the buffer is
        // emptied, so no stale bytes are left behind.
        response.assign(300, 0);
        DWORD length = static_cast<DWORD>(response.size());
        const LONG rv =
            ::SCardTransmit(card_, pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                            response.data(), &length);
        response.resize(rv == SCARD_S_SUCCESS ? length : 0);
        return rv;
    }

    Answer transmit(const Bytes& command) {
        Bytes raw;
        const LONG rv = exchange(command, raw);
        // Fewer than two bytes cannot hold a status word. This is recorded as a failure and an
        // empty Answer is returned.
        if (rv != SCARD_S_SUCCESS || raw.size() < 2) {
            ADD_FAILURE() << "SCardTransmit " << to_hex(command) << " failed: " << rv;
            return {};
        }
        Answer answer;
        // The final two bytes form the status word. For example, 90 00 gives 0x9000.
        answer.sw = static_cast<std::uint16_t>((raw[raw.size() - 2] << 8) | raw.back());
        answer.data.assign(raw.begin(), raw.end() - 2);
        return answer;
    }

    // Warm reset on the same handle. protocol_ is rewritten because the protocol may be negotiated
    // again.
    LONG reset() {
        return ::SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                SCARD_RESET_CARD, &protocol_);
    }

  private:
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
};

// Every test uses the bench's first reader.
constexpr int kReader = 0;

class CardBench : public ::testing::Test {
  protected:
    void SetUp() override {
        // bench_ stays empty if emplace does not finish, and TearDown checks for that before
        // touching the reader.
        bench_.emplace(pn::testing::FobBench::connect());
        fob_ = pn::testing::test_fob("fob-a");
    }
    void TearDown() override {
        if (bench_) {
            // Leaves the reader empty at the end of each test. insert removes again in any case.
            bench_->remove(kReader);
            EXPECT_TRUE(bench_->wait_empty(kReader, 1500ms));
        }
    }
    void insert(nlohmann::json card = {{"fob", "fob-a"}}) {
        // A card left by an earlier test program: let pcscd see it go first, or the connect can
        // reach the old card just before pcscd notices the swap.
        bench_->remove(kReader);
        ASSERT_TRUE(bench_->wait_empty(kReader, 1500ms));
        bench_->insert(kReader, card);
        ASSERT_TRUE(bench_->wait_present(kReader, 1500ms));
    }
    // Each call opens a new context and connection, which the returned Pcsc owns until it goes out
    // of scope.
    Pcsc connect() { return Pcsc(pn::testing::reader_name(kReader)); }

    // INITIALIZE UPDATE + EXTERNAL AUTHENTICATE with the fob's static keys; returns S-MAC and
    // the chaining value after EXTERNAL AUTHENTICATE.
    std::pair<Bytes, Bytes> open_session(Pcsc& card, std::uint8_t level) {
        return open_session(card, level, fob_);
    }
    std::pair<Bytes, Bytes> open_session(Pcsc& card, std::uint8_t level,
                                         const nlohmann::json& fob) {
        // The host challenge is eight 0x5A bytes, and the card's answer must be 32 bytes long.
        const Bytes host(8, 0x5A);
        const auto iu = card.transmit(concat({from_hex("8050000008"), host, from_hex("00")}));
        EXPECT_EQ(iu.sw, 0x9000);
        EXPECT_EQ(iu.data.size(), 32U);
        // A short answer ends the handshake with an empty pair. Callers test for this with
        // empty().
        if (iu.data.size() < 32) {
            return {};
        }
        // The card challenge is bytes 13 to 20 of the answer and the card cryptogram is bytes 21
        // to 28. The derivation context is host challenge then card challenge, 16 bytes.
        const Bytes card_challenge(iu.data.begin() + 13, iu.data.begin() + 21);
        const Bytes card_cryptogram(iu.data.begin() + 21, iu.data.begin() + 29);
        const Bytes context = concat({host, card_challenge});
        // S-MAC is derived from the fob's static MAC key with constant 0x06 over 128 bits. The
        // card cryptogram, derived with constant 0x00 over 64 bits, must equal what the card sent.
        const Bytes s_mac = kdf(from_hex(fob["static_keys"]["mac"]), 0x06, 0x80, context);
        EXPECT_EQ(to_hex(kdf(s_mac, 0x00, 0x40, context)), to_hex(card_cryptogram));
        const Bytes host_cryptogram = kdf(s_mac, 0x01, 0x40, context);
        // level goes into P1. Lc 0x10 covers the 8-byte host cryptogram and the 8-byte MAC.
        const Bytes header{0x84, 0x82, level, 0x00, 0x10};
        // The MAC chain starts from 16 zero bytes. The full 16-byte CMAC is returned as the next
        // chaining value, while only its first 8 bytes are sent.
        const Bytes mac = aes_cmac(s_mac, concat({Bytes(16, 0), header, host_cryptogram}));
        const auto ea =
            card.transmit(concat({header, host_cryptogram, Bytes(mac.begin(), mac.begin() + 8)}));
        EXPECT_EQ(ea.sw, 0x9000);
        return {s_mac, mac};
    }

    // Forces class byte 0x84, appends an Lc that counts the 8 MAC bytes, and MACs chaining, header
    // and data. chaining is overwritten, so wrapped commands must be sent in the order they were
    // wrapped. For example, 6 data bytes give Lc 0x0E and a 19-byte command.
    static Bytes wrap(const Bytes& s_mac, Bytes& chaining, Bytes header4, const Bytes& data) {
        header4[0] = 0x84;
        header4.push_back(static_cast<std::uint8_t>(data.size() + 8));
        chaining = aes_cmac(s_mac, concat({chaining, header4, data}));
        return concat({header4, data, Bytes(chaining.begin(), chaining.begin() + 8)});
    }

    std::optional<pn::testing::FobBench> bench_;
    nlohmann::json fob_;
};

TEST_F(CardBench, InsertedFobAnswersItsUidAndTheLogRecordsIt) {
    // The fob shows on reader 0, answers FF CA 00 00 00 with its UID, and logs command and answer.
    insert();
    auto card = connect();
    const auto uid = card.transmit(from_hex("ffca000000"));
    EXPECT_EQ(uid.sw, 0x9000);
    // The fob description holds the UID as lowercase hex, which compares directly with to_hex.
    EXPECT_EQ(to_hex(uid.data), fob_["uid"].get<std::string>());
    const auto entries = bench_->log(kReader)["entries"];
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0]["n"], 1);
    EXPECT_EQ(entries[0]["cmd"], "ffca000000");
    // The logged answer is the UID followed by the status word 9000.
    EXPECT_EQ(entries[0]["rsp"], fob_["uid"].get<std::string>() + "9000");
}

// selected is the AID the bench reports after the command, or empty when nothing is selected.
struct SelectRow {
    const char* name;
    const char* command;
    std::uint16_t sw;
    const char* selected;
};

void PrintTo(const SelectRow& row, std::ostream* out) {
    *out << row.name;
}

class SelectTest : public CardBench, public ::testing::WithParamInterface<SelectRow> {};

TEST_P(SelectTest, SelectAnswersKnownApplicationsOnly) {
    // SELECT by name reaches the ISD and the device applet (also by its RID); an unknown AID gets
    // 6A 82.
    insert();
    auto card = connect();
    EXPECT_EQ(card.transmit(from_hex(GetParam().command)).sw, GetParam().sw);
    EXPECT_EQ(bench_->state(kReader)["selected"], GetParam().selected);
}

// Each row name becomes the test name. NoAid, a SELECT with no data, is expected to leave the ISD
// selected.
INSTANTIATE_TEST_SUITE_P(
    Aids, SelectTest,
    ::testing::Values(SelectRow{"Isd", "00a4040008a00000015100000000", 0x9000, "a000000151000000"},
                      SelectRow{"AppletByRid", "00a4040005f00000042100", 0x9000,
                                "f0000004215a5452"},
                      SelectRow{"NoAid", "00a4040000", 0x9000, "a000000151000000"},
                      SelectRow{"Unknown", "00a4040005f00000042200", 0x6A82, ""}),
    [](const ::testing::TestParamInfo<SelectRow>& row) { return std::string(row.param.name); });

TEST_F(CardBench, SecuredStoreDataIsCheckedAndAWrongMacEndsTheSession) {
    // A STORE DATA with a correct C-MAC is stored as its DGI; one with a wrong C-MAC gets 69 82
    // and the session is gone.
    insert();
    auto card = connect();
    ASSERT_EQ(card.transmit(from_hex("00a4040005f00000042100")).sw, 0x9000);
    // The chaining value after EXTERNAL AUTHENTICATE starts the MAC chain for the STORE DATA
    // commands below.
    auto [s_mac, chaining] = open_session(card, 0x01);
    ASSERT_FALSE(s_mac.empty());
    EXPECT_TRUE(bench_->state(kReader)["secure_channel"].get<bool>());
    const Bytes dgi = from_hex("a00103010203");
    // The bench is expected to store the three bytes after the a001 tag and the length 03 under
    // a001.
    EXPECT_EQ(card.transmit(wrap(s_mac, chaining, from_hex("80e20000"), dgi)).sw, 0x9000);
    EXPECT_EQ(bench_->state(kReader)["dgis"]["a001"], "010203");

    // wrap advances chaining before the last MAC byte is flipped, so the chain the test keeps and
    // the one the card expects part from here on.
    Bytes bad = wrap(s_mac, chaining, from_hex("80e20001"), from_hex("a00201ff"));
    bad.back() ^= 0x01;
    EXPECT_EQ(card.transmit(bad).sw, 0x6982);
    const auto state = bench_->state(kReader);
    EXPECT_FALSE(state["secure_channel"].get<bool>());
    EXPECT_FALSE(state["dgis"].contains("a002"));
    const auto entries = bench_->log(kReader)["entries"];
    EXPECT_EQ(entries.back()["rsp"], "6982");
    // The expected plain entry carries Lc 06, the data length without the 8 MAC bytes that wrap
    // counted.
    EXPECT_EQ(entries[entries.size() - 2]["plain"], "84e2000006a00103010203");
}

TEST_F(CardBench, IdentityReadsOfTheProvisioningFob) {
    // fob-p answers the QZT id request (id at data bytes 9 and 10) and the chip-id request.
    const auto fob = pn::testing::test_fob("fob-p");
    insert({{"fob", "fob-p"}});
    auto card = connect();
    EXPECT_EQ(card.transmit(from_hex("00a4040008a00000015100000000")).sw, 0x9000);
    const auto qzt = card.transmit(from_hex("80ca00fe02df2800"));
    EXPECT_EQ(qzt.sw, 0x9000);
    // Checking the size first keeps the slice at bytes 9 and 10 inside the data.
    ASSERT_GE(qzt.data.size(), 11U);
    EXPECT_EQ(to_hex(Bytes(qzt.data.begin() + 9, qzt.data.begin() + 11)),
              fob["qzt_id"].get<std::string>());
    const auto chip = card.transmit(from_hex("80ca015100"));
    EXPECT_EQ(chip.sw, 0x9000);
    EXPECT_EQ(to_hex(chip.data), fob["chip_id"].get<std::string>());
}

TEST_F(CardBench, AppletReinstallThroughTheIssuerDomainAtLevelZero) {
    // The re-install sequence with fob-p's keys on a personalized fob: DELETE and INSTALL go
    // plain after EXTERNAL AUTHENTICATE with P1 00; the fob then holds a fresh instance.
    const auto fob = pn::testing::test_fob("fob-p");
    insert({{"fob", "fob-p"}, {"lifecycle", "FACTORY"}});
    auto card = connect();
    EXPECT_EQ(card.transmit(from_hex("00a4040008a00000015100000000")).sw, 0x9000);
    EXPECT_EQ(card.transmit(from_hex("80f2800000")).sw, 0x6982);  // no session yet
    EXPECT_EQ(card.transmit(from_hex("00a4040005f00000042100")).sw, 0x9000);
    EXPECT_EQ(card.transmit(from_hex("00a4040000")).sw, 0x9000);
    ASSERT_FALSE(open_session(card, 0x00, fob).first.empty());
    EXPECT_EQ(bench_->state(kReader)["session_application"], "isd");
    EXPECT_EQ(card.transmit(from_hex("80e400000a4f08f0000004215a545200")).sw, 0x9000);
    EXPECT_FALSE(bench_->state(kReader)["applet_installed"].get<bool>());
    // Once the applet is deleted its AID no longer selects, and a fresh session is opened before
    // INSTALL.
    EXPECT_EQ(card.transmit(from_hex("00a4040005f00000042100")).sw, 0x6A82);
    EXPECT_EQ(card.transmit(from_hex("00a4040000")).sw, 0x9000);
    ASSERT_FALSE(open_session(card, 0x00, fob).first.empty());
    EXPECT_EQ(
        card.transmit(
                from_hex("80e60c00300fa0000003965453000000010600000010a000000396545300000001060000"
                         "010108f0000004215a5452010402c9000000"))
            .sw,
        0x9000);
    const auto state = bench_->state(kReader);
    EXPECT_TRUE(state["applet_installed"].get<bool>());
    EXPECT_EQ(state["lifecycle"], "SELECTABLE");
    EXPECT_EQ(state["applet_installs"], 1);
}

// The P-256 key pair of RFC 6979 A.2.5: private scalar and public point.
constexpr const char* kRfcPrivate =
    "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
constexpr const char* kRfcPoint =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

TEST_F(CardBench, DeliveredCertificateChainsThroughGetResponseAndTheChallengeIsSigned) {
    // A 600-byte certificate object comes back as 256 + 256 + 88 bytes (61 00, 61 58, 90 00), a
    // wrong Le gets 6C xx in exact-Le mode, and the delivered key signs the challenge.
    const auto fob = pn::testing::test_fob("fob-p");
    insert({{"fob", "fob-p"}});
    auto card = connect();
    ASSERT_EQ(card.transmit(from_hex("00a4040005f00000042100")).sw, 0x9000);
    auto [s_mac, chaining] = open_session(card, 0x01, fob);
    ASSERT_FALSE(s_mac.empty());
    // A deterministic pattern, so the reassembled object can be compared byte for byte.
    Bytes cert(600);
    for (std::size_t i = 0; i < cert.size(); ++i) {
        cert[i] = static_cast<std::uint8_t>(i * 7);
    }
    // The 32-byte private scalar is padded with 0x80 and then zeros to 48 bytes, three AES blocks,
    // and encrypted under the fob's DEK with a zero IV.
    Bytes padded = from_hex(kRfcPrivate);
    padded.push_back(0x80);
    padded.resize(48, 0);
    const Bytes wrapped =
        aes_cbc_encrypt(from_hex(fob["static_keys"]["dek"]), Bytes(16, 0), padded);
    // Key DGI: tag, then length 0x30 = 48, then the wrapped scalar. The certificate DGI uses the
    // three-byte length form ff 02 58, where 0x258 = 600.
    const Bytes key_dgi = concat({from_hex("a00330"), wrapped});
    const Bytes cert_dgi = concat({from_hex("a002ff0258"), cert});
    // The 605-byte certificate DGI is split into 245 + 245 + 115 bytes. With the 8 MAC bytes, each
    // block still fits a one-byte Lc.
    const std::vector<Bytes> blocks{key_dgi, Bytes(cert_dgi.begin(), cert_dgi.begin() + 245),
                                    Bytes(cert_dgi.begin() + 245, cert_dgi.begin() + 490),
                                    Bytes(cert_dgi.begin() + 490, cert_dgi.end())};
    // P2 numbers the blocks 0 to 3 in order, and each wrap call advances the shared chaining
    // value.
    for (std::size_t p2 = 0; p2 < blocks.size(); ++p2) {
        ASSERT_EQ(card.transmit(wrap(s_mac, chaining,
                                     {0x80, 0xE2, 0x00, static_cast<std::uint8_t>(p2)}, blocks[p2]))
                      .sw,
                  0x9000);
    }
    // A STORE DATA with no data, P1 0x80 and P2 04 comes last. After it the bench is expected to
    // report the key as loaded.
    ASSERT_EQ(card.transmit(wrap(s_mac, chaining, from_hex("80e28004"), {})).sw, 0x9000);
    EXPECT_TRUE(bench_->state(kReader)["private_key_loaded"].get<bool>());

    ASSERT_EQ(card.transmit(from_hex("00a4040005f00000042100")).sw, 0x9000);
    const Bytes read_cert = from_hex("00cb3fff055c035fc10100");
    auto answer = card.transmit(read_cert);
    Bytes gathered = answer.data;
    std::vector<std::uint16_t> words{answer.sw};
    // GET RESPONSE repeats while the status word begins with 61, where the low byte is the number
    // of bytes left and 00 means 256. 256 + 256 + 0x58 (88) gives the 600 bytes. The cap of 10
    // words stops a chain that never ends.
    while ((answer.sw >> 8) == 0x61 && words.size() < 10) {
        answer = card.transmit(from_hex("00c0000000"));
        gathered.insert(gathered.end(), answer.data.begin(), answer.data.end());
        words.push_back(answer.sw);
    }
    EXPECT_EQ(words, (std::vector<std::uint16_t>{0x6100, 0x6158, 0x9000}));
    EXPECT_EQ(to_hex(gathered), to_hex(cert));

    // In exact-Le mode a wrong Le gets 6C followed by the right length, here 0x10 = 16. The retry
    // with Le 0x10 then succeeds.
    bench_->set_faults(kReader, {{"exact_le", true}});
    EXPECT_EQ(card.transmit(from_hex("00ca000a00")).sw, 0x6C10);  // DESN: "DESN" + 12 digits
    const auto desn = card.transmit(from_hex("00ca000a10"));
    EXPECT_EQ(desn.sw, 0x9000);
    EXPECT_EQ(std::string(desn.data.begin(), desn.data.end()), "DESN2B7C91E04F5D");
    // An empty object clears the faults before the signing check.
    bench_->set_faults(kReader, nlohmann::json::object());

    Bytes challenge(32);
    ASSERT_EQ(::RAND_bytes(challenge.data(), 32), 1);
    // The answer must be 68 bytes: a four-byte header, expected as 7c428240, then 64 bytes of raw
    // r and s.
    const auto ga =
        card.transmit(concat({from_hex("0087119e267c248120"), challenge, from_hex("820000")}));
    ASSERT_EQ(ga.sw, 0x9000);
    ASSERT_EQ(ga.data.size(), 68U);
    EXPECT_EQ(to_hex(Bytes(ga.data.begin(), ga.data.begin() + 4)), "7c428240");
    EXPECT_TRUE(ecdsa_p256_verifies(from_hex(kRfcPoint), challenge,
                                    Bytes(ga.data.begin() + 4, ga.data.end())));

    // With bad_signature set, the same challenge must give an answer of the same shape whose
    // signature does not verify.
    bench_->set_faults(kReader, {{"bad_signature", true}});
    const auto bad =
        card.transmit(concat({from_hex("0087119e267c248120"), challenge, from_hex("820000")}));
    ASSERT_EQ(bad.data.size(), 68U);
    EXPECT_FALSE(ecdsa_p256_verifies(from_hex(kRfcPoint), challenge,
                                     Bytes(bad.data.begin() + 4, bad.data.end())));
}

TEST_F(CardBench, StatusWordFaultByApduPrefixAndPullOnInstall) {
    // An apdu: key answers only the QZT id request; pull_on takes the card away at INSTALL.
    insert({{"fob", "fob-p"},
            {"applet_installed", false},
            {"faults", {{"sw", {{"apdu:80ca00fe02df28", "6A88"}}}, {"pull_on", "e6"}}}});
    auto card = connect();
    EXPECT_EQ(card.transmit(from_hex("00a4040008a00000015100000000")).sw, 0x9000);
    EXPECT_EQ(card.transmit(from_hex("80ca00fe02df2800")).sw, 0x6A88);
    // Only commands whose hex begins with the apdu: key get 6A88. A different GET DATA still
    // answers 9000.
    EXPECT_EQ(card.transmit(from_hex("80ca00fe05df2b0210c800")).sw, 0x9000);
    // Because the card was inserted with applet_installed false, the applet AID does not select.
    EXPECT_EQ(card.transmit(from_hex("00a4040005f00000042100")).sw, 0x6A82);
    ASSERT_FALSE(open_session(card, 0x00, pn::testing::test_fob("fob-p")).first.empty());
    // exchange is used because the pulled card gives no status word, which transmit would record
    // as a failure.
    Bytes raw;
    const LONG rv = card.exchange(
        from_hex("80e60c00300fa0000003965453000000010600000010a000000396545300000001060000"
                 "010108f0000004215a5452010402c9000000"),
        raw);
    EXPECT_TRUE(rv != SCARD_S_SUCCESS || raw.size() < 2) << to_hex(raw);
    EXPECT_TRUE(bench_->wait_empty(kReader, 1500ms));
    EXPECT_FALSE(bench_->state(kReader)["applet_installed"].get<bool>());
}

TEST_F(CardBench, WrongHostCryptogramIsRefused) {
    // EXTERNAL AUTHENTICATE with a host cryptogram the card did not expect gets 63 00, no session.
    insert();
    auto card = connect();
    ASSERT_EQ(card.transmit(from_hex("00a4040005f00000042100")).sw, 0x9000);
    // A made-up host challenge. No keys are derived, and the zero cryptogram and MAC that follow
    // cannot match what the card expects.
    ASSERT_EQ(card.transmit(from_hex("80500000081111111111111111"
                                     "00"))
                  .sw,
              0x9000);
    EXPECT_EQ(card.transmit(from_hex("8482010010"
                                     "00000000000000000000000000000000"))
                  .sw,
              0x6300);
    EXPECT_FALSE(bench_->state(kReader)["secure_channel"].get<bool>());
}

TEST_F(CardBench, ResetClearsSelection) {
    // A warm reset through pcscd leaves the card with nothing selected and no session.
    insert();
    auto card = connect();
    ASSERT_EQ(card.transmit(from_hex("00a4040005f00000042100")).sw, 0x9000);
    // On success the bench must report nothing selected.
    ASSERT_EQ(card.reset(), SCARD_S_SUCCESS);
    EXPECT_EQ(bench_->state(kReader)["selected"], "");
}

TEST_F(CardBench, FaultSwitchesAnswerTheNamedCommandAndPullTheCard) {
    // A status-word fault answers the named command; pull_at takes the card away at that command.
    insert({{"fob", "fob-a"}, {"faults", {{"sw", {{"ffca", "6A81"}}}, {"pull_at", 2}}}});
    auto card = connect();
    // With pull_at 2, the first command gets the faulted status and the card is taken away at the
    // second.
    EXPECT_EQ(card.transmit(from_hex("ffca000000")).sw, 0x6A81);
    Bytes raw;
    // vpcd reports the closed card either as a failed exchange or as an answer without SW.
    const LONG rv = card.exchange(from_hex("ffca000000"), raw);
    EXPECT_TRUE(rv != SCARD_S_SUCCESS || raw.size() < 2) << to_hex(raw);
    EXPECT_TRUE(bench_->wait_empty(kReader, 1500ms));
    EXPECT_FALSE(bench_->state(kReader)["present"].get<bool>());
    // The last log entry marks the removal with the note pulled.
    EXPECT_EQ(bench_->log(kReader)["entries"].back()["note"], "pulled");
}

TEST_F(CardBench, InsertedCardComesBackAfterPcscdRestart) {
    // Stopping pcscd empties the reader; once it runs again the inserted card is back and answers.
    insert();
    bench_->stop_pcscd();
    bench_->start_pcscd();
    // The longer wait gives pcscd time to restart and find the reader again.
    ASSERT_TRUE(bench_->wait_present(kReader, 3000ms));
    auto card = connect();
    EXPECT_EQ(card.transmit(from_hex("ffca000000")).sw, 0x9000);
}

TEST_F(CardBench, EmptyServiceListsNoReaders) {
    // The second PC/SC service answers but has no readers (checked in a child process, since
    // pcsc-lite reads PCSCLITE_CSOCK_NAME once per process).
    const std::string socket = bench_->empty_service_socket();
    // The child sets the socket through the environment and establishes a context with scope 2
    // (system). It exits 0 only when SCardListReaders returns 0x8010002E, the no-readers code. The
    // result is masked because ctypes returns it as a signed int.
    const std::string command =
        "PCSCLITE_CSOCK_NAME='" + socket +
        "' /usr/bin/python3 -c \"import ctypes,sys; l=ctypes.CDLL('libpcsclite.so.1'); "
        "c=ctypes.c_long(); "
        "assert l.SCardEstablishContext(2,None,None,ctypes.byref(c))==0; n=ctypes.c_ulong(); "
        "sys.exit(0 if (l.SCardListReaders(c,None,None,ctypes.byref(n)) & 0xffffffff)==0x8010002e "
        "else 3)\"";
    // std::system gives 0 only when the child exits 0. Exit 3, a failed assert or a missing
    // interpreter all give a nonzero status.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
