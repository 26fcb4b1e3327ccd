// The station's own card sequences against the simulated fob through pcscd: reading the fob's
// identity and re-installing the applet with the development profile's issuer-domain keys.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "pn/station/applet_reset.hpp"
#include "pn/station/card_ops.hpp"
#include "pn/testing/fob_bench.hpp"
#include "pn/transport/pcsc.hpp"

namespace pn::station {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kReader = 0;

class CardOpsOnTheBench : public ::testing::Test {
  protected:
    pn::testing::FobBench bench = pn::testing::FobBench::connect();
    std::string reader = pn::testing::reader_name(kReader);

    void put(json card) {
        card["fob"] = "fob-p";
        bench.insert(kReader, card);
        ASSERT_TRUE(bench.wait_present(kReader, 5s));
        bench.clear_log(kReader);
    }
    void TearDown() override {
        bench.remove(kReader);
        (void)bench.wait_empty(kReader, 5s);
    }
};

TEST_F(CardOpsOnTheBench, IdentityOfTheDevelopmentFob) {
    // fob-p answers with its QZT id C7E3 and its 10-byte chip id.
    put({});
    auto link = connect_with_retries(reader);
    ASSERT_TRUE(link.has_value()) << link.error();
    const auto identity = read_fob_identity(*link);
    EXPECT_EQ(identity.qzt_text, "C7E3");
    EXPECT_EQ(identity.qzt_id, (std::array<std::uint8_t, 2>{0xC7, 0xE3}));
    EXPECT_EQ(bytes::to_hex(identity.chip_id), "2b7c91e04f5d63a8c0e1");
}

TEST_F(CardOpsOnTheBench, ProvisionedAppletIsDeletedAndInstalledAfresh) {
    // A fob already in FACTORY gets its instance deleted and a fresh, selectable one installed.
    put({{"lifecycle", "FACTORY"}});
    const auto result = reinstall_applet(reader);
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto state = bench.state(kReader);
    EXPECT_TRUE(state["applet_installed"].get<bool>());
    EXPECT_EQ(state["applet_deletes"], 1);
    EXPECT_EQ(state["applet_installs"], 1);
    EXPECT_EQ(state["applet_privileges"], "04");
    EXPECT_EQ(state["install_parameters"], "c900");
    EXPECT_NE(state["lifecycle"], "FACTORY");
}

TEST_F(CardOpsOnTheBench, CardWithoutAnInstanceIsInstalledWithoutDelete) {
    // The SELECT of the applet finds nothing, so only INSTALL follows the authentication.
    put({{"applet_installed", false}});
    const auto result = reinstall_applet(reader);
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto state = bench.state(kReader);
    EXPECT_TRUE(state["applet_installed"].get<bool>());
    EXPECT_EQ(state["applet_deletes"], 0);
    EXPECT_EQ(state["applet_installs"], 1);
}

TEST_F(CardOpsOnTheBench, MissingPackageFailsAtInstall) {
    // Without the package the card refuses INSTALL with its status word.
    put({{"applet_installed", false}, {"package_present", false}});
    const auto result = reinstall_applet(reader);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "card rejected (INSTALL): SW 6A88");
}

TEST_F(CardOpsOnTheBench, OtherIssuerDomainKeysFailTheCardCryptogram) {
    // An issuer domain with other keys: the card cryptogram does not check, nothing is changed.
    put({{"isd_keys",
          {{"enc", "000102030405060708090a0b0c0d0e0f"},
           {"mac", "101112131415161718191a1b1c1d1e1f"},
           {"dek", "202122232425262728292a2b2c2d2e2f"}}}});
    const auto result = reinstall_applet(reader);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "scp03: card cryptogram verification failed");
    const auto state = bench.state(kReader);
    EXPECT_TRUE(state["applet_installed"].get<bool>());
    EXPECT_EQ(state["applet_deletes"], 0);
}

}  // namespace
}  // namespace pn::station
