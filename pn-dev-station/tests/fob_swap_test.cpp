// A fob lifted and the next placed at once, as on the line. The lifted fob's job opens its later
// connections by the reader's name and may find the next fob there before the monitor has
// counted it: that fob must get no command from it. And the window's clear for the removal must
// not erase what the next fob's job has already written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "container_fixture.hpp"
#include "pn/station/dispatch.hpp"
#include "pn/station/fob_job.hpp"
#include "pn/station/steps.hpp"
#include "pn/station/update.hpp"
#include "support/container_service.hpp"
#include "support/draw_recorder.hpp"
#include "support/step_text.hpp"
#include "support/test_app.hpp"
#include "support/whole_fob.hpp"

namespace pn::station {
namespace {

using bytes::Bytes;
using bytes::ByteView;
using namespace std::chrono_literals;

constexpr std::string_view kReader = "Virtual Reader 00";
constexpr transport::PcscResult kNoCard = 0x8010000C;       // SCARD_E_NO_SMARTCARD
constexpr transport::PcscResult kRemovedCard = 0x80100069;  // SCARD_W_REMOVED_CARD

// A fob that can lie on the reader: its UID (which the reader reads itself) and every command
// that reached the card.
struct Card {
    Bytes uid;
    testing::WholeFob fob;
    std::vector<std::string> commands;
    int uid_reads = 0;
    // Runs before the card answers a command by that name (a lift, say); true: the exchange
    // fails as for a card that has just gone.
    std::map<std::string, std::function<bool()>> before;
};

// One reader and whichever card lies on it. A connection is bound to the card it found, as a
// PC/SC card handle is: once that card is lifted its exchanges fail, and a reset binds the
// handle to what lies there then. The reader answers the UID read itself.
class SwapReader final : public transport::PcscApi {
  public:
    std::shared_ptr<Card> on_reader;
    // Runs at the start of each connect call with its number (1 for the first).
    std::function<void(int)> on_connect;

    void lift() { on_reader.reset(); }
    void place(std::shared_ptr<Card> card) { on_reader = std::move(card); }

    transport::PcscResult establish_context(std::uint32_t, transport::PcscContext& c) override {
        c = 1;
        return 0;
    }
    transport::PcscResult release_context(transport::PcscContext) override { return 0; }
    transport::PcscResult list_readers(transport::PcscContext, std::span<char>,
                                       std::uint32_t& length) override {
        length = 0;
        return transport::pcsc::kNoReadersAvailable;
    }
    transport::PcscResult get_status_change(transport::PcscContext, std::uint32_t,
                                            std::span<transport::PcscReaderState>) override {
        return transport::pcsc::kTimeout;
    }
    transport::PcscResult connect(transport::PcscContext, const char* reader, std::uint32_t,
                                  std::uint32_t, transport::PcscCard& card,
                                  std::uint32_t& active) override {
        EXPECT_EQ(std::string_view(reader), kReader);
        if (on_connect) {
            on_connect(++connects_);
        }
        if (!on_reader) {
            return kNoCard;
        }
        card = next_handle_++;
        handles_[card] = on_reader;
        active = transport::pcsc::kProtocolT1;
        return 0;
    }
    transport::PcscResult reconnect(transport::PcscCard card, std::uint32_t, std::uint32_t,
                                    std::uint32_t, std::uint32_t& active) override {
        if (!on_reader) {
            return kNoCard;
        }
        handles_[card] = on_reader;
        on_reader->fob.authenticated = false;  // a reset ends its secure channel
        active = transport::pcsc::kProtocolT1;
        return 0;
    }
    transport::PcscResult disconnect(transport::PcscCard card, std::uint32_t) override {
        handles_.erase(card);
        return 0;
    }
    transport::PcscResult transmit(transport::PcscCard handle, transport::PcscPci, ByteView send,
                                   std::span<std::uint8_t> receive,
                                   std::uint32_t& received_len) override {
        const auto bound = handles_.find(handle);
        if (bound == handles_.end() || bound->second != on_reader || !on_reader) {
            return kRemovedCard;
        }
        const std::shared_ptr<Card> card = bound->second;
        std::optional<Bytes> answer;
        if (send.size() >= 2 && send[0] == 0xFF && send[1] == 0xCA) {
            ++card->uid_reads;
            answer = card->uid;
            answer->insert(answer->end(), {0x90, 0x00});
        } else {
            const std::string name = testing::ScriptedFob::name_of(send);
            card->commands.push_back(name);
            if (const auto hook = card->before.find(name);
                hook != card->before.end() && hook->second()) {
                return kRemovedCard;
            }
            answer = card->fob.answer(send);
        }
        if (!answer) {
            return kRemovedCard;
        }
        std::copy(answer->begin(), answer->end(), receive.begin());
        received_len = static_cast<std::uint32_t>(answer->size());
        return 0;
    }
    transport::PcscResult get_attrib(transport::PcscCard, std::uint32_t, std::span<std::uint8_t>,
                                     std::uint32_t& length) override {
        length = 0;
        return transport::pcsc::kUnsupportedFeature;
    }
    void sleep(std::chrono::milliseconds) override {}

  private:
    int connects_ = 0;
    transport::PcscCard next_handle_ = 100;
    std::map<transport::PcscCard, std::shared_ptr<Card>> handles_;
};

// A key service whose first container request fails (503) after running `meanwhile`.
class FirstRequestFails final : public HttpTransport {
  public:
    FirstRequestFails(std::unique_ptr<HttpTransport> service, std::function<void()> meanwhile)
        : service_(std::move(service)), meanwhile_(std::move(meanwhile)) {}
    std::expected<HttpResponse, std::string> perform(const HttpRequest& request) override {
        if (calls_++ == 0) {
            meanwhile_();
            HttpResponse busy;
            busy.status = 503;
            return busy;
        }
        return service_->perform(request);
    }

  private:
    std::unique_ptr<HttpTransport> service_;
    std::function<void()> meanwhile_;
    int calls_ = 0;
};

std::shared_ptr<Card> make_card(std::string_view uid) {
    auto card = std::make_shared<Card>();
    card->uid = provision::testing::unhex(uid);
    return card;
}

std::string result_text(const AttemptResult& r) {
    if (!r) {
        return "error: " + r.error().message;
    }
    return r->success ? "ok" : "failed: " + r->error.value_or("?");
}

class FobSwap : public ::testing::Test {
  protected:
    void SetUp() override {
        signing_key_ = testing::generate_rsa(2048).release();
        const auto dir = std::filesystem::path(PN_TEST_WORK_DIR) / "fob_swap";
        std::filesystem::create_directories(dir);
        pem_ = (dir / "signing.pub.pem").string();
        std::ofstream(pem_) << testing::public_pem(signing_key_);
        reader_->place(a_);
    }
    void TearDown() override { ::EVP_PKEY_free(signing_key_); }

    std::unique_ptr<HttpTransport> service() const {
        return std::make_unique<testing::ContainerService>(a_->fob.scripted.k_enc,
                                                           a_->fob.scripted.k_mac, signing_key_);
    }
    StationContext context(std::unique_ptr<HttpTransport> http) const {
        return testing::service_context(std::move(http), pem_);
    }
    // A's job as the dispatcher would run it, current until `counter` counts another fob.
    AttemptResult run_a(const StationContext& ctx) {
        AttemptOptions options;
        options.api = reader_;
        options.superseded = [this] { return !counter_.is_current(0); };
        counter_.count_card([](std::uint64_t) {});
        return provision_fob(kReader, ctx, options, ProvisionOps::standard());
    }
    // A lifted at its EXTERNAL AUTHENTICATE (a card stage); B placed while the re-install's
    // connect retries (its second try), and counted then too when `b_counted`.
    void lift_at_external_authenticate(bool b_counted) {
        a_->before["EXTERNAL AUTHENTICATE"] = [this] {
            reader_->lift();
            return true;
        };
        reader_->on_connect = [this, b_counted](int n) {
            if (n == 3) {
                reader_->place(b_);
                if (b_counted) {
                    counter_.count_card([](std::uint64_t) {});
                }
            }
        };
    }
    // A lifted and B placed, B not yet counted.
    void swap() {
        reader_->lift();
        reader_->place(b_);
    }

    EVP_PKEY* signing_key_ = nullptr;
    std::string pem_;
    std::shared_ptr<SwapReader> reader_ = std::make_shared<SwapReader>();
    std::shared_ptr<Card> a_ = make_card("04a1a2a3a4a5a6");
    std::shared_ptr<Card> b_ = make_card("04b1b2b3b4b5b6");
    RunCounter counter_;
};

constexpr std::string_view kBOnReader =
    "fob changed: UID 04b1b2b3b4b5b6 on the reader, expected 04a1a2a3a4a5a6";

TEST_F(FobSwap, LiftedDuringTheCardStageTheReinstallSendsTheNextFobNothing) {
    lift_at_external_authenticate(/*b_counted=*/false);
    const StationContext ctx = context(service());
    const AttemptResult result = run_a(ctx);

    EXPECT_EQ(b_->commands, std::vector<std::string>{}) << "A's re-install reached B";
    EXPECT_EQ(b_->uid_reads, 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("EA: ")) << result.error().message;
    const auto steps = snapshot_steps(*ctx.steps);
    EXPECT_EQ(testing::describe_step(steps.at(steps.size() - 2)),
              fmt::format("Re-install applet (card already provisioned) [failed: {}]", kBOnReader));
    EXPECT_EQ(steps.back().label, "FAILURE: " + result.error().message);
}

TEST_F(FobSwap, LiftedDuringTheServiceCallTheSecondAttemptSendsTheNextFobNothing) {
    const StationContext ctx =
        context(std::make_unique<FirstRequestFails>(service(), [this] { swap(); }));
    const AttemptResult result = run_a(ctx);

    EXPECT_EQ(b_->commands, std::vector<std::string>{}) << "A's second attempt reached B";
    EXPECT_EQ(result_text(result), fmt::format("error: connect: {}", kBOnReader));
    const auto steps = snapshot_steps(*ctx.steps);
    EXPECT_EQ(testing::describe_step(steps.at(steps.size() - 2)),
              fmt::format("Connect to card [failed: {}]", kBOnReader));
}

TEST_F(FobSwap, LiftedAfterTheEngineRunTheValidationReadsNothingOfTheNextFob) {
    // The engine's run on A has ended; the validation's connection finds B.
    reader_->on_connect = [this](int n) {
        if (n == 2) {
            swap();
        }
    };
    const StationContext ctx = context(service());
    const AttemptResult result = run_a(ctx);

    EXPECT_EQ(b_->commands, std::vector<std::string>{}) << "A's validation or re-install reached B";
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_FALSE(result->success) << "A reported provisioned with B's data";
    EXPECT_EQ(result->error, fmt::format("Validation error: {}", kBOnReader));
    EXPECT_EQ(result->desn, "");
    EXPECT_EQ(result->spid, "");
    const auto steps = snapshot_steps(*ctx.steps);
    std::vector<std::string> failed;
    for (const auto& s : steps) {
        if (s.status.is_failed() && !s.heading) {
            failed.push_back(testing::describe_step(s));
        }
    }
    EXPECT_EQ(
        failed,
        (std::vector<std::string>{
            fmt::format("Verify certs + signature [failed: {}]", kBOnReader),
            fmt::format("Re-install applet (card already provisioned) [failed: {}]", kBOnReader)}));
}

TEST_F(FobSwap, ReinstallOfASupersededJobSendsNothingOnceConnected) {
    // B counted too by the time the connect succeeds: not even its UID is read.
    lift_at_external_authenticate(/*b_counted=*/true);
    const StationContext ctx = context(service());
    const provision::testing::LogCapture logs;
    static_cast<void>(run_a(ctx));
    EXPECT_EQ(b_->commands, std::vector<std::string>{});
    EXPECT_EQ(b_->uid_reads, 0);
    EXPECT_EQ(logs.with_message("Re-install failed: superseded by a newer fob").size(), 0U)
        << "a re-install stopped for a newer fob is logged as failed";
}

TEST_F(FobSwap, TheSameFobStillOnTheReaderIsReinstalledAndProvisioned) {
    // Its EXTERNAL AUTHENTICATE fails (a card stage) and it stays: the re-install, the second
    // attempt and the validation confirm its UID and go on with it.
    int failing_tries = 3;
    a_->before["EXTERNAL AUTHENTICATE"] = [&] { return failing_tries-- > 0; };
    const StationContext ctx = context(service());
    const AttemptResult result = run_a(ctx);
    EXPECT_EQ(result_text(result), "ok");
    const auto steps = testing::describe_steps(*ctx.steps);
    EXPECT_NE(std::find(steps.begin(), steps.end(),
                        "Re-install applet (card already provisioned) [done]"),
              steps.end());
    EXPECT_EQ(steps.back(), "# SUCCESS [done]");
}

// ---- The window ------------------------------------------------------------------------------

// The dispatcher with the window's own counter; each job's attempt writes two steps and waits
// for the test to let it end.
struct WindowRig {
    std::unique_ptr<testing::TestApp> t = testing::make_test_app();
    std::optional<transport::Sender<transport::ReaderEvent>> events_tx;
    std::optional<std::thread> dispatcher;
    std::shared_ptr<JobRegistry> jobs = std::make_shared<JobRegistry>();
    std::mutex mutex;
    std::vector<std::promise<void>> started;  // one per job: its first steps are written
    std::vector<std::promise<void>> go;       // one per job: it may end

    WindowRig() {
        auto& app = *t->app;
        app.run_counter = std::make_shared<RunCounter>();
        StationContext published;
        published.steps = app.steps;
        app.shared_context->publish(std::move(published));
        for (int i = 0; i < 2; ++i) {
            started.emplace_back();
            go.emplace_back();
        }
        auto ops = std::make_shared<ProvisionOps>();
        ops->attempt = [this](std::string_view, const StationContext& ctx,
                              const AttemptOptions& options) -> AttemptResult {
            StepWriter progress(ctx.steps.get(), options.superseded);
            progress.begin("Connect to card");
            progress.done("Connect to card");
            std::size_t n = 0;
            {
                const std::lock_guard lock(mutex);
                n = next_job++;
            }
            started.at(n).set_value();
            go.at(n).get_future().wait();
            ProvisionReport r;
            r.stage = "POST_PERSONALIZATION";
            r.uid = n == 0 ? "04a1a2a3a4a5a6" : "04b1b2b3b4b5b6";
            r.success = true;
            return r;
        };
        auto [etx, erx] = transport::make_channel<transport::ReaderEvent>();
        events_tx.emplace(std::move(etx));
        auto job_body = [ops](FobJob job) {
            job.ops = ops;
            run_fob_job(std::move(job));
        };
        Dispatcher d{std::move(erx),
                     *t->tx,
                     app.run_counter,
                     app.shared_context,
                     jobs,
                     transport::system_pcsc_api(),
                     job_body};
        dispatcher.emplace([d = std::move(d)]() mutable { dispatch_reader_events(std::move(d)); });
    }
    ~WindowRig() {
        for (auto& g : go) {
            try {
                g.set_value();
            } catch (const std::future_error&) {
                // already let go
            }
        }
        events_tx.reset();
        dispatcher->join();
        jobs->join_all();
    }

    std::vector<std::string> drawn_steps() {
        std::vector<std::string> out;
        for (const auto& s : snapshot_steps(*t->app->steps)) {
            out.push_back(testing::describe_step(s));
        }
        return out;
    }
    void frame() {
        testing::RecordingFrame f;
        update(*t->app, f);
    }
    void await_finished() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (jobs->running() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(jobs->running(), 0U) << "a job did not end";
    }

  private:
    std::size_t next_job = 0;
};

const std::vector<std::string> kWholeList = {"# Read Key Fob ID", "Connect to card [done]",
                                             "# SUCCESS [done]"};

class QuickSwapWindow : public ::testing::TestWithParam<bool> {};

// Removal and the next detection are both sent and the new job begins before the window's next
// frame; with the parameter, that frame comes only after the new job's whole run.
TEST_P(QuickSwapWindow, TheNextFobsListIsWhole) {
    const bool frame_after_whole_run = GetParam();
    WindowRig rig;
    rig.events_tx->send(transport::ReaderEvent::card_present(std::string(kReader)));
    rig.started[0].get_future().wait();
    rig.go[0].set_value();
    ASSERT_NO_FATAL_FAILURE(rig.await_finished());
    rig.frame();
    ASSERT_EQ(rig.drawn_steps(), kWholeList);

    rig.events_tx->send(transport::ReaderEvent::card_removed());
    rig.events_tx->send(transport::ReaderEvent::card_present(std::string(kReader)));
    rig.started[1].get_future().wait();
    if (frame_after_whole_run) {
        rig.go[1].set_value();
        ASSERT_NO_FATAL_FAILURE(rig.await_finished());
    }
    rig.frame();
    const std::vector<std::string> begun = {"# Read Key Fob ID", "Connect to card [done]"};
    EXPECT_EQ(rig.drawn_steps(), frame_after_whole_run ? kWholeList : begun)
        << "the removal's clear erased the next fob's entries";
    if (!frame_after_whole_run) {
        rig.go[1].set_value();
        ASSERT_NO_FATAL_FAILURE(rig.await_finished());
    }
    rig.frame();
    EXPECT_EQ(rig.drawn_steps(), kWholeList);
    ASSERT_TRUE(rig.t->app->last_outcome.has_value());
    EXPECT_EQ(rig.t->app->last_outcome->uid, "04b1b2b3b4b5b6");

    // A removal with no fob after it still clears the list and the outcome.
    rig.events_tx->send(transport::ReaderEvent::card_removed());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (rig.t->app->last_outcome && std::chrono::steady_clock::now() < deadline) {
        rig.frame();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(rig.t->app->last_outcome.has_value());
    EXPECT_EQ(rig.drawn_steps(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Frames, QuickSwapWindow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return row.param ? "FrameAfterTheNewJobsWholeRun"
                                              : "FrameAfterTheNewJobsFirstSteps";
                         });

}  // namespace
}  // namespace pn::station
