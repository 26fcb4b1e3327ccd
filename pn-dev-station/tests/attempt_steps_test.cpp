// A whole provisioning attempt against a scripted fob and a scripted key service, held up at
// one of the fob's answers: the shared step list shows each step as it happens, and a job
// superseded meanwhile writes nothing more and sends the card nothing more.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "container_fixture.hpp"
#include "pn/station/fob_job.hpp"
#include "pn/station/provision_attempt.hpp"
#include "pn/station/steps.hpp"
#include "support/container_service.hpp"
#include "support/scripted_fob.hpp"
#include "support/step_text.hpp"
#include "validation_fob.hpp"

namespace pn::station {
namespace {

using bytes::Bytes;
using testing::describe_steps;
using testing::FakeCard;

std::string describe(const AttemptResult& r) {
    return r ? "report, error: " + r->error.value_or("none") : "error: " + r.error().message;
}

// What a gate on the fob's first validation answer lets the test see.
struct Gate {
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

class AttemptSteps : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { signing_key_ = testing::generate_rsa(2048).release(); }
    static void TearDownTestSuite() { ::EVP_PKEY_free(signing_key_); }

    void SetUp() override {
        // The fob's own sequence until EXTERNAL AUTHENTICATE, then the engine's model and the
        // device applet; the first certificate read waits for the test.
        card_->respond = [this](bytes::ByteView c) -> std::optional<Bytes> {
            if (!authenticated_) {
                auto answer = fob_.answer(c);
                authenticated_ = testing::ScriptedFob::name_of(c) == "EXTERNAL AUTHENTICATE" &&
                                 answer == Bytes{0x90, 0x00};
                return answer;
            }
            if (!gate_passed_ && gate_on_(c)) {
                gate_passed_ = true;
                gate_.reached.set_value();
                gate_.released.wait();
            }
            if (auto a = applet_.answer(c)) {
                return *a;
            }
            return engine_.answer(c);
        };

        const auto dir = std::filesystem::path(PN_TEST_WORK_DIR) / "attempt_steps";
        std::filesystem::create_directories(dir);
        // One file per test: the tests run at once in separate processes, each with its own key.
        const auto pem =
            dir / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                   ".signing.pub.pem");
        std::ofstream(pem, std::ios::binary) << testing::public_pem(signing_key_);

        context_ =
            testing::container_service_context(fob_.k_enc, fob_.k_mac, signing_key_, pem.string());
    }

    // Runs the attempt on a thread of its own, as a job does.
    std::future<AttemptResult> start(AttemptOptions options) {
        options.api = card_;
        return std::async(std::launch::async, [this, options = std::move(options)] {
            AttemptResult result = provision_attempt("Fake Reader 00", context_, options);
            if (!gate_passed_) {
                gate_.reached.set_value();  // never held up: the test must not wait for ever
            }
            return result;
        });
    }

    static std::vector<std::string> steps_until_validation() {
        return {"Connect to card [done]",
                "Select ISD [done]",
                "Select Key Fob Applet [done]",
                "# Get VOPA Data",
                "Initialize SCP03 [done]",
                "Generate VOPA Container [done]",
                "Decrypt Container [done]",
                "Verify Container Signature [done]",
                "Verify Session Keys [done]",
                "External Authenticate [done]",
                "# Provision Data",
                "Store Personalization Data [done]",
                "# Data Validation"};
    }

    // The command the fob holds up until the test lets it go: by default the first certificate
    // read of the validation.
    std::function<bool(bytes::ByteView)> gate_on_ = [](bytes::ByteView c) {
        return c.size() > 2 && c[0] == 0x00 && c[1] == 0xCB;
    };
    static inline EVP_PKEY* signing_key_ = nullptr;
    testing::ScriptedFob fob_;
    testing::ValidationFob applet_;
    provision::testing::FobModel engine_;
    std::shared_ptr<FakeCard> card_ = FakeCard::make();
    bool authenticated_ = false;
    bool gate_passed_ = false;
    Gate gate_;
    StationContext context_;
};

TEST_F(AttemptSteps, ValidationStepIsInProgressWhileTheFobIsSlowToAnswer) {
    // The operator sees "Verify certs + signature" begun while the fob has not yet answered,
    // after every earlier step was completed in place; it is completed when the fob answers.
    auto result = start(AttemptOptions{});
    gate_.reached.get_future().wait();
    ASSERT_TRUE(gate_passed_) << describe(result.get());

    auto expected = steps_until_validation();
    expected.emplace_back("Verify certs + signature ...");
    EXPECT_EQ(describe_steps(*context_.steps), expected);

    gate_.release.set_value();
    const AttemptResult r = result.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(r->success) << r->error.value_or("");
    expected.back() = "Verify certs + signature [done]";
    EXPECT_EQ(describe_steps(*context_.steps), expected);
}

TEST_F(AttemptSteps, SupersededJobWritesNothingMoreWhileValidating) {
    // A newer fob is detected while the validation waits for the card: the newer job's entries
    // stay alone, the older attempt still ends with its report.
    auto counter = std::make_shared<RunCounter>();
    const auto generation = counter->count_card([](std::uint64_t) {});
    AttemptOptions options;
    options.superseded = [counter, generation] { return !counter->is_current(generation); };
    auto result = start(std::move(options));
    gate_.reached.get_future().wait();
    ASSERT_TRUE(gate_passed_) << describe(result.get());

    counter->count_card([](std::uint64_t) {});
    clear_steps(*context_.steps);
    push_heading(*context_.steps, "Read Key Fob ID");
    gate_.release.set_value();

    const AttemptResult r = result.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(r->success) << r->error.value_or("");
    EXPECT_EQ(describe_steps(*context_.steps), std::vector<std::string>{"# Read Key Fob ID"});
}

TEST_F(AttemptSteps, SupersededJobDoesNotValidateTheFobNowOnTheReader) {
    // A newer fob is detected while the engine sends its last command: the older job connects
    // no more and sends no card command after that, so no validation command reaches the newer
    // fob. Its report is not a success, and its result is dropped by the job.
    gate_on_ = [](bytes::ByteView c) {
        const Bytes last_post_command = {0x00, 0xDB, 0x00, 0x00, 0x03, 0x0B, 0x01, 0x01};
        return Bytes(c.begin(), c.end()) == last_post_command;
    };
    auto counter = std::make_shared<RunCounter>();
    const auto generation = counter->count_card([](std::uint64_t) {});
    AttemptOptions options;
    options.superseded = [counter, generation] { return !counter->is_current(generation); };
    auto result = start(std::move(options));
    gate_.reached.get_future().wait();
    ASSERT_TRUE(gate_passed_) << describe(result.get());

    counter->count_card([](std::uint64_t) {});
    const std::size_t commands = card_->received.size();
    const int connects = card_->connects;
    gate_.release.set_value();

    const AttemptResult r = result.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, std::string(kSupersededText));
    EXPECT_EQ(r->desn, "");
    EXPECT_EQ(card_->connects, connects) << "a connection after the supersession";
    EXPECT_EQ(card_->received.size(), commands) << "a card command after the supersession";
}

TEST_F(AttemptSteps, SigningKeyFileThatIsNotUtf8IsAReadError) {
    // The signing key is read as text: a Latin-1 comment line before BEGIN fails the signature
    // step as a read error, although the PEM block itself is sound, and the engine never runs.
    gate_on_ = [](bytes::ByteView) { return false; };  // nothing to hold up
    const std::string pem = "# cl\xE9 de signature\n" + testing::public_pem(signing_key_);
    std::ofstream(context_.signing_pubkey_path, std::ios::binary | std::ios::trunc) << pem;
    const AttemptResult r = start(AttemptOptions{}).get();
    ASSERT_FALSE(r.has_value());
    const std::string text = "signature check: cannot read " + context_.signing_pubkey_path +
                             ": stream did not contain valid UTF-8";
    EXPECT_EQ(r.error(), (AttemptError{text, false}));
    const auto steps = describe_steps(*context_.steps);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "Verify Container Signature [failed: " + text + "]");
}

}  // namespace
}  // namespace pn::station
