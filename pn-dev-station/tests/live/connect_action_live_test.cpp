// The connection panel's connect action against the live mutual-TLS test key service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pn/station/connect_action.hpp"
#include "pn/station/panels.hpp"
#include "support/draw_recorder.hpp"
#include "support/keyservice_control.hpp"
#include "support/keyservice_logs.hpp"
#include "support/test_app.hpp"
#include "support/test_env.hpp"

namespace pn::station {
namespace {

using testing::keyservice_file;
using testing::KeyServiceControl;
using testing::read_text;

constexpr const char* kConnected = "Connecting to Corvane... CONNECTED";

class ConnectAction : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::set_env("NO_PROXY", "127.0.0.1,localhost");
        testing::set_env("no_proxy", "127.0.0.1,localhost");
        control_.reset();
        passphrase_ = read_text(keyservice_file("passphrase.txt"));
        ASSERT_GE(passphrase_.size(), 8U);
        t_ = testing::make_test_app();
        app().config_path.assign(keyservice_file("vopa-config.toml"));
    }
    void TearDown() override {
        if (!variant_.empty()) {
            std::filesystem::remove(variant_);
        }
    }
    StationApp& app() { return *t_->app; }

    // One frame in which the passphrase field holds `text` (an edit when it differs).
    void type(const std::string& text) {
        ui_.reset_frame();
        ui_.edit(std::string(kPassphraseFieldId), text);
        show_vopa_panel(ui_, app());
    }
    // The fixture's configuration with one text replaced, as the path to use.
    void use_variant(const std::string& from, const std::string& to) {
        std::string text = read_text(keyservice_file("vopa-config.toml"));
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        variant_ = keyservice_file(
            "vopa-config-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".toml");
        std::ofstream(variant_) << text;
        app().config_path.assign(variant_);
    }
    std::size_t requests_to(const std::string& suffix) {
        std::size_t n = 0;
        for (const auto& entry : control_.log()) {
            if (entry.contains("path") && entry["path"].get<std::string>().ends_with(suffix)) {
                ++n;
            }
        }
        return n;
    }
    void expect_published_context() {
        const auto context = app().shared_context->copy();
        ASSERT_TRUE(context.has_value());
        EXPECT_FALSE(context->seed_uuid.empty());
        EXPECT_EQ(context->seed_uuid, app().seed_uuid);
        EXPECT_EQ(context->steps, app().steps);
        EXPECT_EQ(context->report_usage_enabled, app().report_usage_enabled);
        EXPECT_EQ(context->connection.client, app().connection->client);
    }

    KeyServiceControl control_;
    std::string passphrase_;
    std::unique_ptr<testing::TestApp> t_;
    testing::RecordingUi ui_;
    std::string variant_;
};

TEST_F(ConnectAction, EachEditIsOneAttemptUntilThePassphraseDecryptsTheKeyThenEditsDoNothing) {
    // Typing the passphrase of the encrypted key character by character: every prefix fails to
    // decrypt the key, the whole passphrase connects, and later edits start nothing.
    const testing::CapturedLog log;
    for (std::size_t n = 1; n < passphrase_.size(); ++n) {
        const std::string prefix = passphrase_.substr(0, n);
        type(prefix);
        ASSERT_FALSE(app().connection.has_value()) << n;
        ASSERT_TRUE(app().error.has_value());
        EXPECT_EQ(app().status, "");
        EXPECT_EQ(app().error->find(passphrase_.substr(0, std::max<std::size_t>(n, 4))),
                  std::string::npos);
    }
    EXPECT_EQ(requests_to("/protocol/openid-connect/token"), 0U);

    type(passphrase_);
    ASSERT_TRUE(app().connection.has_value()) << app().error.value_or("");
    EXPECT_EQ(app().status, kConnected);
    EXPECT_FALSE(app().error.has_value());
    expect_published_context();
    EXPECT_EQ(app().station_id, "TPS-01");
    EXPECT_EQ(requests_to("/seeds"), 1U);

    type(passphrase_ + "x");
    type("");
    EXPECT_EQ(requests_to("/seeds"), 1U);
    EXPECT_EQ(requests_to("/protocol/openid-connect/token"), 1U);
    EXPECT_EQ(app().status, kConnected);
    EXPECT_EQ(app().passphrase.view(), "");  // the field keeps what was typed
    for (const auto& event : log.events()) {
        EXPECT_EQ(event.message.find(passphrase_), std::string::npos) << event.message;
    }
}

TEST_F(ConnectAction, PlainKeyConnectsAtTheFirstEdit) {
    use_variant("client-key-pbkdf2.pem", "client-key-pkcs8.pem");
    type("a");
    ASSERT_TRUE(app().connection.has_value()) << app().error.value_or("");
    EXPECT_EQ(app().status, kConnected);
    expect_published_context();
}

TEST_F(ConnectAction, RefusedSeedRequestStaysConnectedWithoutContextAndIsNotRetried) {
    control_.faults({{"seeds", {{"status", 500}}}});
    type(passphrase_);
    ASSERT_TRUE(app().connection.has_value());
    EXPECT_EQ(app().status, "Connecting to Corvane...");
    ASSERT_TRUE(app().error.has_value());
    EXPECT_TRUE(app().error->starts_with("HTTP 500: ")) << *app().error;
    EXPECT_FALSE(app().shared_context->has_context());
    EXPECT_EQ(app().seed_uuid, "");

    // Waiting message: connected, no seed, no outcome.
    EXPECT_NE(ui_.find_label("Waiting for key fob..."), nullptr);
    type(passphrase_ + "y");
    EXPECT_EQ(requests_to("/seeds"), 1U);
}

TEST_F(ConnectAction, SeedThatIsNoKeyMaterialGivesTheKdfTexts) {
    // "not hex" in Base64: the derivation refuses its length.
    control_.faults({{"seeds", {{"seed_text", "bm90IGhleA=="}}}});
    type(passphrase_);
    ASSERT_TRUE(app().connection.has_value());
    EXPECT_EQ(app().status, "Seed received, KDF failed: seed hex must be 32 chars, got 7");
    EXPECT_EQ(app().error, "KDF: seed hex must be 32 chars, got 7");
    EXPECT_FALSE(app().seed_uuid.empty());
    EXPECT_FALSE(app().shared_context->has_context());
    // With the seed UUID set no waiting message shows.
    ui_.reset_frame();
    show_vopa_panel(ui_, app());
    EXPECT_EQ(ui_.find_label("Waiting for key fob..."), nullptr);
}

TEST_F(ConnectAction, ServiceUrlWithTrailingSlashesReachesTheService) {
    const std::string text = read_text(keyservice_file("vopa-config.toml"));
    const auto at = text.find("/vopa\"");
    ASSERT_NE(at, std::string::npos);
    use_variant("/vopa\"", "/vopa//\"");
    type(passphrase_);
    EXPECT_EQ(app().status, kConnected) << app().error.value_or("");
    EXPECT_EQ(requests_to("/vopa/seeds"), 1U);
}

TEST_F(ConnectAction, TokenUrlIsUsedAsWrittenAndItsFailureClearsTheStatus) {
    // A base URL ending in '/' gives "//" before the realm, which the service does not know.
    use_variant("/auth/realms\"", "/auth/realms/\"");
    app().status = "before";
    type(passphrase_);
    EXPECT_FALSE(app().connection.has_value());
    EXPECT_EQ(app().status, "");
    ASSERT_TRUE(app().error.has_value());
    EXPECT_TRUE(app().error->starts_with("IAM auth failed (HTTP 404)")) << *app().error;
}

}  // namespace
}  // namespace pn::station
