#include "pn/station/applet_reset.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "../../pn-transport/tests/fake_pcsc.hpp"
#include "pn/station/card_ops.hpp"
#include "support/keyservice_logs.hpp"
#include "support/scripted_fob.hpp"

namespace pn::station {
namespace {

using bytes::Bytes;
using provision::testing::FakeCard;
using testing::CapturedLog;
using testing::exchanges;
using testing::ScriptedFob;
using testing::unhex;

constexpr const char* kDeadExchange =
    "transport: transport I/O error: SCardTransmit failed: 0x80100069";
const std::string kDelete = "80e400000a4f08f0000004215a545200";
// 80 E6 0C 00 30, then: package, module and applet identifiers with their lengths, privileges
// 01 04, install parameters 02 C9 00, empty token; Le 00.
const std::string kInstall =
    "80e60c0030"
    "0f"
    "a00000039654530000000106000000"
    "10"
    "a0000003965453000000010600000101"
    "08"
    "f0000004215a5452"
    "0104"
    "02c900"
    "00"
    "00";

std::string sent(const ScriptedFob& fob, const std::string& name) {
    for (std::size_t i = 0; i < fob.names.size(); ++i) {
        if (fob.names[i] == name) {
            return bytes::to_hex(fob.commands[i]);
        }
    }
    return "<not sent>";
}

class ReinstallApplet : public ::testing::Test {
  protected:
    std::shared_ptr<FakeCard> card = FakeCard::make();
    ScriptedFob fob;
    ReinstallKeySource keys = [] { return reinstall_profile_keys(); };

    void SetUp() override { fob.attach(*card); }
    std::expected<void, std::string> run() {
        return reinstall_applet("Fake Reader 00", keys, card);
    }
};

TEST_F(ReinstallApplet, CardWithoutInstanceIsInstalledWithoutDelete) {
    // SELECT by RID answered 6A 82: no DELETE, INSTALL right after the plain authentication.
    fob.instance_present = false;
    const auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    const std::vector<std::string> expected = {
        "SELECT ISD", "GET STATUS",        "SELECT PN",
        "SELECT",     "INITIALIZE UPDATE", "EXTERNAL AUTHENTICATE",
        "INSTALL"};
    EXPECT_EQ(exchanges(fob), expected);
    EXPECT_TRUE(fob.instance_present);
    EXPECT_FALSE(fob.mac_mismatch);
    EXPECT_EQ(card->disconnects, 1);
    EXPECT_EQ(card->releases, 1);
}

TEST_F(ReinstallApplet, InstanceIsDeletedThenInstalledOverAPlainSession) {
    // EXTERNAL AUTHENTICATE with P1 00; DELETE and INSTALL go out unchanged with CLA 80.
    const auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    const std::vector<std::string> expected = {"SELECT ISD",
                                               "GET STATUS",
                                               "SELECT PN",
                                               "SELECT",
                                               "INITIALIZE UPDATE",
                                               "EXTERNAL AUTHENTICATE",
                                               "DELETE",
                                               "INSTALL"};
    EXPECT_EQ(exchanges(fob), expected);
    EXPECT_EQ(sent(fob, "SELECT ISD"), "00a4040008a00000015100000000");
    EXPECT_EQ(sent(fob, "GET STATUS"), "80f2800000");
    EXPECT_EQ(sent(fob, "SELECT PN"), "00a4040005f00000042100");
    EXPECT_EQ(sent(fob, "SELECT"), "00a4040000");
    EXPECT_TRUE(sent(fob, "INITIALIZE UPDATE").starts_with("8050000008"));
    EXPECT_TRUE(sent(fob, "EXTERNAL AUTHENTICATE").starts_with("8482000010"));
    EXPECT_EQ(sent(fob, "DELETE"), kDelete);
    EXPECT_EQ(sent(fob, "INSTALL"), kInstall);
    EXPECT_FALSE(fob.mac_mismatch);
}

TEST_F(ReinstallApplet, GetStatusAnswerOrFailureChangesNothing) {
    for (const bool dead : {false, true}) {
        SCOPED_TRACE(dead ? "dead" : "6D00");
        auto other = FakeCard::make();
        ScriptedFob other_fob;
        other_fob.attach(*other);
        if (dead) {
            other_fob.dead.insert("GET STATUS");
        } else {
            other_fob.answers["GET STATUS"] = unhex("6d00");
        }
        const CapturedLog log;
        const auto result = reinstall_applet("Fake Reader 00", keys, other);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(exchanges(other_fob).back(), "INSTALL");
        const auto debug = log.messages(log::Level::Debug);
        EXPECT_EQ(std::count(debug.begin(), debug.end(), "[GET STATUS] TX: 80f2800000"), 1);
        EXPECT_EQ(std::count(debug.begin(), debug.end(), "[GET STATUS] RX:  SW=6D00"),
                  dead ? 0 : 1);
    }
}

TEST_F(ReinstallApplet, LogsTheLabelledCommandsAndAnswersButNoKeyOrPlainCommand) {
    fob.answers["SELECT ISD"] = unhex("6f108408a000000151000000a5049f6501ff9000");
    const CapturedLog log;
    ASSERT_TRUE(run().has_value());
    const std::vector<std::string> expected = {
        "[SELECT ISD] TX: 00a4040008a00000015100000000",
        "[SELECT ISD] RX: 6f108408a000000151000000a5049f6501ff SW=9000",
        "[GET STATUS] TX: 80f2800000",
        "[GET STATUS] RX:  SW=9000",
        "[SELECT PN] TX: 00a4040005f00000042100",
        "[SELECT PN] RX:  SW=9000",
        "SCP03 session established (plain), key_version=30",
        "[DELETE] TX: " + kDelete,
        "[DELETE] RX:  SW=9000",
        "[INSTALL] TX: " + kInstall,
        "[INSTALL] RX:  SW=9000",
    };
    EXPECT_EQ(log.messages(log::Level::Debug), expected);
    for (const auto& event : log.events()) {
        EXPECT_EQ(event.target, "pn_dev_station::applet_reset");
        for (const char* key :
             {"f8ae264171db701a3a4ab02ed57ea3c3", "bf4675d41ac22f867a1a173437d94df0",
              "b2f446951248118c8084a46cfb83f1bf"}) {
            EXPECT_EQ(event.message.find(key), std::string::npos);
        }
    }
}

TEST_F(ReinstallApplet, WithDebugOffNothingIsLoggedAndEverythingIsSent) {
    const CapturedLog log;
    log::set_filter(*log::Filter::parse("pn_dev_station=info"));
    ASSERT_TRUE(run().has_value());
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(exchanges(fob).back(), "INSTALL");
}

TEST_F(ReinstallApplet, MissingProfileFailsBeforeAnyConnection) {
    keys = [] { return reinstall_profile_keys(std::span<const DevProfile>{}); };
    const auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "C7E3 profile not found in dev_profiles.toml");
    EXPECT_TRUE(fob.names.empty());
    EXPECT_EQ(card->releases, 0);
}

TEST(ReinstallAppletConnect, UnconnectableReaderGivesTheLastConnectText) {
    const auto fake = std::make_shared<transport::testing::FakePcsc>();
    fake->connect_results = {transport::testing::kUnknownReader, transport::testing::kUnknownReader,
                             transport::pcsc::kUnknownError};
    const auto result = reinstall_applet(
        "Reader 0", [] { return reinstall_profile_keys(); }, fake);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "PC/SC service error: connect: 0x80100014");
    EXPECT_TRUE(fake->transmitted.empty());
}

TEST(ReinstallAppletConnect, FailedColdResetIsOnlyAWarning) {
    // The reset fails, the procedure goes on: here the card then rejects the ISD.
    const auto fake = std::make_shared<transport::testing::FakePcsc>();
    fake->reconnect_results = {transport::pcsc::kUnknownError};
    fake->transmit_replies = {{transport::pcsc::kSuccess, {0x6A, 0x82}}};
    const CapturedLog log;
    const auto result = reinstall_applet(
        "Reader 0", [] { return reinstall_profile_keys(); }, fake);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "card rejected (SELECT ISD): SW 6A82");
    const auto warnings = log.messages(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_TRUE(warnings[0].starts_with(
        "cold_reset failed: transport I/O error: SCardReconnect(RESET) failed: 0x80100014"))
        << warnings[0];
    EXPECT_EQ(fake->transmitted.size(), 1U);
}

struct FailureCase {
    const char* name;
    std::function<void(ScriptedFob&)> script;
    std::string text;
    std::string last_command;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class ReinstallFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReinstallFailures, EndWithOneTextAndReleaseTheConnection) {
    auto card = FakeCard::make();
    ScriptedFob fob;
    GetParam().script(fob);
    fob.attach(*card);
    const auto result = reinstall_applet(
        "Fake Reader 00", [] { return reinstall_profile_keys(); }, card);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().text);
    EXPECT_EQ(exchanges(fob).back(), GetParam().last_command);
    EXPECT_EQ(card->disconnects, 1);
    EXPECT_EQ(card->releases, 1);
}

auto answer(std::string name, std::string hex) {
    return [name, hex](ScriptedFob& f) { f.answers[name] = unhex(hex); };
}
auto dead(std::string name) {
    return [name](ScriptedFob& f) { f.dead.insert(name); };
}

INSTANTIATE_TEST_SUITE_P(
    Applet, ReinstallFailures,
    ::testing::Values(
        FailureCase{"SelectIsdRejected", answer("SELECT ISD", "6a82"),
                    "card rejected (SELECT ISD): SW 6A82", "SELECT ISD"},
        FailureCase{"SelectIsdDead", dead("SELECT ISD"), kDeadExchange, "SELECT ISD"},
        FailureCase{"ProbeDead", dead("SELECT PN"), kDeadExchange, "SELECT PN"},
        FailureCase{"PlainSelectRejected", answer("SELECT", "6999"),
                    "card rejected (SELECT ISD): SW 6999", "SELECT"},
        FailureCase{"PlainSelectDead", dead("SELECT"), kDeadExchange, "SELECT"},
        FailureCase{"InitializeUpdateRejected", answer("INITIALIZE UPDATE", "6982"),
                    "card rejected (INITIALIZE UPDATE): SW 6982", "INITIALIZE UPDATE"},
        FailureCase{"InitializeUpdateDead", dead("INITIALIZE UPDATE"), kDeadExchange,
                    "INITIALIZE UPDATE"},
        FailureCase{"InitializeUpdateTooShort",
                    answer("INITIALIZE UPDATE",
                           "a627fbb79a9222304174300370112233445566778801020304050607"
                           "9000"),
                    "malformed INITIALIZE UPDATE response: malformed initialize-update response: "
                    "response too "
                    "short: 28 bytes",
                    "INITIALIZE UPDATE"},
        FailureCase{"WrongCardCryptogram", [](ScriptedFob& f) { f.k_mac[0] ^= 0x01; },
                    "scp03: card cryptogram verification failed", "INITIALIZE UPDATE"},
        FailureCase{"ExternalAuthenticateRejected", answer("EXTERNAL AUTHENTICATE", "6300"),
                    "card rejected (EXTERNAL AUTHENTICATE): SW 6300", "EXTERNAL AUTHENTICATE"},
        FailureCase{"ExternalAuthenticateDead", dead("EXTERNAL AUTHENTICATE"), kDeadExchange,
                    "EXTERNAL AUTHENTICATE"},
        FailureCase{"DeleteRejected", answer("DELETE", "6985"), "card rejected (DELETE): SW 6985",
                    "DELETE"},
        FailureCase{"DeleteDead", dead("DELETE"), kDeadExchange, "DELETE"},
        FailureCase{"InstallRejected", answer("INSTALL", "6a80"),
                    "card rejected (INSTALL): SW 6A80", "INSTALL"},
        FailureCase{"InstallDead", dead("INSTALL"), kDeadExchange, "INSTALL"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReinstallAppletCard, RejectedInstallLeavesTheDeletedInstanceDeleted) {
    auto card = FakeCard::make();
    ScriptedFob fob;
    fob.answers["INSTALL"] = unhex("6a80");
    fob.attach(*card);
    const auto result = reinstall_applet(
        "Fake Reader 00", [] { return reinstall_profile_keys(); }, card);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(fob.instance_present);
}

}  // namespace
}  // namespace pn::station
