// Many fobs one after another, as on the line: the dispatcher starts one job thread per detected
// card, each runs the whole provisioning (scripted fob, scripted key service), exchanges its
// APDUs, logs inside its spans and ends. On Windows this is the run that showed thread-exit faults
// of thread-local objects; the Windows test phase runs it under Wine's heap checks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "container_fixture.hpp"
#include "pn/station/dispatch.hpp"
#include "pn/station/fob_job.hpp"
#include "pn/station/steps.hpp"
#include "support/container_service.hpp"
#include "support/whole_fob.hpp"

namespace pn::station {
namespace {

using bytes::Bytes;
using namespace std::chrono_literals;

constexpr int kFobs = 24;

// What one card event brought to the window: the result's description, or why none came.
std::string await_result(UiReceiver& ui) {
    while (auto m = ui.recv_for(60s)) {
        if (const auto* f = std::get_if<UiMessage::ProvisionFinished>(&m->value)) {
            const AttemptResult& r = *f->result;
            if (!r) {
                return "error: " + r.error().message;
            }
            return r->success ? "ok" : "failed: " + r->error.value_or("?");
        }
    }
    return "no result within 60 s";
}

TEST(FobJobsInARow, EachFobIsProvisionedOnAThreadOfItsOwn) {
    EVP_PKEY* signing_key = testing::generate_rsa(2048).release();
    const auto dir = std::filesystem::path(PN_TEST_WORK_DIR) / "fob_jobs_in_a_row";
    std::filesystem::create_directories(dir);
    const auto pem = dir / "signing.pub.pem";
    std::ofstream(pem) << testing::public_pem(signing_key);

    // The card is swapped for the next fob only once the last job thread has ended.
    auto card = testing::FakeCard::make();
    auto fob = std::make_shared<testing::WholeFob>();
    card->respond = [&fob](bytes::ByteView c) { return fob->answer(c); };

    StationContext context = testing::container_service_context(
        fob->scripted.k_enc, fob->scripted.k_mac, signing_key, pem.string());

    auto [events_tx, events_rx] = transport::make_channel<transport::ReaderEvent>();
    auto [ui_tx, ui_rx] = transport::make_channel<UiMessage>();
    auto slot = std::make_shared<StationContextSlot>();
    slot->publish(std::move(context));
    auto counter = std::make_shared<RunCounter>();
    auto jobs = std::make_shared<JobRegistry>();
    auto dispatcher = start_dispatcher(
        Dispatcher{std::move(events_rx), std::move(ui_tx), counter, slot, jobs, card, run_fob_job});
    ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error();

    for (int i = 0; i < kFobs; ++i) {
        events_tx.send(transport::ReaderEvent::card_present("Fake Reader 00"));
        ASSERT_EQ(await_result(ui_rx), "ok") << "fob " << i;
        // The job delivers its result before its thread ends: the next fob waits for that end.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (jobs->running() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(jobs->running(), 0U) << "fob " << i << ": its job thread did not end";
        fob = std::make_shared<testing::WholeFob>();  // the same static keys, a fresh card state
    }

    { auto closed = std::move(events_tx); }
    dispatcher->join();
    shutdown_jobs(*counter, *jobs);
    ::EVP_PKEY_free(signing_key);
}

}  // namespace
}  // namespace pn::station
